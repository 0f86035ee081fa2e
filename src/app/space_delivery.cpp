#include "app/space_delivery.hpp"

#include <algorithm>

#include <utility>

#include "app/dm_delivery.hpp"
#include "app/relay_defaults.hpp"
#include "common/text.hpp"
#include "net/lan_client.hpp"
#include "net/relay_http_client.hpp"
#include "store/contacts.hpp"
#include "store/space/space_fanout.hpp"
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

// Hands envelopes over along one route, batch after batch, keeping one
// relay connection and the tally across batches.
class SpaceCourier {
 public:
  SpaceCourier(AppState& state, std::optional<SpaceRouteSnapshot> reading, LiveHandOver live)
      : state_(state), reading_(std::move(reading)), live_(live) {}

  boost::asio::awaitable<void> hand_over(std::vector<store::space::OutgoingSpaceEnvelope> envelopes) {
    outcome_.total += envelopes.size();
    if (!reading_) {
      co_return;
    }
    for (auto& outgoing : envelopes) {
      if (co_await hand_over_one(outgoing)) {
        ++outcome_.delivered;
      }
    }
  }

  SpaceDeliveryOutcome outcome() const {
    SpaceDeliveryOutcome done = outcome_;
    done.transport = used_lan_ && used_relay_ ? "hybrid" : used_lan_ ? "lan" : used_relay_ ? "relay" : "local";
    return done;
  }

 private:
  boost::asio::awaitable<bool> hand_over_one(const store::space::OutgoingSpaceEnvelope& outgoing) {
    const EffectiveSpaceRoute& route = reading_->route;
    if (route.lan_allowed) {
      std::optional<std::string> endpoint = state_.discovered_lan_endpoint(outgoing.peer_id);
      if (!endpoint) {
        endpoint = outgoing.lan_endpoint;
      }
      // The same memory of silent endpoints as direct messages: with a server
      // to fall back on, a member whose node just failed is not knocked on
      // again for every envelope.
      const auto mode = route.server_url ? store::TransportMode::Hybrid : store::TransportMode::LanOnly;
      if (endpoint && co_await try_lan(state_, mode, *endpoint, reading_->identity, outgoing.envelope)) {
        used_lan_ = true;
        co_return true;
      }
    }
    if (!route.server_url) {
      co_return false;
    }
    if (live_ == LiveHandOver::Allowed && state_.send_ws_for_url(*route.server_url, outgoing.envelope)) {
      state_.record_audit("outgoing", "relay-ws", outgoing.envelope);
      used_relay_ = true;
      co_return true;
    }
    // A server that did not answer is not asked again for the rest of this
    // delivery: each attempt would cost a whole connect time-out.
    if (!http_ && !server_silent_) {
      http_ = co_await connect_relay(route);
      server_silent_ = !http_;
    }
    if (!http_) {
      co_return false;
    }
    auto sent = co_await http_->send_envelope(reading_->identity, outgoing.envelope);
    if (!sent) {
      co_return false;
    }
    state_.record_audit("outgoing", "relay", outgoing.envelope);
    used_relay_ = true;
    co_return true;
  }

  AppState& state_;
  std::optional<SpaceRouteSnapshot> reading_;
  LiveHandOver live_;
  std::optional<net::RelayHttpClient> http_;
  bool server_silent_ = false;
  bool used_lan_ = false;
  bool used_relay_ = false;
  SpaceDeliveryOutcome outcome_{.delivered = 0, .total = 0, .transport = "local"};
};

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
  SpaceCourier courier(state, std::move(reading), live);
  co_await courier.hand_over(std::move(envelopes));
  co_return courier.outcome();
}

boost::asio::awaitable<SpaceDeliveryOutcome> dispatch_space_post(
    AppState& state, std::string space_id, std::vector<store::space::OutgoingSpaceEnvelope> envelopes,
    std::vector<crypto::group::SpaceWireEvent> file_chunks) {
  if (envelopes.empty()) {
    co_return SpaceDeliveryOutcome{.delivered = 0, .total = 0, .transport = "local"};
  }
  SpaceCourier courier(state, read_space_route(state, space_id), LiveHandOver::Allowed);
  for (auto& message : envelopes) {
    std::vector<store::space::OutgoingSpaceEnvelope> batch;
    if (!file_chunks.empty()) {
      // One member's copy of the file at a time, built under the vault lock
      // and released before the hand-over waits on the network.
      auto wrapped = [&]() -> std::optional<std::vector<store::space::OutgoingSpaceEnvelope>> {
        auto vault = state.vault->lock();
        if (!vault) {
          return std::nullopt;
        }
        auto chunks = store::space::wrap_space_events_for_peer(**vault, message.peer_id, file_chunks);
        return chunks ? std::optional(std::move(*chunks)) : std::nullopt;
      }();
      // A member the chunks cannot be wrapped for still gets the message.
      if (wrapped) {
        batch = std::move(*wrapped);
      }
    }
    batch.insert(batch.begin(), std::move(message));
    co_await courier.hand_over(std::move(batch));
  }
  co_return courier.outcome();
}

}  // namespace quorvane::app
