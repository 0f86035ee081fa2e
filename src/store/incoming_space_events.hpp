#pragma once
// Where a workspace event that arrived inside a direct message goes: the
// workspace store, which applies it and reports one of the workspace
// outcomes. This is the one place that hands such events over.

#include <string_view>

#include "crypto/message_body.hpp"
#include "store/incoming_outcome.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store {

// Applies the sender's workspace event (see space/space_incoming_events.hpp).
StoreResult<IncomingEnvelopeOutcome> route_incoming_space_event(ChatVault& vault, std::string_view sender_peer_id,
                                                                const crypto::CarriedSpaceEvent& event,
                                                                std::string_view transport);

}  // namespace quorvane::store
