#pragma once
// Where a workspace event that arrived inside a direct message goes: the
// workspace store, which applies it and reports one of the workspace
// outcomes. This is the one place that hands such events over.

#include <string_view>

#include "crypto/message_body.hpp"
#include "store/incoming_outcome.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store {

// The text of the refusal while no workspace store takes the events.
inline constexpr std::string_view kSpaceEventsUnavailable =
    "Workspace events cannot be received yet: this vault has no workspace store";

// Applies the sender's workspace event. Until the workspace store exists,
// every event is refused with `InvalidSpaceOperation` and nothing is written.
StoreResult<IncomingEnvelopeOutcome> route_incoming_space_event(ChatVault& vault, std::string_view sender_peer_id,
                                                                const crypto::CarriedSpaceEvent& event,
                                                                std::string_view transport);

}  // namespace quorvane::store
