#pragma once
// Two admins may change a workspace for the same epoch before either has
// seen the other's change. Every device settles such a race alike, whatever
// order the commits reach it in: the commit of lower rank opens the epoch.
// A removal ranks first (a removal is never lost, and no key goes to a
// member the winning state removed), then an invitation, a role change and
// a rotation; commits of one kind rank by the SHA-256 of their signed
// bytes, which hold the fresh epoch secret, so no author can foresee them.
// Removals rank by their bytes without the secret, the form the removed
// member receives (under the same id), so it settles their race alike.
//
// Races chain: a commit competes only with those made on the same state
// (see space_commit_parent.hpp), so each epoch's winner is the first-ranked
// of the commits made on the previous epoch's winner. A device that learns
// of a winner for an epoch it has moved past steps back that far, applies
// it, and takes up the commits that waited for its state; its user's own
// changes of the epochs it left are made again on top.
//
// For that each device keeps, per workspace, the member list an epoch left
// and the commit that opened each epoch, sealed under
// "space_opening:{space_id}:{epoch}" since it carries the epoch's secret.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/group/signed_commit.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store::space {

// The epoch the action opens; none for a change within an epoch.
std::optional<std::uint64_t> opened_epoch(const crypto::group::SpaceControlAction& action);

// The rank of a commit that opens an epoch: of two, the lower one wins.
StoreResult<std::string> epoch_commit_rank(const crypto::group::SignedSpaceCommit& commit);

// Keeps the member list as it stands now as the one of `epoch`, the epoch
// a change is about to leave.
StoreResult<void> keep_members_of_epoch(ChatVault& vault, std::string_view space_id, std::uint64_t epoch);

// Records that `commit` opened its epoch; `own` when the user made it.
// Needs the unlocked vault.
StoreResult<void> record_epoch_opening(ChatVault& vault, const crypto::group::SignedSpaceCommit& commit, bool own);

struct EpochOpening {
  std::string commit_id;
  std::string rank;
  bool own = false;
};

// How `epoch` was opened on this device; none when no commit of it was
// recorded (a workspace joined at it, or one older than the record).
StoreResult<std::optional<EpochOpening>> find_epoch_opening(ChatVault& vault, std::string_view space_id,
                                                            std::uint64_t epoch);

// The user's own commit that opened `epoch`. Needs the unlocked vault.
StoreResult<crypto::group::SignedSpaceCommit> own_epoch_commit(ChatVault& vault, std::string_view space_id,
                                                               std::uint64_t epoch);

// Steps back to the epoch before `epoch`, which a winning commit opens
// again, however far the device had moved on: the member list that epoch
// had, and it as the current one; the openings from `epoch` on are
// forgotten. The key state of `epoch` is replaced when the winner is
// applied, those of later epochs as the winning side opens them again.
StoreResult<void> return_to_epoch_before(ChatVault& vault, std::string_view space_id, std::uint64_t epoch);

// A winning commit came for `epoch`, which this device has moved further
// past than it ever steps back: it cannot meet the other members again, and
// says so (see `space_cannot_catch_up`) until a fresh invitation, or until
// a winner for that epoch or an earlier one takes it back there
// (`clear_space_diverged_through`).
StoreResult<void> mark_space_diverged(ChatVault& vault, std::string_view space_id, std::uint64_t epoch);
StoreResult<void> clear_space_diverged_through(ChatVault& vault, std::string_view space_id, std::uint64_t epoch);
StoreResult<bool> space_diverged(ChatVault& vault, std::string_view space_id);

// Drops what is kept to go to anyone who is no member now: a state that
// lost may have sealed a commit or posts for a member the winner removed.
StoreResult<void> drop_copies_for_non_members(ChatVault& vault, std::string_view space_id);

}  // namespace quorvane::store::space
