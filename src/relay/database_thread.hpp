#pragma once
// The relay's database thread: every SQLite call of the running relay is
// posted here, so network threads never wait on the disk, and all database
// work runs one job at a time in posting order.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace quorvane::relay {

class DatabaseThread {
 public:
  // One queued piece of work (type-erased, move-only).
  class Job {
   public:
    virtual ~Job() = default;
    virtual void run() = 0;
  };

  // Starts the thread.
  DatabaseThread();
  // Runs the jobs already posted, then ends the thread. Safe to run on the
  // database thread itself (it then lets the thread finish on its own).
  ~DatabaseThread();
  DatabaseThread(const DatabaseThread&) = delete;
  DatabaseThread& operator=(const DatabaseThread&) = delete;

  // Queues `work()` to run on the database thread. Work must not throw; work
  // that does is abandoned and the next job runs.
  template <class Work>
  void post(Work work) {
    struct Holder final : Job {
      explicit Holder(Work w) : work(std::move(w)) {}
      void run() override { work(); }
      Work work;
    };
    post_job(std::make_unique<Holder>(std::move(work)));
  }

 private:
  struct Queue {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::unique_ptr<Job>> jobs;  // guarded by mutex
    bool stopping = false;  // guarded by mutex
  };

  void post_job(std::unique_ptr<Job> job);
  static void run(const std::shared_ptr<Queue>& queue);

  std::shared_ptr<Queue> queue_;  // shared with the thread, which may outlive this object
  std::thread thread_;
};

}  // namespace quorvane::relay
