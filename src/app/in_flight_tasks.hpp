#pragma once
// The commands' tasks still running, so that an exit can end them at once:
// each runs on a strand of its own with a cancellation signal, and
// `cancel_all` asks every one to stop at the wait it is in (a connect, a
// read, a timer), which then fails and lets the task answer and end.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace quorvane::app {

class InFlightTasks {
 public:
  InFlightTasks() = default;
  InFlightTasks(const InFlightTasks&) = delete;
  InFlightTasks& operator=(const InFlightTasks&) = delete;

  // Runs `task` detached on `executor`. After `cancel_all` a task still
  // starts, but is cancelled at its first wait.
  void spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task);

  // Cancels every running task and every later one. Any thread; never waits.
  void cancel_all();

 private:
  struct Task;
  void cancel(const std::shared_ptr<Task>& task);

  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
  bool cancelled_ = false;
  std::uint64_t next_id_ = 0;
  // Shared with the tasks' completions, which may outlive this object.
  std::shared_ptr<std::map<std::uint64_t, std::shared_ptr<Task>>> running_ =
      std::make_shared<std::map<std::uint64_t, std::shared_ptr<Task>>>();
};

}  // namespace quorvane::app
