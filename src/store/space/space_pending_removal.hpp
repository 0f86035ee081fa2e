#pragma once
// A removal of the user can still lose while another owner or admin of the
// state it was made on may have removed someone else at the same moment
// (removals rank first, so only another removal beats one; see
// space_epoch_openings.hpp). Until that settles the device lets the
// workspace go from the user's view but keeps it: the user's own row leaves
// the member list, so nothing can be posted or changed, and reads no longer
// show it. A removal that ranks first ends it after `kRemovalSettleMs`; one
// that loses brings the workspace back at the winner's state; a fresh
// invitation replaces it at once. With nobody else who may remove, the
// workspace goes at once, as it always did.

#include <cstdint>
#include <string_view>
#include <vector>

#include "crypto/group/signed_commit.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store::space {

// How long a removal of the user waits for a removal made at the same
// moment before the workspace goes for good.
inline constexpr std::int64_t kRemovalSettleMs = 24LL * 60 * 60 * 1000;

// Whether a removal of `me` by `remover` may still lose: someone else in
// `left` (the members of the epoch it leaves) may remove members too.
bool removal_may_still_lose(const std::vector<crypto::group::SpaceMemberRecord>& left, std::string_view remover,
                            std::string_view me);

// Keeps the workspace aside after the removal `commit` of the user, which
// opens the epoch after the current one. The caller kept the current
// member list as that epoch's. Needs the unlocked vault.
StoreResult<void> hold_removal_of_me(ChatVault& vault, const crypto::group::SignedSpaceCommit& commit,
                                     std::string_view me);

// The epoch a removal of the user kept aside would open; none without one.
StoreResult<std::optional<std::uint64_t>> pending_removal_epoch(ChatVault& vault, std::string_view space_id);

// Erases every workspace whose removal of the user waited its time out.
StoreResult<void> erase_settled_removals(ChatVault& vault);

}  // namespace quorvane::store::space
