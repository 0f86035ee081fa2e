#include "relay/database_thread.hpp"

#include <algorithm>
#include <utility>
#include <vector>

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

}  // namespace

DatabaseThread::DatabaseThread(std::optional<WriteBatching> batching)
    : queue_(std::make_shared<Queue>()),
      thread_([queue = queue_, batching = std::move(batching)] { run(queue, batching); }) {}

DatabaseThread::~DatabaseThread() {
  {
    const std::scoped_lock lock(queue_->mutex);
    queue_->stopping = true;
  }
  queue_->wake.notify_one();
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void DatabaseThread::post_job(std::unique_ptr<Job> job) {
  {
    const std::scoped_lock lock(queue_->mutex);
    queue_->jobs.push_back(std::move(job));
  }
  queue_->wake.notify_one();
}

void DatabaseThread::run(const std::shared_ptr<Queue>& queue, const std::optional<WriteBatching>& batching) {
  const std::size_t max_jobs = batching ? std::max<std::size_t>(batching->max_jobs, 1) : 1;
  std::vector<std::unique_ptr<Job>> taken;
  while (true) {
    taken.clear();
    {
      std::unique_lock lock(queue->mutex);
      queue->wake.wait(lock, [&] { return queue->stopping || !queue->jobs.empty(); });
      if (queue->jobs.empty()) {
        return;  // stopping, and every posted job has run
      }
      while (!queue->jobs.empty() && taken.size() < max_jobs) {
        taken.push_back(std::move(queue->jobs.front()));
        queue->jobs.pop_front();
      }
    }
    // Without a transaction of their own (batching off, or it could not
    // begin) the jobs each commit by themselves.
    const bool batched = batching && batching->begin && batching->begin();
    for (auto& job : taken) {
      guarded([&] { job->run(); });
    }
    sqlite::Result<void> committed;
    if (batched) {
      committed = batching->commit();
    }
    for (auto& job : taken) {
      guarded([&] { job->finish(committed); });
    }
  }
}

}  // namespace quorvane::relay
