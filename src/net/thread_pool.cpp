/*
 * The work guard keeps idle threads inside run() until ran_out_within drops it; each thread then
 * counts itself finished, and the wait compares that count with the pool size before stop_and_join
 * collects them.
 */
#include "net/thread_pool.hpp"

namespace quorvane::net {

ThreadPool::ThreadPool(std::size_t threads) : hold_(boost::asio::make_work_guard(context_)) {
  const std::size_t count = threads == 0 ? 1 : threads;
  threads_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    threads_.emplace_back([this] {
      context_.run();
      std::lock_guard lock(finished_mutex_);
      ++finished_;
      finished_cv_.notify_all();
    });
  }
}

ThreadPool::~ThreadPool() {
  ran_out_within(kDestructionGrace);
  stop_and_join();
}

bool ThreadPool::ran_out_within(std::chrono::milliseconds grace) {
  hold_.reset();
  std::unique_lock lock(finished_mutex_);
  return finished_cv_.wait_for(lock, grace, [this] { return finished_ == threads_.size(); });
}

void ThreadPool::stop_and_join() {
  context_.stop();
  for (auto& thread : threads_) {
    // A joined thread is no longer joinable, which lets the destructor repeat an earlier
    // stop_and_join.
    if (thread.joinable()) {
      thread.join();
    }
  }
}

}  // namespace quorvane::net
