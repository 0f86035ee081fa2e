#include "relay/database_thread.hpp"

#include <utility>

namespace quorvane::relay {

DatabaseThread::DatabaseThread() : queue_(std::make_shared<Queue>()), thread_([queue = queue_] { run(queue); }) {}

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

void DatabaseThread::run(const std::shared_ptr<Queue>& queue) {
  while (true) {
    std::unique_ptr<Job> job;
    {
      std::unique_lock lock(queue->mutex);
      queue->wake.wait(lock, [&] { return queue->stopping || !queue->jobs.empty(); });
      if (queue->jobs.empty()) {
        return;  // stopping, and every posted job has run
      }
      job = std::move(queue->jobs.front());
      queue->jobs.pop_front();
    }
    try {
      job->run();
    } catch (...) {
      // The job's caller never hears back; the thread must go on serving the others.
    }
  }
}

}  // namespace quorvane::relay
