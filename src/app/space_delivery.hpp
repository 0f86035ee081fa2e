#pragma once
// The road of workspace envelopes: each workspace routes by its own policy
// (its server, the profile's relay, the LAN), not by the profile's
// transport mode. Nothing here reports an error; failures show as fewer
// deliveries, fewer fetched bundles or the "local" label. A member's kept
// copy (see store/space/space_outbox.hpp) is settled once a road confirms
// it: the member's LAN node answered, the relay answered an HTTP send, or
// the relay reported it took what its live connection was handed.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.hpp"
#include "crypto/group/wire_event.hpp"
#include "store/space/space_models.hpp"
#include "store/space/space_outbox.hpp"

namespace quorvane::app {

struct SpaceDeliveryOutcome {
  std::size_t delivered = 0;
  std::size_t total = 0;
  std::string transport;  // "lan", "relay", "hybrid" or "local"
};

// Which server (with which access token) a workspace uses, and whether its
// envelopes may go over the LAN.
struct EffectiveSpaceRoute {
  std::optional<std::string> server_url;
  std::optional<std::string> token;
  bool lan_allowed = false;

  bool operator==(const EffectiveSpaceRoute&) const = default;
};

// The route from the workspace's settings and the profile's relay (URL
// possibly empty). A token only ever goes to the server it was given for:
// the workspace's to the workspace's own relay URL, the profile's to the
// profile's relay URL (compared trimmed, without trailing '/'). Reads
// nothing else.
EffectiveSpaceRoute resolve_effective_server(const store::space::SpaceRoutingConfig& config,
                                             std::string_view profile_relay_url,
                                             std::optional<std::string> profile_token);

// Fetches and stores the bundles of members with whom no pairwise channel
// exists yet, so the store can encrypt to them.
boost::asio::awaitable<void> hydrate_missing_member_bundles(AppState& state, std::string space_id);

// Delivers one envelope per member, one after the other; `delivered`
// counts those confirmed or handed to a live connection. A copy kept
// behind an earlier one to the same member that has not gone yet waits
// for its turn (the resend runs take it).
boost::asio::awaitable<SpaceDeliveryOutcome> dispatch_space_envelopes(
    AppState& state, std::string space_id, std::vector<store::space::OutgoingSpaceEnvelope> envelopes);

// Delivers the post `post_id` member by member: each member's message
// envelope, then, once that went, that member's copy of the file's chunks,
// sealed and kept only when its turn comes, so memory holds one member's
// copy whatever the size of the workspace.
boost::asio::awaitable<SpaceDeliveryOutcome> dispatch_space_post(
    AppState& state, std::string space_id, std::string post_id,
    std::vector<store::space::OutgoingSpaceEnvelope> envelopes,
    std::vector<crypto::group::SpaceWireEvent> file_chunks);

// A road confirmed the copy with this envelope id: it is settled. None when
// it was not kept (or the vault is out of reach).
std::optional<store::space::SettledSpaceCopy> settle_confirmed_copy(Guarded<store::ChatVault>& vault,
                                                                    std::string_view envelope_id,
                                                                    store::space::SpaceRoad road);

// A member's copy did not go (a relay refused it, or no road took it)
// while another of the member's copies was on its way, which may pass it:
// a copy carrying the user's post is sealed again under the current keys
// and kept last for the member, so it never reaches the member below the
// position its later copies moved the user's sender chain to.
void seal_again_if_overtaken(AppState& state, std::string_view envelope_id, std::string_view peer_id);

// What one pass over a workspace's kept copies did.
struct SpaceResendPass {
  bool sent_some = false;       // a road confirmed something (a hand-over to a live connection is not enough)
  bool left_behind = false;     // something is still kept (unsent, or waiting for the relay's answer)
  bool post_marks_changed = false;
};

// Sends what is kept for the workspace that its route can carry now, each
// member's copies in the order they were sealed, each as the bytes kept:
// a member whose copy did not go gets nothing more this pass, so nothing
// overtakes it, and no more than the member's window wait for an answer at
// once. A member whose queue at the relay is full is left for a sign of
// room. A copy another road carries already is left to it.
boost::asio::awaitable<SpaceResendPass> resend_kept_space_copies(AppState& state, std::string space_id);

// Members of `space` other than the user for whom `envelopes` hold nothing:
// the store had no pairwise session or bundle to reach them with.
std::size_t members_left_out(const store::space::SpaceSummary& space,
                             const std::vector<store::space::OutgoingSpaceEnvelope>& envelopes);

// `dispatch_space_envelopes` for a change of `space` (as it is after the
// change): members left out count in `total` as not delivered, so the
// answer says that the change did not reach them.
boost::asio::awaitable<SpaceDeliveryOutcome> dispatch_space_change(
    AppState& state, const store::space::SpaceSummary& space,
    std::vector<store::space::OutgoingSpaceEnvelope> envelopes);

// A workspace's route and the identity that signs for it, read in one hold
// of the vault lock. None when the lock is poisoned, the vault locked or the
// workspace unknown.
struct SpaceRouteSnapshot {
  crypto::IdentityKeyPair identity;
  EffectiveSpaceRoute route;
};
std::optional<SpaceRouteSnapshot> read_space_route(AppState& state, std::string_view space_id);

// Whether an envelope may be handed to a live relay connection. A
// connection about to be stopped (the transports restart right after)
// could drop what it was handed, so such a delivery goes by HTTP instead.
enum class LiveHandOver { Allowed, Skipped };

// `dispatch_space_envelopes` over a route read earlier: for changes after
// which the workspace's rows are gone (leaving it), whose notice must still
// travel its route. No route delivers nothing.
boost::asio::awaitable<SpaceDeliveryOutcome> deliver_space_envelopes(
    AppState& state, std::optional<SpaceRouteSnapshot> route, std::vector<store::space::OutgoingSpaceEnvelope> envelopes,
    LiveHandOver live);

}  // namespace quorvane::app
