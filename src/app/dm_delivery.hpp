#pragma once
// The road of one outgoing direct-message envelope: the local network,
// then the main relay's live connection, then a plain HTTP call to a
// relay. Nothing is queued here; an envelope no road takes stays behind as
// the stored message, which the auto-flush sends later.

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.hpp"
#include "crypto/envelope.hpp"

namespace quorvane::app {

struct DmDeliveryOutcome {
  bool delivered = false;
  std::string transport;  // "lan", "relay" or "local"
  bool handed_to_live_connection = false;
};

// Writes a stored message's state around the hand-over to the live
// connection: the relay's answer that it did not take the envelope may come
// back before the hand-over returns, so "sent" is written first and undone
// when the hand-over fails.
struct LiveHandoverMarks {
  std::function<void()> mark_sent;
  std::function<void()> undo;
};

// Never fails: every error moves on to the next road or ends in "local".
boost::asio::awaitable<DmDeliveryOutcome> dispatch_dm_envelope(AppState& state, std::string peer_id,
                                                               crypto::WireEnvelope envelope);
boost::asio::awaitable<DmDeliveryOutcome> dispatch_dm_envelope(AppState& state, std::string peer_id,
                                                               crypto::WireEnvelope envelope, LiveHandoverMarks marks);

}  // namespace quorvane::app
