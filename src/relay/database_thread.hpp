#pragma once
// The relay's database thread: every SQLite call of the running relay is
// posted here, so network threads never wait on the disk, and all database
// work runs one job at a time in posting order. With write batching, the
// jobs that are waiting when the thread wakes run together inside one
// transaction and are finished (answered) only after its commit, so many
// writes share one commit and its flush to disk.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "common/sqlite.hpp"

namespace quorvane::relay {

struct WriteBatching {
  std::function<sqlite::Result<void>()> begin;   // opens the shared transaction
  std::function<sqlite::Result<void>()> commit;  // commits it (rolls back on failure)
  std::size_t max_jobs = 256;                    // jobs per transaction at most
};

class DatabaseThread {
 public:
  // One queued piece of work (type-erased, move-only). `run` does the work;
  // `finish` follows once the batch holding it is committed (or at once
  // without batching) and learns whether that commit succeeded.
  class Job {
   public:
    virtual ~Job() = default;
    virtual void run() = 0;
    virtual void finish(const sqlite::Result<void>& /*committed*/) {}
  };

  // Starts the thread; without `batching` every job stands alone.
  explicit DatabaseThread(std::optional<WriteBatching> batching = std::nullopt);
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

  void post_job(std::unique_ptr<Job> job);

 private:
  struct Queue {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::unique_ptr<Job>> jobs;  // guarded by mutex
    bool stopping = false;  // guarded by mutex
  };

  static void run(const std::shared_ptr<Queue>& queue, const std::optional<WriteBatching>& batching);

  std::shared_ptr<Queue> queue_;  // shared with the thread, which may outlive this object
  std::thread thread_;
};

}  // namespace quorvane::relay
