#pragma once
// One stop shared by several tasks. Each task registers what stops it (close
// its socket, stop its server); the first `trigger` runs every registered
// action once, and an action registered after that runs at once. A watch
// value (the owner's shutdown signal) can drive the trigger.

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/watch.hpp"

namespace quorvane::net {

class StopFanout {
 public:
  // Runs `action` when the stop comes (at once when it came already). The
  // action runs on the thread that triggers; it must not block.
  void on_stop(std::function<void()> action);
  // Runs every registered action; later calls do nothing. Any thread.
  void trigger();
  bool triggered() const;

 private:
  mutable std::mutex mutex_;
  bool triggered_ = false;
  std::vector<std::function<void()>> actions_;
};

// Starts a detached task that triggers `fanout` once `shutdown` reads true or
// its sender is gone (a dropped sender counts as a stop).
void trigger_on_shutdown(const boost::asio::any_io_executor& executor, WatchReceiver<bool> shutdown,
                         std::shared_ptr<StopFanout> fanout);

}  // namespace quorvane::net
