/*
 * Hands tasks from posting threads to the thread inside run, through a deque and a stop flag under
 * one mutex.
 */
#include "shell/call_queue.hpp"

#include <utility>

namespace quorvane::shell {

bool CallQueue::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    tasks_.push_back(std::move(task));
  }
  ready_.notify_one();
  return true;
}

void CallQueue::run() {
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      // Waking with no task means stopping_ is set; testing the deque lets earlier tasks finish
      // first.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Runs unlocked, so a task may itself call post or stop.
    task();
  }
}

void CallQueue::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
}

}  // namespace quorvane::shell
