#pragma once
// Workspace events leave the device as direct messages: one pairwise
// envelope per member, each a `space_event` body sealed over the ratchet
// session with that member (opened by X3DH from the stored bundle when none
// exists). Nothing is sent here; the caller delivers the envelopes.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/group/wire_event.hpp"
#include "store/space/space_models.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store::space {

// Whether the event, wrapped for a member, fits one envelope a relay takes:
// one that does not would be left out for every member.
bool fits_one_envelope(const crypto::group::SpaceWireEvent& event);

// Wraps the event for one peer and saves the advanced session, whether or
// not the contact is blocked; `MissingContactBundle` without a session and
// a bundle. Needs the unlocked vault.
StoreResult<OutgoingSpaceEnvelope> wrap_space_event_for_peer(ChatVault& vault, std::string_view peer_id,
                                                             const crypto::group::SpaceWireEvent& event);

// Wraps the events for one peer, in order; the session writes land
// together, or none when one wrap fails. Needs the unlocked vault.
StoreResult<std::vector<OutgoingSpaceEnvelope>> wrap_space_events_for_peer(
    ChatVault& vault, std::string_view peer_id, std::span<const crypto::group::SpaceWireEvent> events);

// Wraps the event for every member but the local user and `exclude`, in
// join order. Members that cannot be reached (no session or bundle, a
// failing wrap) are left out without error. The session writes
// land together: a failure of the member read leaves every session as it
// was. Needs the unlocked vault.
StoreResult<std::vector<OutgoingSpaceEnvelope>> fanout_space_event(ChatVault& vault, std::string_view space_id,
                                                                   const crypto::group::SpaceWireEvent& event,
                                                                   std::optional<std::string_view> exclude);

}  // namespace quorvane::store::space
