/*
 * Delivers one envelope by the first way that takes it: straight over the LAN, over the live
 * connection to the relay, or by HTTP to a relay. The transport mode drops ways from that order:
 * ServerOnly skips the LAN, LanOnly skips both relay ways. What is needed from the vault is copied
 * out under its lock first, and the lock is given up before any network wait. The outcome names
 * the way taken, and a failed way only leads to the next.
 */
#include "app/dm_delivery.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include "common/text.hpp"
#include "net/lan_client.hpp"
#include "net/relay_http_client.hpp"
#include "store/contacts.hpp"

namespace quorvane::app {

namespace {

// What one delivery needs from the vault, read under one short lock.
struct DeliveryInputs {
  crypto::IdentityKeyPair identity;
  store::TransportMode mode = store::TransportMode::Hybrid;
  std::optional<std::string> lan_endpoint;
  std::optional<RelayTarget> relay;
};

bool has_text(const std::optional<std::string>& value) { return value && !text::trim(*value).empty(); }

// None when the vault is locked, its lock poisoned or the profile unreadable.
std::optional<DeliveryInputs> read_inputs(AppState& state, std::string_view peer_id,
                                          std::optional<std::string> discovered) {
  auto vault = state.vault->lock();
  if (!vault) {
    return std::nullopt;
  }
  store::ChatVault& opened = **vault;
  auto material = opened.require_unlocked();
  if (!material) {
    return std::nullopt;
  }
  auto profile = opened.profile_summary();
  if (!profile) {
    return std::nullopt;
  }
  // From here on a failure is not fatal: an unreadable token or contact counts as none, and the
  // delivery goes on with what is left.
  auto token = opened.get_relay_token();
  auto contact = store::get_contact(opened, peer_id);
  std::optional<store::ContactRecord> known = contact ? std::move(*contact) : std::nullopt;

  DeliveryInputs inputs{
      .identity = (*material)->identity, .mode = profile->transport_mode, .lan_endpoint = std::nullopt, .relay = std::nullopt};
  if (discovered) {
    inputs.lan_endpoint = std::move(discovered);
  } else if (known && known->lan_endpoint) {
    inputs.lan_endpoint = known->lan_endpoint;
  }
  inputs.relay = choose_relay(*profile, token ? std::move(*token) : std::nullopt, known);
  return inputs;
}

boost::asio::awaitable<bool> send_over_http(const RelayTarget& relay, const crypto::IdentityKeyPair& identity,
                                            crypto::WireEnvelope envelope) {
  // Named, not a default argument: g++ 12 destroys a temporary argument of
  // an awaited coroutine call twice.
  const net::RelayClientConfig config;
  auto connected = co_await net::RelayHttpClient::connect_auto(relay.url, relay.token, config);
  if (!connected) {
    co_return false;
  }
  auto sent = co_await connected->client.send_envelope(identity, std::move(envelope));
  co_return sent.has_value();
}

}  // namespace

std::optional<RelayTarget> choose_relay(const store::LocalProfileSummary& profile, std::optional<std::string> token,
                                        const std::optional<store::ContactRecord>& contact) {
  // The profile's own relay comes first and is the only one given the token; a contact's relay is
  // used without it. A URL of blanks counts as none, so it falls through to the contact.
  if (!text::trim(profile.relay_url).empty()) {
    return RelayTarget{.url = profile.relay_url, .token = std::move(token)};
  }
  if (contact && has_text(contact->relay_url)) {
    return RelayTarget{.url = *contact->relay_url, .token = std::nullopt};
  }
  return std::nullopt;
}

boost::asio::awaitable<bool> try_lan(AppState& state, store::TransportMode mode, const std::string& endpoint,
                                     const crypto::IdentityKeyPair& identity, const crypto::WireEnvelope& envelope) {
  // Taken before the wait for the turn, so a failure recorded during the wait counts. Say this
  // call asks at second 0 and the attempt ahead of it fails at second 3: failed_since finds that
  // failure and the endpoint is not tried again.
  const auto asked = std::chrono::steady_clock::now();
  // Waits for an attempt under way: if that one finds the endpoint silent,
  // this one does not spend the LAN's time-out on it again.
  std::string knocked = net::normalize_lan_endpoint(endpoint);
  // Held until the coroutine ends, so the result is in lan_failures before the next waiter for
  // this endpoint looks there.
  const KeyedTurns::Turn turn = co_await state.lan_knock_turns->take(std::move(knocked));
  // Hybrid can still use a relay, so an earlier failure is reason enough to skip. LanOnly has no
  // other way and skips only for a failure later than its own asking.
  const bool skipped = mode == store::TransportMode::Hybrid ? state.lan_failures->failed_lately(endpoint)
                                                            : state.lan_failures->failed_since(endpoint, asked);
  if (skipped) {
    co_return false;
  }
  const net::LanClientTiming timing = state.transport_settings.lan_client;
  const auto sent = co_await net::send_direct_lan_envelope(endpoint, identity, envelope, timing);
  if (!sent) {
    state.lan_failures->failed(endpoint);
    co_return false;
  }
  state.lan_failures->reached(endpoint);
  state.record_audit("outgoing", "lan", envelope);
  co_return true;
}

boost::asio::awaitable<std::optional<DmDeliveryOutcome>> hand_to_live_connection(AppState& state,
                                                                                 const crypto::WireEnvelope& envelope,
                                                                                 LiveHandover handover) {
  // Listed before the hand-over: the answer may come back before it returns.
  const bool followed = handover.what.message_id || handover.what.change || handover.what.receipt;
  if (followed) {
    state.relay_handovers->add(envelope.id, std::move(handover.what));
  }
  if (!state.send_live_ws_envelope(envelope)) {
    // Nothing was sent, so no answer will come for this entry; it is taken out again before the
    // HTTP way is tried.
    if (followed) {
      (void)state.relay_handovers->finish(envelope.id);
    }
    co_return std::nullopt;
  }
  state.record_audit("outgoing", "relay-ws", envelope);
  // delivered is true although only the hand-over is known, which handed_to_live_connection tells
  // the caller.
  DmDeliveryOutcome outcome{.delivered = true, .transport = "relay", .handed_to_live_connection = true};
  co_return outcome;
}

boost::asio::awaitable<DmDeliveryOutcome> dispatch_dm_envelope(AppState& state, std::string peer_id,
                                                               crypto::WireEnvelope envelope) {
  // Not a coroutine itself: it returns the awaitable of the other overload, whose frame owns the
  // moved arguments.
  return dispatch_dm_envelope(state, std::move(peer_id), std::move(envelope), LiveHandover{});
}

boost::asio::awaitable<DmDeliveryOutcome> dispatch_dm_envelope(AppState& state, std::string peer_id,
                                                               crypto::WireEnvelope envelope, LiveHandover handover) {
  if (envelope.payload_b64.empty() || envelope.from_peer_id == envelope.to_peer_id) {
    co_return DmDeliveryOutcome{.delivered = true, .transport = "local"};
  }
  // The discovered endpoint is looked up before read_inputs takes the vault's lock, as arguments
  // are evaluated before the call.
  auto inputs = read_inputs(state, peer_id, state.discovered_lan_endpoint(peer_id));
  if (!inputs) {
    co_return DmDeliveryOutcome{.delivered = false, .transport = "local"};
  }

  if (inputs->mode != store::TransportMode::ServerOnly && inputs->lan_endpoint &&
      co_await try_lan(state, inputs->mode, *inputs->lan_endpoint, inputs->identity, envelope)) {
    co_return DmDeliveryOutcome{.delivered = true, .transport = "lan", .lan_endpoint = inputs->lan_endpoint};
  }
  if (inputs->mode != store::TransportMode::LanOnly) {
    if (auto live = co_await hand_to_live_connection(state, envelope, std::move(handover))) {
      co_return std::move(*live);
    }
    // Passes a copy of the envelope, because send_over_http gives its own away and the audit
    // record still needs it.
    if (inputs->relay && co_await send_over_http(*inputs->relay, inputs->identity, envelope)) {
      state.record_audit("outgoing", "relay", envelope);
      co_return DmDeliveryOutcome{.delivered = true, .transport = "relay"};
    }
  }
  state.record_audit("outgoing", "local", envelope);
  co_return DmDeliveryOutcome{.delivered = false, .transport = "local"};
}

}  // namespace quorvane::app
