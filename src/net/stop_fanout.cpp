/*
 * A flag and a list under one mutex decide whether an action is stored for the stop or run at
 * once, and a coroutine turns a watch value into that stop.
 */
#include "net/stop_fanout.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "net/async_wait.hpp"

namespace quorvane::net {

void StopFanout::on_stop(std::function<void()> action) {
  {
    std::lock_guard lock(mutex_);
    if (!triggered_) {
      actions_.push_back(std::move(action));
      return;
    }
  }
  // Runs after the lock is released, so the action may itself call on_stop or triggered without
  // deadlocking on the non-recursive mutex.
  action();
}

void StopFanout::trigger() {
  std::vector<std::function<void()>> actions;
  {
    std::lock_guard lock(mutex_);
    if (triggered_) return;
    triggered_ = true;
    // Emptying the list under the same lock that sets the flag leaves no gap: a later registration
    // sees the flag and runs its action itself.
    actions.swap(actions_);
  }
  for (auto& action : actions) {
    action();
  }
}

bool StopFanout::triggered() const {
  std::lock_guard lock(mutex_);
  return triggered_;
}

namespace {

boost::asio::awaitable<void> watch_shutdown(WatchReceiver<bool> shutdown, std::shared_ptr<StopFanout> fanout) {
  while (true) {
    // Mark before reading, so a change published in between wakes the wait.
    shutdown.mark_seen();
    if (shutdown.current() || shutdown.sender_gone()) break;
    co_await wait_until_ready(shutdown);
  }
  fanout->trigger();
}

}  // namespace

void trigger_on_shutdown(const boost::asio::any_io_executor& executor, WatchReceiver<bool> shutdown,
                         std::shared_ptr<StopFanout> fanout) {
  boost::asio::co_spawn(executor, watch_shutdown(std::move(shutdown), std::move(fanout)), boost::asio::detached);
}

}  // namespace quorvane::net
