/*
 * Finds the peers whose session lacks a bundle to start afresh, fetches one from the relay or a
 * LAN node, and stores it if it passes the checks. Both coroutines first copy the waiting list out
 * of the vault, then pass each answer to keep, which checks the peer id and hands the bundle to
 * the store. The vault is locked in short stretches and never across a co_await, so a slow network
 * does not hold it.
 */
#include "app/restart_bundles.hpp"

#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/text.hpp"
#include "store/contacts.hpp"
#include "store/session_restart.hpp"
#include "store/unreadable_envelopes.hpp"

namespace quorvane::app {

namespace {

using store::MarkedContacts;

// Marked contacts come first, then senders who are no contact. A vault that cannot be opened gives
// an empty list and a failed read adds nothing, so callers cannot tell a failure from nobody
// waiting.
std::vector<std::string> awaiting_bundle(Guarded<store::ChatVault>& vault) {
  auto opened = vault.lock();
  if (!opened) {
    return {};
  }
  auto awaiting = store::contacts_awaiting_restart(**opened, MarkedContacts::WithoutBundle)
                      .value_or(std::vector<std::string>{});
  for (auto& sender : store::unknown_senders(**opened).value_or(std::vector<std::string>{})) {
    awaiting.push_back(std::move(sender));
  }
  return awaiting;
}

// A contact's bundle is kept when its keys are the contact's; a sender who
// is no contact becomes one, and the page shows the notice that opens the
// conversation.
store::StoreResult<void> keep_for_known_or_unknown(const RestartBundles& bundles, store::ChatVault& vault,
                                                   const crypto::PreKeyBundle& bundle) {
  // The outer result says whether the read worked, the inner value whether the contact exists. A
  // failed read has to return here, or a known contact could be handled as an unknown sender.
  auto known = store::get_contact(vault, bundle.peer_id);
  if (!known) {
    return std::unexpected(std::move(known.error()));
  }
  if (*known) {
    return store::keep_bundle_of_known_contact(vault, bundle);
  }
  auto notice = store::take_unknown_senders_bundle(vault, bundle);
  if (!notice) {
    return std::unexpected(std::move(notice.error()));
  }
  // Sent while keep still holds the vault, and only after the store has accepted the bundle.
  bundles.events.incoming_message(*notice);
  return {};
}

void refused(const RestartBundles& bundles, std::string_view peer_id, std::string_view source,
             const crypto::CryptoError& error) {
  const std::string why = error.is<crypto::CryptoError::PeerIdMismatch>() ? "its identity keys are not the contact's"
                                                                           : error.to_string();
  bundles.log(LogLevel::Warn, fmt::format("Refused the bundle {} gave for {}: {}", source, peer_id, why));
}

// What `source` answered for `peer_id`: kept when it is that contact's own.
void keep(const RestartBundles& bundles, const std::string& peer_id, std::string_view source,
          const net::NetResult<crypto::PreKeyBundle>& fetched) {
  if (!fetched) {
    if (const auto* crypto = std::get_if<net::NetError::Crypto>(&fetched.error().variant())) {
      refused(bundles, peer_id, source, crypto->error);
    }
    return;  // none there, or no answer: the contact waits as before
  }
  // The store files a bundle under the peer id it carries, so an answer naming another peer would
  // otherwise be kept for that peer instead of the one asked about.
  if (fetched->peer_id != peer_id) {
    refused(bundles, peer_id, source, crypto::CryptoError(crypto::CryptoError::PeerIdMismatch{}));
    return;
  }
  auto opened = bundles.vault->lock();
  if (!opened) {
    return;
  }
  auto kept = keep_for_known_or_unknown(bundles, **opened, *fetched);
  if (!kept) {
    // Only a crypto error is logged as a refusal; other store errors end here silently, without
    // the success line below.
    if (const auto* crypto = std::get_if<store::StoreError::Crypto>(&kept.error().variant())) {
      refused(bundles, peer_id, source, crypto->error);
    }
    return;
  }
  bundles.log(LogLevel::Info,
              fmt::format("Fetched the bundle of {} from {} to start its session afresh", peer_id, source));
}

struct RelayRoute {
  std::string url;
  std::optional<std::string> token;
};

// The profile's own relay and its token; none in LAN-only mode or without a relay.
std::optional<RelayRoute> profile_relay(Guarded<store::ChatVault>& vault) {
  auto opened = vault.lock();
  if (!opened) {
    return std::nullopt;
  }
  auto profile = (*opened)->profile_summary();
  // A profile that cannot be read is treated like LAN-only mode: no route, so no relay is asked.
  if (!profile || profile->transport_mode == store::TransportMode::LanOnly) {
    return std::nullopt;
  }
  RelayRoute route{.url = text::trim(profile->relay_url), .token = std::nullopt};
  if (route.url.empty()) {
    return std::nullopt;
  }
  // If reading the token fails, the route keeps none and the relay is still tried without it.
  if (auto token = (*opened)->get_relay_token()) {
    route.token = std::move(*token);
  }
  return route;
}

}  // namespace

bool restart_awaits_bundle(Guarded<store::ChatVault>& vault) { return !awaiting_bundle(vault).empty(); }

// The arguments are taken by value so that the coroutine frame owns them: a reference could dangle
// once the caller has gone on while this waits.
boost::asio::awaitable<void> fetch_restart_bundles_from_relay(RestartBundles bundles, net::RelayClientConfig config) {
  const std::vector<std::string> awaiting = awaiting_bundle(*bundles.vault);
  const auto route = profile_relay(*bundles.vault);
  if (awaiting.empty() || !route) {
    co_return;
  }
  auto connected = co_await net::RelayHttpClient::connect_auto(route->url, route->token, std::move(config));
  if (!connected) {
    co_return;
  }
  // Asked one after another from the list read at the start; a missing or refused answer does not
  // stop the loop.
  for (const std::string& peer_id : awaiting) {
    const auto fetched = co_await connected->client.fetch_bundle(peer_id);
    keep(bundles, peer_id, "the relay", fetched);
  }
}

boost::asio::awaitable<void> fetch_restart_bundle_over_lan(RestartBundles bundles, std::string peer_id,
                                                           std::string endpoint, net::LanClientTiming timing) {
  const std::vector<std::string> awaiting = awaiting_bundle(*bundles.vault);
  // Checked before any connection is made, so the node of a peer who is not waiting is never
  // asked.
  if (std::ranges::find(awaiting, peer_id) == awaiting.end()) {
    co_return;
  }
  const auto fetched = co_await net::fetch_lan_peer_bundle(std::move(endpoint), timing);
  keep(bundles, peer_id, "its LAN node", fetched);
}

}  // namespace quorvane::app
