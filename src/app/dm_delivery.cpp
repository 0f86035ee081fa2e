#include "app/dm_delivery.hpp"

namespace quorvane::app {

// Placeholder until the roads are wired: nothing leaves the process.
boost::asio::awaitable<DmDeliveryOutcome> dispatch_dm_envelope(AppState&, std::string, crypto::WireEnvelope) {
  co_return DmDeliveryOutcome{.delivered = false, .transport = "local"};
}

}  // namespace quorvane::app
