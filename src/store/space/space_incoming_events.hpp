#pragma once
// Workspace events that arrived inside a direct message from `sender` (the
// peer the pairwise session authenticated), each applied after the
// workspace's own checks and reported as one outcome.

#include <string_view>

#include "crypto/group/wire_event.hpp"
#include "store/incoming_outcome.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store::space {

StoreResult<IncomingEnvelopeOutcome> process_incoming_space_event(ChatVault& vault, std::string_view sender,
                                                                  const crypto::group::SpaceWireEvent& event,
                                                                  std::string_view transport);

}  // namespace quorvane::store::space
