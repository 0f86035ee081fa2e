#pragma once
// What a device does again once a commit it had applied gave way to one
// for the same epoch that ranks before it (see space_epoch_openings.hpp):
// the user's own change is made again on top of the winner, and the user's
// posts sealed under the losing epoch's keys are sealed again under the
// current ones, so the members who never held those keys read them. What
// both seal is kept for the members like any change of the user's (see
// space_outbox.hpp).

#include <cstdint>
#include <string_view>

#include "crypto/group/signed_commit.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store::space {

enum class LostChange {
  MadeAgain,        // and what it sealed is kept for the members
  NoLongerApplies,  // the member is gone or already there, or the user's role no longer allows it
  NotAChange,       // a change within an epoch: it never loses
};

// Makes the change of `lost` (the user's own commit) again from the current
// epoch and keeps what it seals, unless it no longer applies.
StoreResult<LostChange> make_lost_change_again(ChatVault& vault, const crypto::group::SignedSpaceCommit& lost);

// Seals the user's live posts of `epoch` again under the current epoch,
// each under its own id, and keeps the copies, a file's chunks after each
// member's copy as when it was posted. Whether anything was kept.
StoreResult<bool> reseal_own_posts_of_epoch(ChatVault& vault, std::string_view space_id, std::uint64_t epoch);

}  // namespace quorvane::store::space
