#pragma once
// The peers whose queue at the main relay refused an envelope lately. The
// auto-flush leaves their messages and changes queued until a sign of room
// (the relay took an envelope for them, they came online or answered, a
// while passed, a new session began), so a peer whose share is full never
// holds back the others.

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quorvane::app {

class FullRelayQueues {
 public:
  void refused(std::string_view peer_id);
  void room_for(std::string_view peer_id);
  void room_for_all();
  std::vector<std::string> peers() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_set<std::string> peers_;
};

}  // namespace quorvane::app
