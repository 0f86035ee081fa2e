#pragma once
// LAN endpoints that just failed to take an envelope. A peer whose node is
// dead or silent costs a whole time-out per attempt; remembered for a
// while, its endpoint is skipped where another road exists, and a flush
// does not knock on it again before the memory fades or a fresh beacon
// shows the node back. Bounded: the oldest failure goes first.

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace quorvane::app {

class LanEndpointFailures {
 public:
  static constexpr std::size_t kMaxRemembered = 256;

  explicit LanEndpointFailures(std::chrono::steady_clock::duration memory = std::chrono::seconds(30))
      : memory_(memory) {}

  void failed(std::string_view endpoint);
  // Reached now, or seen beaconing afresh: forgotten.
  void reached(std::string_view endpoint);
  bool failed_lately(std::string_view endpoint) const;
  // Failed at `since` or later, and still remembered.
  bool failed_since(std::string_view endpoint, std::chrono::steady_clock::time_point since) const;

 private:
  using Clock = std::chrono::steady_clock;

  std::chrono::steady_clock::duration memory_;
  mutable std::mutex mutex_;
  std::map<std::string, Clock::time_point, std::less<>> failed_at_;
};

}  // namespace quorvane::app
