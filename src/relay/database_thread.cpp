/*
 * Moves jobs through two queues. The database thread takes a group from the first, runs and
 * commits it, then finishes it itself or passes it to the flush thread through the second. Both
 * threads hold the shared state by shared_ptr, so it stays valid when one is detached. Stopping
 * travels the same way: the database thread drains its queue and only then tells the flush thread
 * to stop.
 */
#include "relay/database_thread.hpp"

#include <algorithm>
#include <utility>

namespace quorvane::relay {
namespace {

// A job's failure must not stop the thread: its caller never hears back,
// the others are still served.
template <class Step>
void guarded(Step step) {
  try {
    step();
  } catch (...) {
  }
}

// What a throwing flush is turned into, so that jobs that wrote hear of a failure.
sqlite::SqliteError flush_threw() { return sqlite::SqliteError{.code = SQLITE_IOERR, .message = "disk I/O error"}; }

}  // namespace

DatabaseThread::DatabaseThread(std::optional<WriteBatching> batching) : shared_(std::make_shared<Shared>()) {
  // Set before either thread starts, since both read it without a lock.
  shared_->batching = std::move(batching);
  thread_ = std::thread([shared = shared_] { run(shared); });
  if (shared_->flushes_separately()) {
    flush_thread_ = std::thread([shared = shared_] { run_flushes(shared); });
  }
}

DatabaseThread::~DatabaseThread() {
  // The last owner may let go inside a job or an answer, so this can run on one of the two
  // threads, which cannot join itself.
  const auto here = std::this_thread::get_id();
  if (thread_.joinable() && thread_.get_id() == here) {
    {
      const std::scoped_lock lock(shared_->queue.mutex);
      // No notify is needed: the only waiter on this queue is the current thread, which tests
      // stopping when it next waits.
      shared_->queue.stopping = true;
    }
    // The flush thread ends after this thread, which cannot wait for itself.
    thread_.detach();
    if (flush_thread_.joinable()) flush_thread_.detach();
    return;
  }
  if (flush_thread_.joinable() && flush_thread_.get_id() == here) {
    // The database thread never waits for a flush, so end can join it from here; this thread
    // drains the remaining batches once the destructor has returned.
    flush_thread_.detach();
  }
  end();
}

void DatabaseThread::end() {
  {
    const std::scoped_lock lock(shared_->queue.mutex);
    shared_->queue.stopping = true;
  }
  shared_->queue.wake.notify_one();
  // Two calls at once could both find a thread joinable and join it twice; the later one waits
  // here and finds nothing left.
  const std::scoped_lock ending(ending_);
  if (thread_.joinable()) {
    thread_.join();  // its last batches are with the flush thread now
  }
  if (flush_thread_.joinable()) {
    flush_thread_.join();
  }
}

void DatabaseThread::post_job(std::unique_ptr<Job> job) {
  {
    const std::scoped_lock lock(shared_->queue.mutex);
    if (!shared_->queue.ended) {
      shared_->queue.jobs.push_back(std::move(job));
    }
  }
  // Still holding the job means the queue had ended, so nobody else would run it.
  if (job) {
    run_alone(*job);
    return;
  }
  shared_->queue.wake.notify_one();
}

void DatabaseThread::run_alone(Job& job) {
  const sqlite::Result<void> alone;  // committed by itself, durable as it returns
  guarded([&] { job.run(); });
  guarded([&] { job.committed(alone); });
  guarded([&] { job.finish(alone); });
}

void DatabaseThread::run(const std::shared_ptr<Shared>& shared) {
  Queue& queue = shared->queue;
  const std::optional<WriteBatching>& batching = shared->batching;
  // A max_jobs of 0 would take nothing and loop forever on a full queue, so it counts as 1.
  const std::size_t max_jobs = batching ? std::max<std::size_t>(batching->max_jobs, 1) : 1;
  Jobs taken;
  while (true) {
    taken.clear();
    {
      std::unique_lock lock(queue.mutex);
      queue.wake.wait(lock, [&] { return queue.stopping || !queue.jobs.empty(); });
      if (queue.jobs.empty()) {
        // Set under the lock that saw the queue empty, so no job can slip in after the last look.
        queue.ended = true;
        break;  // stopping, and every posted job has run
      }
      while (!queue.jobs.empty() && taken.size() < max_jobs) {
        taken.push_back(std::move(queue.jobs.front()));
        queue.jobs.pop_front();
      }
    }
    // Without a transaction of their own (batching off, or it could not
    // begin) the jobs each commit by themselves, and may have written.
    const bool in_transaction = batching && batching->begin && batching->begin();
    for (auto& job : taken) {
      guarded([&] { job->run(); });
    }
    sqlite::Result<void> committed;
    // Stays true when no shared commit reports, so jobs that ran without a transaction are still
    // flushed.
    bool wrote = true;
    if (in_transaction) {
      auto commit = batching->commit();
      if (commit) {
        wrote = *commit;
      } else {
        committed = std::unexpected(std::move(commit.error()));
      }
    }
    for (auto& job : taken) {
      guarded([&] { job->committed(committed); });
    }
    if (shared->flushes_separately()) {
      hand_to_flush(*shared, taken, std::move(committed), wrote);
    } else {
      finish_all(taken, committed);
    }
  }
  {
    const std::scoped_lock lock(shared->flushes.mutex);
    shared->flushes.stopping = true;
  }
  shared->flushes.wake.notify_one();
}

void DatabaseThread::hand_to_flush(Shared& shared, Jobs& jobs, sqlite::Result<void> committed, bool wrote) {
  FlushQueue& flushes = shared.flushes;
  // A failed commit was rolled back and leaves nothing to flush, though its batch may still have
  // to wait its turn.
  const bool needs_flush = wrote && committed.has_value();
  {
    std::unique_lock lock(flushes.mutex);
    if (needs_flush) {
      flushes.rest_due = true;
      flushes.last_write = std::chrono::steady_clock::now();
    }
    // A group being flushed has already left the queue but is not finished, so an empty queue
    // alone does not prove that finishing here keeps posting order.
    if (needs_flush || flushes.flushing || !flushes.batches.empty()) {
      flushes.batches.push_back({.jobs = std::move(jobs), .committed = std::move(committed), .wrote = needs_flush});
      lock.unlock();
      flushes.wake.notify_one();
      return;
    }
  }
  // Nothing to make durable and nothing before it still waiting.
  finish_all(jobs, committed);
}

void DatabaseThread::run_flushes(const std::shared_ptr<Shared>& shared) {
  FlushQueue& flushes = shared->flushes;
  const WriteBatching& batching = *shared->batching;
  std::deque<FlushQueue::Batch> group;
  while (true) {
    group.clear();
    bool resting = false;
    {
      std::unique_lock lock(flushes.mutex);
      flushes.flushing = false;
      const auto work = [&] { return flushes.stopping || !flushes.batches.empty(); };
      if (flushes.rest_due && batching.at_rest) {
        // True only when time runs out with neither work nor a stop. With rest_after 100, writes
        // at 0 and 40 ms put the rest at 140 ms. rest_due is cleared before at_rest runs, so a
        // write arriving meanwhile sets it again.
        resting = !flushes.wake.wait_until(lock, flushes.last_write + batching.rest_after, work);
        flushes.rest_due = flushes.rest_due && !resting;
      } else {
        flushes.wake.wait(lock, work);
      }
      if (!resting) {
        if (flushes.batches.empty()) {
          return;
        }
        group.swap(flushes.batches);
        flushes.flushing = true;
      }
    }
    if (resting) {
      guarded(batching.at_rest);
      continue;
    }
    // One flush makes every batch of the group durable.
    sqlite::Result<void> flushed;
    if (std::ranges::any_of(group, &FlushQueue::Batch::wrote)) {
      try {
        flushed = shared->batching->flush();
      } catch (...) {
        flushed = std::unexpected(flush_threw());
      }
    }
    for (auto& batch : group) {
      // Batches that needed no flush keep their own commit outcome: a failed flush does not fail a
      // read, and a good one does not hide a failed commit.
      finish_all(batch.jobs, batch.wrote ? flushed : batch.committed);
    }
  }
}

void DatabaseThread::finish_all(Jobs& jobs, const sqlite::Result<void>& outcome) {
  for (auto& job : jobs) {
    guarded([&] { job->finish(outcome); });
  }
}

}  // namespace quorvane::relay
