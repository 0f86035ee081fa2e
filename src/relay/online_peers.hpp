#pragma once
// The peers with an authenticated WebSocket session on this relay, each with
// the outboxes of its live sessions (at most a few; the newest receives what
// is routed to the peer). Presence, typing and live envelopes reach a peer
// through this map. Thread-safe; every operation holds the map's lock only to
// read or change it and hands frames over after releasing it; handing a
// frame to an outbox never blocks.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <memory>

#include "crypto/envelope.hpp"
#include "net/relay_frames.hpp"
#include "relay/session_outbox.hpp"

namespace quorvane::relay {

// One session's outbox, shared by the session and the map.
using FrameSender = std::shared_ptr<SessionOutbox>;

// Names one session's registration, so that only that session can end it.
using SessionId = std::uint64_t;

struct PeerRegistration {
  SessionId session = 0;
  std::vector<std::string> other_peers;  // online before this one, in no particular order
};

class OnlinePeers {
 public:
  // One peer may hold this many sessions at once; a further one closes the oldest.
  explicit OnlinePeers(std::size_t max_sessions_per_peer = 3) : max_sessions_per_peer_(max_sessions_per_peer) {}
  OnlinePeers(const OnlinePeers&) = delete;
  OnlinePeers& operator=(const OnlinePeers&) = delete;

  // Tells every other registered peer that `peer_id` is online, then makes
  // `sender` the peer's newest session; the oldest sessions past the
  // per-peer limit are closed (their outboxes close, which ends them).
  PeerRegistration register_peer(const std::string& peer_id, FrameSender sender);

  // Removes the session from the peer's entry; once the peer has no session
  // left, tells the other peers that it went offline. A newer session that
  // ends hands routing back to the one before it. Answers whether the peer
  // went offline.
  bool unregister_peer(const std::string& peer_id, SessionId session);

  // Hands the envelope to the peer's newest session; false when the peer has
  // no entry, or that session has ended or fell behind (and is closed now).
  bool deliver(const std::string& peer_id, crypto::WireEnvelope envelope);

  // Passes a typing indicator to `to_peer_id` when it is online; otherwise
  // nothing happens.
  void forward_typing(const std::string& from_peer_id, const std::string& to_peer_id, bool is_typing);

  std::vector<std::string> peer_ids() const;
  std::size_t count() const;

 private:
  // A copy of the peer's queue sender, taken under the lock.
  std::optional<FrameSender> sender_of(const std::string& peer_id) const;

  struct Session {
    SessionId id;
    FrameSender outbox;
  };

  const std::size_t max_sessions_per_peer_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::vector<Session>> entries_;  // oldest first; guarded by mutex_
  SessionId next_session_ = 1;                      // guarded by mutex_
};

}  // namespace quorvane::relay
