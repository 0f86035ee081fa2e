#pragma once
// The road of workspace envelopes: each workspace routes by its own policy
// (its server, the profile's relay, the LAN), not by the profile's
// transport mode. Nothing here reports an error; failures show as fewer
// deliveries, fewer fetched bundles or the "local" label.

#include <cstddef>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.hpp"
#include "store/space/space_models.hpp"

namespace quorvane::app {

struct SpaceDeliveryOutcome {
  std::size_t delivered = 0;
  std::size_t total = 0;
  std::string transport;  // "lan", "relay", "hybrid" or "local"
};

// Fetches and stores the bundles of members with whom no pairwise channel
// exists yet, so the store can encrypt to them.
boost::asio::awaitable<void> hydrate_missing_member_bundles(AppState& state, std::string space_id);

// Delivers one envelope per member, one after the other.
boost::asio::awaitable<SpaceDeliveryOutcome> dispatch_space_envelopes(
    AppState& state, std::string space_id, std::vector<store::space::OutgoingSpaceEnvelope> envelopes);

}  // namespace quorvane::app
