#include "relay/online_peers.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace quorvane::relay {
namespace {

net::RelayWsServerFrame presence(const std::string& peer_id, bool online) {
  return {net::RelayWsServerFrame::Presence{.peer_id = peer_id, .online = online}};
}

}  // namespace

// Frames are handed to the outboxes after the map's lock is released: a
// hand-off can end a session whose run time is shutting down, and that
// session's own clean-up takes the lock again.
PeerRegistration OnlinePeers::register_peer(const std::string& peer_id, FrameSender sender) {
  PeerRegistration registration;
  std::vector<FrameSender> evicted;
  std::vector<FrameSender> told;
  {
    const std::scoped_lock lock(mutex_);
    registration.session = next_session_++;
    for (auto& [other_id, sessions] : entries_) {
      if (other_id != peer_id && !sessions.empty()) {
        registration.other_peers.push_back(other_id);
        told.push_back(sessions.back().outbox);
      }
    }
    std::vector<Session>& sessions = entries_[peer_id];
    sessions.push_back(Session{registration.session, std::move(sender)});
    const std::size_t keep = std::max<std::size_t>(max_sessions_per_peer_, 1);
    while (sessions.size() > keep) {
      evicted.push_back(std::move(sessions.front().outbox));
      sessions.erase(sessions.begin());
    }
  }
  for (auto& outbox : evicted) {
    outbox->close();
  }
  for (auto& other : told) {
    (void)other->put(presence(peer_id, true));
  }
  return registration;
}

bool OnlinePeers::unregister_peer(const std::string& peer_id, SessionId session) {
  std::vector<FrameSender> told;
  {
    const std::scoped_lock lock(mutex_);
    const auto found = entries_.find(peer_id);
    if (found == entries_.end()) {
      return false;
    }
    std::erase_if(found->second, [session](const Session& entry) { return entry.id == session; });
    if (!found->second.empty()) {
      return false;
    }
    entries_.erase(found);
    for (auto& [other_id, sessions] : entries_) {
      told.push_back(sessions.back().outbox);
    }
  }
  for (auto& other : told) {
    (void)other->put(presence(peer_id, false));
  }
  return true;
}

std::optional<FrameSender> OnlinePeers::sender_of(const std::string& peer_id) const {
  const std::scoped_lock lock(mutex_);
  const auto found = entries_.find(peer_id);
  if (found == entries_.end() || found->second.empty()) {
    return std::nullopt;
  }
  return found->second.back().outbox;
}

bool OnlinePeers::deliver(const std::string& peer_id, crypto::WireEnvelope envelope) {
  auto sender = sender_of(peer_id);
  return sender &&
         (*sender)->put({net::RelayWsServerFrame::Envelope{.envelope = std::move(envelope)}}) ==
             SessionOutbox::Put::Queued;
}

void OnlinePeers::forward_typing(const std::string& from_peer_id, const std::string& to_peer_id, bool is_typing) {
  if (auto sender = sender_of(to_peer_id)) {
    (void)(*sender)->put({net::RelayWsServerFrame::Typing{.from_peer_id = from_peer_id, .is_typing = is_typing}});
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
