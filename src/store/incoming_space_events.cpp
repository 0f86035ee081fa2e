#include "store/incoming_space_events.hpp"

#include <string>

namespace quorvane::store {

StoreResult<IncomingEnvelopeOutcome> route_incoming_space_event(ChatVault& /*vault*/,
                                                                std::string_view /*sender_peer_id*/,
                                                                const crypto::CarriedSpaceEvent& /*event*/,
                                                                std::string_view /*transport*/) {
  return std::unexpected(StoreError(StoreError::InvalidSpaceOperation{std::string(kSpaceEventsUnavailable)}));
}

}  // namespace quorvane::store
