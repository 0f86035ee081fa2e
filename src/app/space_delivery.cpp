#include "app/space_delivery.hpp"

#include <algorithm>
#include <set>
#include <span>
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

// What became of one copy.
enum class HandOver {
  Confirmed,  // a LAN node or an HTTP answer confirmed it
  Taken,      // a live connection took it; the relay's answer settles it
  Elsewhere,  // another road carries it right now
  Waits,      // an earlier copy to the member has not gone yet, or too many wait for an answer
  NotSent,
};

bool went(HandOver handed) { return handed != HandOver::NotSent && handed != HandOver::Waits; }

// Whether the copy may go now: the member's queue at the relay is not full,
// each earlier copy kept for the member is on its way, and fewer than the
// member's window wait for an answer. Asked once the copy is listed in
// flight itself, so a refusal of an earlier copy either finds it listed or
// is seen here.
bool may_go_in_turn(AppState& state, const store::space::OutgoingSpaceEnvelope& outgoing) {
  const auto full = state.full_relay_queues->peers();
  if (std::ranges::find(full, outgoing.peer_id) != full.end()) {
    return false;
  }
  const std::size_t window = state.space_resend_runs->windows.of(outgoing.peer_id);
  std::vector<std::optional<std::string>> earlier;
  if (auto vault = state.vault->lock()) {
    auto listed = store::space::kept_before(**vault, outgoing.envelope.id, static_cast<std::uint32_t>(window));
    if (!listed) {
      return false;
    }
    earlier = std::move(*listed);
  } else {
    return false;
  }
  return earlier.size() < window && std::ranges::all_of(earlier, [&](const std::optional<std::string>& id) {
           return id && state.relay_handovers->listed(*id);
         });
}

// Hands envelopes over along one route, keeping one relay connection and
// the tally across calls. Each copy is listed in flight while a road
// carries it, so no two roads send it at once; a confirmed copy is settled.
class SpaceCourier {
 public:
  SpaceCourier(AppState& state, std::optional<SpaceRouteSnapshot> reading, LiveHandOver live)
      : state_(state), reading_(std::move(reading)), live_(live) {}

  bool has_route() const { return reading_.has_value(); }

  boost::asio::awaitable<HandOver> hand_over(const store::space::OutgoingSpaceEnvelope& outgoing) {
    ++outcome_.total;
    if (!reading_) {
      co_return HandOver::NotSent;
    }
    RelayHandover what{.peer_id = outgoing.peer_id, .message_id = std::nullopt, .change = std::nullopt};
    what.space_copy = true;
    if (!state_.relay_handovers->try_add(outgoing.envelope.id, std::move(what))) {
      ++outcome_.delivered;
      co_return HandOver::Elsewhere;
    }
    if (!may_go_in_turn(state_, outgoing)) {
      (void)state_.relay_handovers->finish(outgoing.envelope.id);
      co_return HandOver::Waits;
    }
    const HandOver handed = co_await try_roads(outgoing);
    if (handed != HandOver::Taken) {
      (void)state_.relay_handovers->finish(outgoing.envelope.id);
    }
    if (handed == HandOver::NotSent) {
      seal_again_if_overtaken(state_, outgoing.envelope.id, outgoing.peer_id);
    }
    if (went(handed)) {
      ++outcome_.delivered;
    }
    confirmed_some_ = confirmed_some_ || handed == HandOver::Confirmed;
    co_return handed;
  }

  SpaceDeliveryOutcome outcome() const {
    SpaceDeliveryOutcome done = outcome_;
    done.transport = used_lan_ && used_relay_ ? "hybrid" : used_lan_ ? "lan" : used_relay_ ? "relay" : "local";
    return done;
  }

  bool post_marks_changed() const { return post_marks_changed_; }
  bool confirmed_some() const { return confirmed_some_; }

 private:
  // LAN first where allowed, then the live connection, then HTTP.
  boost::asio::awaitable<HandOver> try_roads(const store::space::OutgoingSpaceEnvelope& outgoing) {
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
        confirmed(outgoing, store::space::SpaceRoad::Lan);
        co_return HandOver::Confirmed;
      }
    }
    if (!route.server_url) {
      co_return HandOver::NotSent;
    }
    if (live_ == LiveHandOver::Allowed && state_.send_ws_for_url(*route.server_url, outgoing.envelope)) {
      state_.record_audit("outgoing", "relay-ws", outgoing.envelope);
      used_relay_ = true;
      co_return HandOver::Taken;
    }
    // A server that did not answer is not asked again for the rest of this
    // delivery: each attempt would cost a whole connect time-out.
    if (!http_ && !server_silent_) {
      http_ = co_await connect_relay(route);
      server_silent_ = !http_;
    }
    if (!http_) {
      co_return HandOver::NotSent;
    }
    auto sent = co_await http_->send_envelope(reading_->identity, outgoing.envelope);
    if (!sent) {
      co_return HandOver::NotSent;
    }
    state_.record_audit("outgoing", "relay", outgoing.envelope);
    used_relay_ = true;
    confirmed(outgoing, store::space::SpaceRoad::Relay);
    co_return HandOver::Confirmed;
  }

  void confirmed(const store::space::OutgoingSpaceEnvelope& outgoing, store::space::SpaceRoad road) {
    if (auto settled = settle_confirmed_copy(*state_.vault, outgoing.envelope.id, road)) {
      post_marks_changed_ = post_marks_changed_ || settled->post_changed;
    }
  }

  AppState& state_;
  std::optional<SpaceRouteSnapshot> reading_;
  LiveHandOver live_;
  std::optional<net::RelayHttpClient> http_;
  bool server_silent_ = false;
  bool used_lan_ = false;
  bool used_relay_ = false;
  bool post_marks_changed_ = false;
  bool confirmed_some_ = false;
  SpaceDeliveryOutcome outcome_{.delivered = 0, .total = 0, .transport = "local"};
};

// Each of a member's copies in turn until one does not go; true when all went.
boost::asio::awaitable<bool> hand_over_in_turn(SpaceCourier& courier,
                                               const std::vector<store::space::OutgoingSpaceEnvelope>& copies) {
  for (const auto& copy : copies) {
    if (!went(co_await courier.hand_over(copy))) {
      co_return false;
    }
  }
  co_return true;
}

// Seals the file's chunks for the member whose file entry of the post
// waits, keeping them; none when the vault is out of reach or the sealing
// failed (the entry then stays for a later turn).
std::optional<std::vector<store::space::OutgoingSpaceEnvelope>> seal_file_for(
    AppState& state, const std::string& post_id, const std::string& peer_id,
    std::span<const crypto::group::SpaceWireEvent> chunks) {
  auto vault = state.vault->lock();
  if (!vault) {
    return std::nullopt;
  }
  auto sealed = store::space::seal_waiting_file(**vault, post_id, peer_id, chunks);
  return sealed ? std::optional(std::move(*sealed)) : std::nullopt;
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
  SpaceCourier courier(state, std::move(reading), live);
  for (const auto& outgoing : envelopes) {
    co_await courier.hand_over(outgoing);
  }
  co_return courier.outcome();
}

boost::asio::awaitable<SpaceDeliveryOutcome> dispatch_space_post(
    AppState& state, std::string space_id, std::string post_id,
    std::vector<store::space::OutgoingSpaceEnvelope> envelopes,
    std::vector<crypto::group::SpaceWireEvent> file_chunks) {
  if (envelopes.empty()) {
    co_return SpaceDeliveryOutcome{.delivered = 0, .total = 0, .transport = "local"};
  }
  SpaceCourier courier(state, read_space_route(state, space_id), LiveHandOver::Allowed);
  for (const auto& message : envelopes) {
    // A member the message did not reach gets its file later, behind it.
    if (!went(co_await courier.hand_over(message)) || file_chunks.empty()) {
      continue;
    }
    // One member's copy of the file at a time, sealed under the vault lock
    // and released before the hand-over waits on the network.
    if (auto chunks = seal_file_for(state, post_id, message.peer_id, file_chunks)) {
      co_await hand_over_in_turn(courier, *chunks);
    }
  }
  co_return courier.outcome();
}

std::optional<store::space::SettledSpaceCopy> settle_confirmed_copy(Guarded<store::ChatVault>& vault,
                                                                    std::string_view envelope_id,
                                                                    store::space::SpaceRoad road) {
  auto opened = vault.lock();
  if (!opened) {
    return std::nullopt;
  }
  auto settled = store::space::settle_space_copy(**opened, envelope_id, road);
  return settled ? std::move(*settled) : std::nullopt;
}

void seal_again_if_overtaken(AppState& state, std::string_view envelope_id, std::string_view peer_id) {
  if (!state.relay_handovers->space_copy_in_flight_for(peer_id)) {
    return;
  }
  if (auto vault = state.vault->lock()) {
    // A copy that cannot be sealed again goes as it was.
    static_cast<void>(store::space::seal_kept_post_copy_again(**vault, envelope_id));
  }
}

namespace {

// The file chunk events of own posts, made again from the stored file once
// per pass, not once per member.
class ChunkEvents {
 public:
  const std::vector<crypto::group::SpaceWireEvent>* of(AppState& state, const std::string& space_id,
                                                       const std::string& attachment_id) {
    if (attachment_id_ != attachment_id) {
      attachment_id_ = attachment_id;
      events_.reset();
      auto vault = state.vault->lock();
      if (vault) {
        if (auto made = store::space::own_file_chunk_events(**vault, space_id, attachment_id)) {
          events_ = std::move(*made);
        }
      }
    }
    return events_ ? &*events_ : nullptr;
  }

 private:
  std::string attachment_id_;
  std::optional<std::vector<crypto::group::SpaceWireEvent>> events_;
};

// A member's first kept entries: enough for those waiting for an answer
// and those that may join them.
std::vector<store::space::KeptSpaceCopy> member_entries(AppState& state, const std::string& space_id,
                                                        const std::string& peer_id) {
  auto vault = state.vault->lock();
  if (!vault) {
    return {};
  }
  return store::space::list_member_kept_copies(**vault, space_id, peer_id, 2 * SpaceCopyWindows::kWidest)
      .value_or(std::vector<store::space::KeptSpaceCopy>{});
}

std::vector<std::string> members_waited_for(AppState& state, const std::string& space_id) {
  auto vault = state.vault->lock();
  if (!vault) {
    return {};
  }
  return store::space::members_with_kept_copies(**vault, space_id).value_or(std::vector<std::string>{});
}

bool anything_left(AppState& state, const std::string& space_id) {
  for (const std::string& peer_id : members_waited_for(state, space_id)) {
    const auto left = member_entries(state, space_id, peer_id);
    if (std::ranges::any_of(left, [](const auto& kept) { return kept.copy || kept.file_attachment_id; })) {
      return true;
    }
  }
  return false;
}

// The member's copies in order, until one does not go now.
boost::asio::awaitable<void> resend_to_member(AppState& state, const std::string& space_id, const std::string& peer_id,
                                              SpaceCourier& courier, ChunkEvents& file_chunks) {
  for (const auto& kept : member_entries(state, space_id, peer_id)) {
    if (kept.copy && state.relay_handovers->listed(kept.copy->envelope.id)) {
      continue;  // on its way
    }
    std::vector<store::space::OutgoingSpaceEnvelope> copies;
    if (kept.copy) {
      copies.push_back(*kept.copy);
    } else if (!kept.file_attachment_id || !kept.post_id) {
      co_return;  // can never go as it was sealed, and nothing passes it
    } else if (const auto* chunks = file_chunks.of(state, space_id, *kept.file_attachment_id)) {
      copies = seal_file_for(state, *kept.post_id, kept.peer_id, *chunks).value_or(copies);
    }
    if (copies.empty() || !co_await hand_over_in_turn(courier, copies)) {
      co_return;
    }
  }
}

}  // namespace

boost::asio::awaitable<SpaceResendPass> resend_kept_space_copies(AppState& state, std::string space_id) {
  SpaceResendPass pass;
  SpaceCourier courier(state, read_space_route(state, space_id), LiveHandOver::Allowed);
  if (!courier.has_route()) {
    co_return pass;
  }
  ChunkEvents file_chunks;
  const auto full = state.full_relay_queues->peers();
  for (const std::string& peer_id : members_waited_for(state, space_id)) {
    // A member whose queue at the relay is full waits for a sign of room.
    if (std::ranges::find(full, peer_id) == full.end()) {
      co_await resend_to_member(state, space_id, peer_id, courier, file_chunks);
    }
  }
  pass.sent_some = courier.confirmed_some();
  pass.post_marks_changed = courier.post_marks_changed();
  // What went and was confirmed is gone now; only the rest is left (a copy
  // that can never go is no reason to come back).
  pass.left_behind = anything_left(state, space_id);
  co_return pass;
}

}  // namespace quorvane::app
