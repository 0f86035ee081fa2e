#pragma once
// The thread that takes the page's calls when no window's event loop does
// (the loopback bridge): calls run there one at a time, in arrival order, so a
// synchronous command never runs on an I/O thread nor beside another call.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace quorvane::shell {

class CallQueue {
 public:
  CallQueue() = default;
  CallQueue(const CallQueue&) = delete;
  CallQueue& operator=(const CallQueue&) = delete;

  // Queues `task`; false (the task dropped) once the queue stopped. Any thread.
  bool post(std::function<void()> task);
  // Runs queued tasks on the calling thread until `stop`; tasks queued before
  // the stop still run.
  void run();
  // Makes `run` return once the queue is empty. Any thread, idempotent.
  void stop();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
};

}  // namespace quorvane::shell
