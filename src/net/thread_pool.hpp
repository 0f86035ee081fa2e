#pragma once
// An io_context served by a pool of threads. Ending it lets the tasks still
// running end by themselves first: a coroutine cut off mid-wait on one of our
// own queues is never destroyed by the context, so its frame, and all it
// holds, would leak.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace quorvane::net {

class ThreadPool {
 public:
  // Starts `threads` threads (at least one) that run the context until it
  // has no more work or is stopped.
  explicit ThreadPool(std::size_t threads);
  // Waits up to `kDestructionGrace` for the tasks to end, then stops the
  // context and joins the threads.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  static constexpr std::chrono::seconds kDestructionGrace{5};

  boost::asio::io_context& context() { return context_; }
  boost::asio::any_io_executor executor() { return context_.get_executor(); }

  // Lets the context run out of work (the pool's own hold is dropped) and
  // waits up to `grace` for every thread to return; true when they did.
  // May be called again with a further grace.
  bool ran_out_within(std::chrono::milliseconds grace);
  // Stops the context, so whatever still waits is dropped, and joins the
  // threads. Later calls do nothing.
  void stop_and_join();

 private:
  boost::asio::io_context context_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> hold_;
  std::mutex finished_mutex_;
  std::condition_variable finished_cv_;
  std::size_t finished_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace quorvane::net
