/*
 * Passes a workspace event carried in a direct message straight to the workspace store and returns
 * that store's outcome or error unchanged, keeping no state here.
 */
#include "store/incoming_space_events.hpp"

#include "store/space/space_incoming_events.hpp"

namespace quorvane::store {

StoreResult<IncomingEnvelopeOutcome> route_incoming_space_event(ChatVault& vault, std::string_view sender_peer_id,
                                                                const crypto::CarriedSpaceEvent& event,
                                                                std::string_view transport) {
  return space::process_incoming_space_event(vault, sender_peer_id, event, transport);
}

}  // namespace quorvane::store
