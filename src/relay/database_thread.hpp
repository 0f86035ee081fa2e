#pragma once
// The relay's database thread: every SQLite call of the running relay is
// posted here, so network threads never wait on the disk, and all database
// work runs one job at a time in posting order. With write batching, the
// jobs that are waiting when the thread wakes run together inside one
// transaction and are finished (answered) only after its commit, so many
// writes share one commit. With a flush, the commit does not wait for the
// disk: a second thread flushes the commits to disk while the database
// thread goes on with the next batch, and a batch that wrote is finished
// only once a flush after its commit has succeeded.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "common/sqlite.hpp"

namespace quorvane::relay {

struct WriteBatching {
  std::function<sqlite::Result<void>()> begin;  // opens the shared transaction
  // Commits it (rolls back on failure); true when the batch changed the database.
  std::function<sqlite::Result<bool>()> commit;
  // Makes every commit so far durable; runs on a thread of its own, beside
  // the database thread's work. Without it a commit is durable when it returns.
  std::function<sqlite::Result<void>()> flush;
  std::size_t max_jobs = 256;  // jobs per transaction at most
  // Runs on the flush thread once no batch that wrote has come for
  // `rest_after` after the last one (with a flush only): work a busy relay
  // puts off until it rests.
  std::function<void()> at_rest{};
  std::chrono::milliseconds rest_after{100};
};

class DatabaseThread {
 public:
  // One queued piece of work (type-erased, move-only). `run` does the work;
  // `committed` follows on the database thread once the batch holding it is
  // committed (visible to later jobs, maybe not yet on disk); `finish`
  // follows once that commit is durable, or at once without batching, and
  // learns whether the batch was committed and flushed. Jobs are finished
  // in posting order.
  class Job {
   public:
    virtual ~Job() = default;
    virtual void run() = 0;
    virtual void committed(const sqlite::Result<void>& /*committed*/) {}
    virtual void finish(const sqlite::Result<void>& /*durable*/) {}
  };

  // Starts the thread; without `batching` every job stands alone.
  explicit DatabaseThread(std::optional<WriteBatching> batching = std::nullopt);
  // Runs and finishes the jobs already posted, then ends the threads. Safe
  // to run on a thread of its own (that thread then finishes on its own).
  ~DatabaseThread();
  // The same while others still hold this object: once it returns, every
  // job posted so far was finished (its answer handed to its executor) and
  // the threads are gone, so nothing of theirs outlives what the answers go
  // to. A job posted afterwards runs and is finished at once on the poster's
  // thread, alone. Idempotent; not to be called from a job.
  void end();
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
  using Jobs = std::vector<std::unique_ptr<Job>>;

  struct Queue {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::unique_ptr<Job>> jobs;  // guarded by mutex
    bool stopping = false;                  // guarded by mutex
    bool ended = false;                     // guarded by mutex: the thread takes no more jobs
  };

  // Committed batches waiting for the flush that makes them durable.
  struct FlushQueue {
    struct Batch {
      Jobs jobs;
      sqlite::Result<void> committed;
      bool wrote = false;
    };
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Batch> batches;  // guarded by mutex
    bool flushing = false;      // guarded by mutex: a taken group is not finished yet
    bool stopping = false;      // guarded by mutex: no batch comes any more
    bool rest_due = false;      // guarded by mutex: a batch wrote since `at_rest` last ran
    std::chrono::steady_clock::time_point last_write{};  // guarded by mutex
  };

  struct Shared {
    Queue queue;
    FlushQueue flushes;
    std::optional<WriteBatching> batching;

    bool flushes_separately() const { return batching && batching->flush; }
  };

  static void run(const std::shared_ptr<Shared>& shared);
  static void run_flushes(const std::shared_ptr<Shared>& shared);
  // Finishes a committed batch: at once when nothing before it waits and it
  // needs no flush, else after the flush thread's next flush.
  static void hand_to_flush(Shared& shared, Jobs& jobs, sqlite::Result<void> committed, bool wrote);
  static void finish_all(Jobs& jobs, const sqlite::Result<void>& outcome);
  static void run_alone(Job& job);

  std::shared_ptr<Shared> shared_;  // shared with the threads, which may outlive this object
  std::thread thread_;
  std::thread flush_thread_;  // runs only with a flush
  std::mutex ending_;         // one `end` joins the threads
};

}  // namespace quorvane::relay
