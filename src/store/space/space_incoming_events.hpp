#pragma once
// Workspace events that arrived inside a direct message from `sender` (the
// peer the pairwise session authenticated), each applied after the
// workspace's own checks and reported as one outcome.
//
// An event that came before the commit it needs is kept (see
// space_held_events.hpp) and reported as a change of the workspace; one
// that finds no room is refused for good: a member's is reported (and
// counted for the person), a non-member's is refused as an error. Neither
// is ever left to come again. Applying a commit releases nothing by
// itself: the outcome says when kept events are due, and the caller
// releases them a bounded step at a time, so no single hold of the vault
// applies an unbounded backlog.

#include <cstddef>
#include <string_view>
#include <vector>

#include "crypto/group/wire_event.hpp"
#include "store/incoming_outcome.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store::space {

StoreResult<IncomingEnvelopeOutcome> process_incoming_space_event(ChatVault& vault, std::string_view sender,
                                                                  const crypto::group::SpaceWireEvent& event,
                                                                  std::string_view transport);

// What one step of a release applied.
struct ReleasedHeldEvents {
  std::vector<StoredSpaceMessage> messages;  // posts now stored, in the order applied
  bool more_due = false;                     // another step has work
};

// Judges and applies up to `max_events` of the workspace's kept events that
// are due, in epoch order, as one transaction. A kept event that is refused
// now is dropped like any refused event; a post whose channel has not come
// yet waits for the next commit. Needs the unlocked vault.
StoreResult<ReleasedHeldEvents> release_due_space_events(ChatVault& vault, std::string_view space_id,
                                                         std::size_t max_events);

}  // namespace quorvane::store::space
