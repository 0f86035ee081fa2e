#pragma once
// The peers with an authenticated WebSocket session on this relay, each with
// the frame queue of its newest session. Presence, typing and live envelopes
// reach a peer through this map. Thread-safe; every operation holds the map's
// lock only to read or change it and hands frames over after releasing it;
// handing a frame to a queue never blocks.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/unbounded_queue.hpp"
#include "crypto/envelope.hpp"
#include "net/relay_frames.hpp"

namespace quorvane::relay {

// The producing side of one session's frame queue.
using FrameSender = UnboundedSender<net::RelayWsServerFrame>;

// Names one session's registration, so that only that session can end it.
using SessionId = std::uint64_t;

struct PeerRegistration {
  SessionId session = 0;
  std::vector<std::string> other_peers;  // online before this one, in no particular order
};

class OnlinePeers {
 public:
  OnlinePeers() = default;
  OnlinePeers(const OnlinePeers&) = delete;
  OnlinePeers& operator=(const OnlinePeers&) = delete;

  // Tells every other registered peer that `peer_id` is online, then makes
  // `sender` the peer's entry (replacing an older session's).
  PeerRegistration register_peer(const std::string& peer_id, FrameSender sender);

  // Removes the peer's entry only when it is still the one `session` made,
  // and only then tells the other peers that it went offline: an older
  // session that ends must not take a newer one off the map. Answers whether
  // it removed the entry.
  bool unregister_peer(const std::string& peer_id, SessionId session);

  // Hands the envelope to the peer's session; false when the peer has no
  // entry or its session no longer reads its queue.
  bool deliver(const std::string& peer_id, crypto::WireEnvelope envelope);

  // Passes a typing indicator to `to_peer_id` when it is online; otherwise
  // nothing happens.
  void forward_typing(const std::string& from_peer_id, const std::string& to_peer_id, bool is_typing);

  std::vector<std::string> peer_ids() const;
  std::size_t count() const;

 private:
  // A copy of the peer's queue sender, taken under the lock.
  std::optional<FrameSender> sender_of(const std::string& peer_id) const;

  struct Entry {
    SessionId session;
    FrameSender sender;
  };

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mutex_
  SessionId next_session_ = 1;                      // guarded by mutex_
};

}  // namespace quorvane::relay
