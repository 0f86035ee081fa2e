#pragma once
// Taking an invitation that was refused because its workspace was already
// held here: leave the held workspace, then join through that invitation.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/group/signed_commit.hpp"

#include "store/space/space_fanout.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store::space {

struct InvitationTaken {
  std::vector<OutgoingSpaceEnvelope> leave_notices;  // to the members of the workspace as it was held
  std::string summary;                               // the join's summary text
};

// One step that applies whole or not at all: the kept welcome from
// `inviter_peer_id` is checked again as a new welcome would be, after the
// leave. An invitation whose workspace has moved on since (its members
// showed a later epoch) is refused as out of date: joining at its epoch
// would leave the device behind for good. Needs the unlocked vault.
StoreResult<InvitationTaken> leave_for_refused_invitation(ChatVault& vault, std::string_view space_id,
                                                          std::string_view inviter_peer_id);

// The local user is removed from the workspace at `removal_epoch`: when a
// kept invitation is newer (a re-invitation that overtook the removal) from
// a member of `members` whose role here may invite, the workspace is
// joined again through it, keeping what waits for its epochs, and the
// join's summary is returned. None when there is no such invitation.
StoreResult<std::optional<std::string>> rejoin_through_newer_invitation(
    ChatVault& vault, std::string_view space_id, std::uint64_t removal_epoch,
    const std::vector<crypto::group::SpaceMemberRecord>& members);

}  // namespace quorvane::store::space
