#pragma once
// The queues and the stop signal between a live relay connection and its
// owner: events out, outbound items in, a watch-style shutdown flag (false at
// the start; true means stop). Every put is non-blocking; a put whose
// receiver is gone fails and the connection carries on without it.

#include <expected>
#include <string>

#include "common/unbounded_queue.hpp"
#include "common/watch.hpp"
#include "crypto/identity.hpp"
#include "net/connection_events.hpp"

namespace quorvane::net {

using RelayEventSender = UnboundedSender<RelayConnectionEvent>;
using RelayEventReceiver = UnboundedReceiver<RelayConnectionEvent>;
using RelayOutboundSender = UnboundedSender<RelayWsOutbound>;
using RelayOutboundReceiver = UnboundedReceiver<RelayWsOutbound>;
using ShutdownSender = WatchSender<bool>;
using ShutdownReceiver = WatchReceiver<bool>;

// A stop: the flag is true, or its sender is gone (an owner that dropped its
// handle without raising the flag wants no connection either; treating that
// as a change that is always ready would make every wait spin).
inline bool stop_requested(const ShutdownReceiver& shutdown) { return shutdown.current() || shutdown.sender_gone(); }

// What the listener lends a session for its whole run.
struct RelaySessionIo {
  const crypto::IdentityKeyPair& identity;
  RelayEventSender& events;
  RelayOutboundReceiver& outbound;
  ShutdownReceiver& shutdown;
};

// How a session ended: success only after a stop request, else the text
// that the listener reports as `Disconnected`.
using SessionResult = std::expected<void, std::string>;

}  // namespace quorvane::net
