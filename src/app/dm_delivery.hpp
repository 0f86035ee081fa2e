#pragma once
// The road of one outgoing direct-message envelope: the local network,
// then the main relay's live connection, then a plain HTTP call to a
// relay. Nothing is queued here; an envelope no road takes stays behind as
// the stored message, which the auto-flush sends later.

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.hpp"
#include "crypto/envelope.hpp"
#include "store/models.hpp"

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

// A relay to try over HTTP. The profile's access token belongs to the
// profile's own relay; a contact's relay never sees it.
struct RelayTarget {
  std::string url;
  std::optional<std::string> token;
};

// The profile's relay with its token when one is set, else the contact's
// relay (from its bundle) without a token, else none.
std::optional<RelayTarget> choose_relay(const store::LocalProfileSummary& profile, std::optional<std::string> token,
                                        const std::optional<store::ContactRecord>& contact);

// Never fails: every error moves on to the next road or ends in "local".
boost::asio::awaitable<DmDeliveryOutcome> dispatch_dm_envelope(AppState& state, std::string peer_id,
                                                               crypto::WireEnvelope envelope);
boost::asio::awaitable<DmDeliveryOutcome> dispatch_dm_envelope(AppState& state, std::string peer_id,
                                                               crypto::WireEnvelope envelope, LiveHandoverMarks marks);

}  // namespace quorvane::app
