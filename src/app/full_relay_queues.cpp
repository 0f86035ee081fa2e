/*
 * Tracks under one mutex which peers wait for room and which of those the flush skips for now. A
 * refusal puts a peer in both groups, and a sign of room ends only the skipping. Waiting ends when
 * the relay takes an envelope or when a caller settles the mark it read earlier through marks().
 */
#include "app/full_relay_queues.hpp"

namespace quorvane::app {

bool FullRelayQueues::refused(std::string_view peer_id) {
  std::lock_guard lock(mutex_);
  left_out_.emplace(peer_id);
  // A peer already waiting gets a new mark too: refused twice, it goes from mark 1 to 2, and
  // settled() called with 1 then returns false.
  const auto [marked, fresh] = waiting_.insert_or_assign(std::string(peer_id), ++last_mark_);
  return fresh;
}

bool FullRelayQueues::room_for(std::string_view peer_id) {
  std::lock_guard lock(mutex_);
  const std::string peer(peer_id);
  left_out_.erase(peer);
  const bool waits = waiting_.contains(peer);
  // Counts only when the peer waits, unlike try_all_again(), which counts every call.
  rounds_ += waits ? 1 : 0;
  return waits;
}

bool FullRelayQueues::taken(std::string_view peer_id) {
  std::lock_guard lock(mutex_);
  const std::string peer(peer_id);
  left_out_.erase(peer);
  return waiting_.erase(peer) > 0;
}

bool FullRelayQueues::settled(std::string_view peer_id, Mark seen) {
  std::lock_guard lock(mutex_);
  const std::string peer(peer_id);
  const auto marked = waiting_.find(peer);
  if (marked == waiting_.end() || marked->second != seen) {
    return false;
  }
  // Both erases happen under one lock, so no reader sees a skipped peer that is not waiting.
  waiting_.erase(marked);
  left_out_.erase(peer);
  return true;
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
  std::vector<std::string> peers;
  peers.reserve(waiting_.size());
  for (const auto& [peer, mark] : waiting_) {
    peers.push_back(peer);
  }
  return peers;
}

std::vector<std::pair<std::string, FullRelayQueues::Mark>> FullRelayQueues::marks() const {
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
