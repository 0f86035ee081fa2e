#include "app/space_delivery.hpp"

#include <algorithm>

#include <utility>

#include "app/relay_defaults.hpp"
#include "common/text.hpp"
#include "net/lan_client.hpp"
#include "net/relay_http_client.hpp"
#include "store/contacts.hpp"
#include "store/space/space_routing.hpp"

namespace quorvane::app {

namespace {

using store::space::normalize_relay_url;
using store::space::SpaceRoutingConfig;
using store::space::SpaceTransportPolicy;

std::optional<std::string> non_blank(std::string_view text) {
  if (text::trim(text).empty()) {
    return std::nullopt;
  }
  return std::string(text);
}

bool same_relay(std::string_view a, std::string_view b) {
  const std::string left = normalize_relay_url(a);
  return !left.empty() && left == normalize_relay_url(b);
}

boost::asio::awaitable<std::optional<net::RelayHttpClient>> connect_relay(const EffectiveSpaceRoute& route) {
  if (!route.server_url) {
    co_return std::nullopt;
  }
  // Named, not defaulted: g++ 12 destroys a defaulted class argument of a
  // coroutine call inside co_await twice.
  net::RelayClientConfig config;
  auto connected = co_await net::RelayHttpClient::connect_auto(*route.server_url, route.token, std::move(config));
  if (!connected) {
    co_return std::nullopt;
  }
  co_return std::move(connected->client);
}

void store_bundle(AppState& state, const crypto::PreKeyBundle& bundle, std::optional<std::string> lan_endpoint) {
  if (auto vault = state.vault->lock()) {
    // A bundle the store refuses (the user's own, a bad signature) stays unstored.
    static_cast<void>(store::upsert_contact_from_bundle(**vault, bundle, std::move(lan_endpoint)));
  }
}

}  // namespace

std::optional<SpaceRouteSnapshot> read_space_route(AppState& state, std::string_view space_id) {
  auto vault = state.vault->lock();
  if (!vault) {
    return std::nullopt;
  }
  store::ChatVault& chat = **vault;
  auto material = chat.require_unlocked();
  if (!material) {
    return std::nullopt;
  }
  auto config = store::space::space_routing_config(chat, space_id);
  if (!config) {
    return std::nullopt;
  }
  // A failing profile or token read only drops that part of the route.
  auto profile = chat.profile_summary();
  auto token = chat.get_relay_token();
  const std::string profile_url = profile ? profile->relay_url : std::string();
  return SpaceRouteSnapshot{
      .identity = (*material)->identity,
      .route = resolve_effective_server(*config, profile_url, token ? std::move(*token) : std::nullopt)};
}

EffectiveSpaceRoute resolve_effective_server(const SpaceRoutingConfig& config, std::string_view profile_relay_url,
                                             std::optional<std::string> profile_token) {
  if (config.transport_policy == SpaceTransportPolicy::LanOnly) {
    return EffectiveSpaceRoute{.server_url = std::nullopt, .token = std::nullopt, .lan_allowed = true};
  }
  const std::optional<std::string> own_url = config.relay_url ? non_blank(*config.relay_url) : std::nullopt;
  const std::string profile_url = text::trim(profile_relay_url);
  const bool may_use_profile = config.transport_policy != SpaceTransportPolicy::ZinthoralServer;

  EffectiveSpaceRoute route;
  if (own_url) {
    route.server_url = own_url;
  } else if (may_use_profile && !profile_url.empty()) {
    route.server_url = profile_url;
  } else if (config.transport_policy != SpaceTransportPolicy::CustomServer) {
    route.server_url = std::string(kDefaultHostedRelayUrl);
  }

  switch (config.transport_policy) {
    case SpaceTransportPolicy::ZinthoralServer: route.lan_allowed = false; break;
    case SpaceTransportPolicy::Hybrid: route.lan_allowed = true; break;
    case SpaceTransportPolicy::CustomServer: route.lan_allowed = config.allow_lan_hybrid; break;
    case SpaceTransportPolicy::LanOnly: route.lan_allowed = true; break;
  }

  // Each token goes only to the server it belongs to: the workspace's to
  // its own relay, the profile's to the profile's relay. Another member can
  // change the workspace's relay URL, so neither may follow a fallback.
  if (route.server_url) {
    if (own_url && config.relay_token) {
      route.token = config.relay_token;
    } else if (!profile_url.empty() && same_relay(*route.server_url, profile_url)) {
      route.token = std::move(profile_token);
    }
  }
  return route;
}

boost::asio::awaitable<void> hydrate_missing_member_bundles(AppState& state, std::string space_id) {
  std::vector<std::string> missing;
  {
    auto vault = state.vault->lock();
    if (!vault) {
      co_return;
    }
    auto found = store::space::members_missing_pairwise_channel(**vault, space_id);
    if (!found || found->empty()) {
      co_return;
    }
    missing = std::move(*found);
  }
  auto reading = read_space_route(state, space_id);
  if (!reading) {
    co_return;
  }
  const auto relay = co_await connect_relay(reading->route);

  for (const std::string& peer_id : missing) {
    auto endpoint = reading->route.lan_allowed ? state.discovered_lan_endpoint(peer_id) : std::nullopt;
    if (endpoint) {
      auto bundle = co_await net::fetch_lan_peer_bundle(*endpoint);
      // The LAN answer is verified but not tied to the member asked for: a
      // node may hand out anyone's bundle, which must not become a contact.
      if (bundle && bundle->peer_id == peer_id) {
        store_bundle(state, *bundle, std::move(*endpoint));
        continue;
      }
    }
    if (relay) {
      auto bundle = co_await relay->fetch_bundle(peer_id);
      if (bundle) {
        store_bundle(state, *bundle, std::nullopt);
      }
    }
  }
}

boost::asio::awaitable<SpaceDeliveryOutcome> dispatch_space_envelopes(
    AppState& state, std::string space_id, std::vector<store::space::OutgoingSpaceEnvelope> envelopes) {
  if (envelopes.empty()) {
    co_return SpaceDeliveryOutcome{.delivered = 0, .total = 0, .transport = "local"};
  }
  co_return co_await deliver_space_envelopes(state, read_space_route(state, space_id), std::move(envelopes),
                                             LiveHandOver::Allowed);
}

std::size_t members_left_out(const store::space::SpaceSummary& space,
                             const std::vector<store::space::OutgoingSpaceEnvelope>& envelopes) {
  return static_cast<std::size_t>(
      std::count_if(space.members.begin(), space.members.end(), [&](const store::space::SpaceMemberDto& member) {
        return !member.is_self && std::none_of(envelopes.begin(), envelopes.end(), [&](const auto& outgoing) {
          return outgoing.peer_id == member.peer_id;
        });
      }));
}

boost::asio::awaitable<SpaceDeliveryOutcome> dispatch_space_change(
    AppState& state, const store::space::SpaceSummary& space,
    std::vector<store::space::OutgoingSpaceEnvelope> envelopes) {
  const std::size_t left_out = members_left_out(space, envelopes);
  SpaceDeliveryOutcome outcome = co_await dispatch_space_envelopes(state, space.space_id, std::move(envelopes));
  outcome.total += left_out;
  co_return outcome;
}

boost::asio::awaitable<SpaceDeliveryOutcome> deliver_space_envelopes(
    AppState& state, std::optional<SpaceRouteSnapshot> reading,
    std::vector<store::space::OutgoingSpaceEnvelope> envelopes, LiveHandOver live) {
  SpaceDeliveryOutcome outcome{.delivered = 0, .total = envelopes.size(), .transport = "local"};
  if (envelopes.empty() || !reading) {
    co_return outcome;
  }
  const EffectiveSpaceRoute& route = reading->route;

  bool used_lan = false;
  bool used_relay = false;
  std::optional<net::RelayHttpClient> http;
  // A server that did not answer is not asked again for the rest of this
  // delivery: each attempt would cost a whole connect time-out.
  bool server_silent = false;
  for (auto& outgoing : envelopes) {
    if (route.lan_allowed) {
      std::optional<std::string> endpoint = state.discovered_lan_endpoint(outgoing.peer_id);
      if (!endpoint) {
        endpoint = outgoing.lan_endpoint;
      }
      if (endpoint) {
        auto sent = co_await net::send_direct_lan_envelope(*endpoint, reading->identity, outgoing.envelope);
        if (sent) {
          state.record_audit("outgoing", "lan", outgoing.envelope);
          used_lan = true;
          ++outcome.delivered;
          continue;
        }
      }
    }
    if (!route.server_url) {
      continue;
    }
    if (live == LiveHandOver::Allowed && state.send_ws_for_url(*route.server_url, outgoing.envelope)) {
      state.record_audit("outgoing", "relay-ws", outgoing.envelope);
      used_relay = true;
      ++outcome.delivered;
      continue;
    }
    if (!http && !server_silent) {
      http = co_await connect_relay(route);
      server_silent = !http;
    }
    if (!http) {
      continue;
    }
    auto sent = co_await http->send_envelope(reading->identity, outgoing.envelope);
    if (sent) {
      state.record_audit("outgoing", "relay", outgoing.envelope);
      used_relay = true;
      ++outcome.delivered;
    }
  }
  outcome.transport = used_lan && used_relay ? "hybrid" : used_lan ? "lan" : used_relay ? "relay" : "local";
  co_return outcome;
}

}  // namespace quorvane::app
