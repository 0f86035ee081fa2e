#include "relay/online_peers.hpp"

#include <optional>
#include <utility>

namespace quorvane::relay {
namespace {

net::RelayWsServerFrame presence(const std::string& peer_id, bool online) {
  return {net::RelayWsServerFrame::Presence{.peer_id = peer_id, .online = online}};
}

}  // namespace

// Frames are handed to the queues after the map's lock is released: a
// hand-off can end a session whose run time is shutting down, and that
// session's own clean-up takes the lock again.
PeerRegistration OnlinePeers::register_peer(const std::string& peer_id, FrameSender sender) {
  PeerRegistration registration;
  std::optional<FrameSender> replaced;
  std::vector<FrameSender> told;
  {
    const std::scoped_lock lock(mutex_);
    registration.session = next_session_++;
    for (auto& [other_id, other] : entries_) {
      if (other_id != peer_id) {
        registration.other_peers.push_back(other_id);
        told.push_back(other.sender);
      }
    }
    auto found = entries_.find(peer_id);
    if (found == entries_.end()) {
      entries_.emplace(peer_id, Entry{registration.session, std::move(sender)});
    } else {
      replaced.emplace(std::move(found->second.sender));
      found->second = Entry{registration.session, std::move(sender)};
    }
  }
  for (auto& other : told) {
    (void)other.send(presence(peer_id, true));
  }
  return registration;
}

bool OnlinePeers::unregister_peer(const std::string& peer_id, SessionId session) {
  std::optional<FrameSender> removed;
  std::vector<FrameSender> told;
  {
    const std::scoped_lock lock(mutex_);
    const auto found = entries_.find(peer_id);
    if (found == entries_.end() || found->second.session != session) {
      return false;
    }
    removed.emplace(std::move(found->second.sender));
    entries_.erase(found);
    for (auto& [other_id, other] : entries_) {
      told.push_back(other.sender);
    }
  }
  for (auto& other : told) {
    (void)other.send(presence(peer_id, false));
  }
  return true;
}

std::optional<FrameSender> OnlinePeers::sender_of(const std::string& peer_id) const {
  const std::scoped_lock lock(mutex_);
  const auto found = entries_.find(peer_id);
  if (found == entries_.end()) {
    return std::nullopt;
  }
  return found->second.sender;
}

bool OnlinePeers::deliver(const std::string& peer_id, crypto::WireEnvelope envelope) {
  auto sender = sender_of(peer_id);
  return sender && sender->send({net::RelayWsServerFrame::Envelope{.envelope = std::move(envelope)}});
}

void OnlinePeers::forward_typing(const std::string& from_peer_id, const std::string& to_peer_id, bool is_typing) {
  if (auto sender = sender_of(to_peer_id)) {
    (void)sender->send({net::RelayWsServerFrame::Typing{.from_peer_id = from_peer_id, .is_typing = is_typing}});
  }
}

std::vector<std::string> OnlinePeers::peer_ids() const {
  const std::scoped_lock lock(mutex_);
  std::vector<std::string> ids;
  ids.reserve(entries_.size());
  for (const auto& entry : entries_) {
    ids.push_back(entry.first);
  }
  return ids;
}

std::size_t OnlinePeers::count() const {
  const std::scoped_lock lock(mutex_);
  return entries_.size();
}

}  // namespace quorvane::relay
