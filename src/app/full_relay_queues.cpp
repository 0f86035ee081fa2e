#include "app/full_relay_queues.hpp"

namespace quorvane::app {

bool FullRelayQueues::refused(std::string_view peer_id) {
  std::lock_guard lock(mutex_);
  left_out_.emplace(peer_id);
  return waiting_.emplace(peer_id).second;
}

bool FullRelayQueues::room_for(std::string_view peer_id) {
  std::lock_guard lock(mutex_);
  const std::string peer(peer_id);
  left_out_.erase(peer);
  const bool waits = waiting_.contains(peer);
  rounds_ += waits ? 1 : 0;
  return waits;
}

bool FullRelayQueues::taken(std::string_view peer_id) {
  std::lock_guard lock(mutex_);
  const std::string peer(peer_id);
  left_out_.erase(peer);
  return waiting_.erase(peer) > 0;
}

void FullRelayQueues::try_all_again() {
  std::lock_guard lock(mutex_);
  left_out_.clear();
  ++rounds_;
}

std::size_t FullRelayQueues::rounds() const {
  std::lock_guard lock(mutex_);
  return rounds_;
}

std::vector<std::string> FullRelayQueues::peers() const {
  std::lock_guard lock(mutex_);
  return {left_out_.begin(), left_out_.end()};
}

std::vector<std::string> FullRelayQueues::waiting() const {
  std::lock_guard lock(mutex_);
  return {waiting_.begin(), waiting_.end()};
}

bool FullRelayQueues::waits(std::string_view peer_id) const {
  std::lock_guard lock(mutex_);
  return waiting_.contains(std::string(peer_id));
}

bool FullRelayQueues::anyone_waits() const {
  std::lock_guard lock(mutex_);
  return !waiting_.empty();
}

}  // namespace quorvane::app
