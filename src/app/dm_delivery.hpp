#pragma once
// The road of one outgoing direct-message envelope: the local network,
// then the main relay's live connection, then a plain HTTP call to a
// relay. Nothing is queued here; an envelope no road takes, or that the
// relay did not confirm, stays behind as the stored message or kept change,
// which the auto-flush sends later.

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
  // The relay's answer comes later, to the loop reading the connection.
  bool handed_to_live_connection = false;
  // Set when the LAN carried it: the peer's endpoint, which just worked.
  std::optional<std::string> lan_endpoint = std::nullopt;
};

// What an envelope handed to the live connection stands for (a stored
// message, a kept change), so the relay's answer reaches the vault.
struct LiveHandover {
  RelayHandover what;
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

// One attempt over the LAN, recorded in the audit when it went. Attempts to
// one endpoint take turns. An endpoint that failed lately is skipped in
// hybrid mode, where the relay follows at once, and in any mode when it
// failed while this attempt waited for its turn; a failure is remembered.
boost::asio::awaitable<bool> try_lan(AppState& state, store::TransportMode mode, const std::string& endpoint,
                                     const crypto::IdentityKeyPair& identity, const crypto::WireEnvelope& envelope);

// Hands the envelope to the main relay's live connection, following it as
// `handover` says. None when the connection is not up or did not take it.
boost::asio::awaitable<std::optional<DmDeliveryOutcome>> hand_to_live_connection(AppState& state,
                                                                                 const crypto::WireEnvelope& envelope,
                                                                                 LiveHandover handover);

// Never fails: every error moves on to the next road or ends in "local".
boost::asio::awaitable<DmDeliveryOutcome> dispatch_dm_envelope(AppState& state, std::string peer_id,
                                                               crypto::WireEnvelope envelope);
boost::asio::awaitable<DmDeliveryOutcome> dispatch_dm_envelope(AppState& state, std::string peer_id,
                                                               crypto::WireEnvelope envelope, LiveHandover handover);

}  // namespace quorvane::app
