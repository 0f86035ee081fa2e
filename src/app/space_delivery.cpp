#include "app/space_delivery.hpp"

namespace quorvane::app {

// Placeholders until the workspace roads are wired: nothing leaves the process.
boost::asio::awaitable<void> hydrate_missing_member_bundles(AppState&, std::string) { co_return; }

boost::asio::awaitable<SpaceDeliveryOutcome> dispatch_space_envelopes(
    AppState&, std::string, std::vector<store::space::OutgoingSpaceEnvelope> envelopes) {
  co_return SpaceDeliveryOutcome{.delivered = 0, .total = envelopes.size(), .transport = "local"};
}

}  // namespace quorvane::app
