#pragma once
// One run of a task at a time: a request while a run is going on is not
// started beside it but makes the running one go round once more, so
// every request is served after it was made and no two runs overlap.

#include <mutex>

namespace quorvane::app {

class SerialRuns {
 public:
  // True when the caller is to run now; false when a run is going on,
  // which will go round again.
  bool begin() {
    std::lock_guard lock(mutex_);
    if (running_) {
      again_ = true;
      return false;
    }
    running_ = true;
    return true;
  }

  // True when no run is going on: every request made so far was served.
  bool idle() {
    std::lock_guard lock(mutex_);
    return !running_;
  }

  // Called at the end of a run: true when the caller is to run again.
  bool end_or_again() {
    std::lock_guard lock(mutex_);
    if (again_) {
      again_ = false;
      return true;
    }
    running_ = false;
    return false;
  }

 private:
  std::mutex mutex_;
  bool running_ = false;
  bool again_ = false;
};

}  // namespace quorvane::app
