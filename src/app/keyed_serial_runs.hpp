#pragma once
// SerialRuns per key: one run at a time for each key (a peer), runs for
// different keys side by side. A request while that key's run goes on
// makes it go round once more. Holds only the keys being run.

#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace quorvane::app {

class KeyedSerialRuns {
 public:
  // True when the caller is to run now for `key`.
  bool begin(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto [entry, started] = again_.try_emplace(key, false);
    if (!started) {
      entry->second = true;
    }
    return started;
  }

  // At the end of a run: true when the caller is to run again.
  bool end_or_again(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto found = again_.find(key);
    if (found == again_.end()) {
      return false;
    }
    if (found->second) {
      found->second = false;
      return true;
    }
    again_.erase(found);
    return false;
  }

  // True while a run for `key` goes on (or is to go round again).
  bool running(std::string_view key) {
    std::lock_guard lock(mutex_);
    return again_.contains(key);
  }

  // A run that ended early (cancelled): the key is free again.
  void abandon(const std::string& key) {
    std::lock_guard lock(mutex_);
    again_.erase(key);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, bool, std::less<>> again_;  // key → asked again meanwhile
};

}  // namespace quorvane::app
