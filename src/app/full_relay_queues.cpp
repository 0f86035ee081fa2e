#include "app/full_relay_queues.hpp"

namespace quorvane::app {

void FullRelayQueues::refused(std::string_view peer_id) {
  std::lock_guard lock(mutex_);
  peers_.emplace(peer_id);
}

void FullRelayQueues::room_for(std::string_view peer_id) {
  std::lock_guard lock(mutex_);
  peers_.erase(std::string(peer_id));
}

void FullRelayQueues::room_for_all() {
  std::lock_guard lock(mutex_);
  peers_.clear();
}

std::vector<std::string> FullRelayQueues::peers() const {
  std::lock_guard lock(mutex_);
  return {peers_.begin(), peers_.end()};
}

}  // namespace quorvane::app
