#pragma once
// Invitations to a workspace this device already holds. Nothing ties a
// workspace to a first inviter, so a device cannot tell a forged welcome
// from the genuine one; a second invitation is therefore refused but kept
// here (sealed, at most a few per workspace) so the user sees who sent it
// and can leave the held workspace for it. They go with the workspace.

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "crypto/group/signed_commit.hpp"
#include "store/space/space_models.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store::space {

inline constexpr std::size_t kMaxRefusedInvitationsPerSpace = 3;

// Keeps the verified welcome of `inviter` for the held workspace, replacing
// an earlier one from the same inviter. False, and nothing kept, when the
// workspace already keeps the most from other inviters.
StoreResult<bool> keep_refused_invitation(ChatVault& vault, const crypto::group::SpaceWelcomeBundle& welcome,
                                          const crypto::group::SpaceMemberRecord& inviter);

// The workspace's refused invitations, oldest first.
StoreResult<std::vector<RefusedSpaceInvitation>> list_refused_invitations(ChatVault& vault, std::string_view space_id);

// The kept welcome from `inviter_peer_id`; refused with "No refused
// invitation from this peer" when there is none.
StoreResult<crypto::group::SpaceWelcomeBundle> load_refused_invitation(ChatVault& vault, std::string_view space_id,
                                                                        std::string_view inviter_peer_id);

// The newest epoch the members of the kept invitation from
// `inviter_peer_id` showed since it was kept (0 when none).
StoreResult<std::uint64_t> refused_invitation_epoch_seen(ChatVault& vault, std::string_view space_id,
                                                         std::string_view inviter_peer_id);

// A commit of `sender` that the held workspace refuses may come from the
// workspace a kept invitation describes: when `sender` is listed there and
// `accepted` takes the commit from that member of that list (its key and
// role), the epoch the commit shows is recorded on that invitation. True
// when an invitation thus learned that its workspace moved past the
// welcome's epoch.
using KeptMemberCheck = std::function<bool(const crypto::group::SpaceMemberRecord& author,
                                           const std::vector<crypto::group::SpaceMemberRecord>& members)>;
StoreResult<bool> note_epoch_shown_to_kept_invitations(ChatVault& vault, std::string_view space_id,
                                                       std::string_view sender, std::uint64_t shown_epoch,
                                                       const KeptMemberCheck& accepted);

}  // namespace quorvane::store::space
