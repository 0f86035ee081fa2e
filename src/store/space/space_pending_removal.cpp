/*
 * Sets a workspace aside when a commit removes the local user and erases it after the settling
 * time. The state shared between the steps is spaces.removed_at_ms: holding a removal stamps it, a
 * positive stamp marks the removal as pending, and the erasing pass picks stamps that are old
 * enough.
 */
#include "store/space/space_pending_removal.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "store/space/space_epoch_openings.hpp"
#include "store/space/space_erasure.hpp"
#include "store/space/space_models.hpp"
#include "store/space/space_support.hpp"

namespace quorvane::store::space {

bool removal_may_still_lose(const std::vector<crypto::group::SpaceMemberRecord>& left, std::string_view remover,
                            std::string_view me) {
  return std::ranges::any_of(left, [&](const crypto::group::SpaceMemberRecord& member) {
    // With an owner as remover, the user as admin and one plain member this is false; make that
    // member an admin and it is true. An empty list gives false.
    return member.peer_id != remover && member.peer_id != me && is_admin_or_above(member.role);
  });
}

StoreResult<void> hold_removal_of_me(ChatVault& vault, const crypto::group::SignedSpaceCommit& commit,
                                     std::string_view me) {
  if (auto recorded = record_epoch_opening(vault, commit, /*own=*/false); !recorded) {
    return recorded;
  }
  if (auto left = sql::execute(vault.connection(), "DELETE FROM space_members WHERE space_id = ?1 AND peer_id = ?2",
                               commit.space_id, me);
      !left) {
    return left;
  }
  // A stamp above zero is what marks a held removal, so a clock at or below zero is stored as 1
  // and still counts.
  return sql::execute(vault.connection(), "UPDATE spaces SET removed_at_ms = ?2 WHERE space_id = ?1",
                      commit.space_id, std::max<std::int64_t>(vault.clock().now_ms(), 1));
}

StoreResult<std::optional<std::uint64_t>> pending_removal_epoch(ChatVault& vault, std::string_view space_id) {
  // A held space with current_epoch 7 gives 8; one that is not held matches no row and gives none.
  auto epoch = sql::query_optional(
      vault.connection(), "SELECT current_epoch + 1 FROM spaces WHERE space_id = ?1 AND removed_at_ms > 0",
      [](RowReader& row) { return as_unsigned(row.int64(0)); }, space_id);
  if (!epoch) {
    return std::unexpected(std::move(epoch.error()));
  }
  return *epoch;
}

StoreResult<void> erase_settled_removals(ChatVault& vault) {
  if (auto material = unlocked(vault); !material) {
    return std::unexpected(std::move(material.error()));
  }
  // Ids are gathered first so that erasing does not change the table while it is still being read.
  std::vector<std::string> settled;
  auto listed = for_each_row(
      vault, "SELECT space_id FROM spaces WHERE removed_at_ms > 0 AND removed_at_ms <= ?1",
      [&](RowReader& row) -> StoreResult<void> {
        settled.push_back(row.text(0));
        return {};
      },
      vault.clock().now_ms() - kRemovalSettleMs);
  if (!listed) {
    return listed;
  }
  for (const auto& space_id : settled) {
    // Each space is its own atomic step. A failure ends the loop, and the spaces not reached keep
    // their stamp, so the next call lists them again.
    if (auto erased = atomically(vault, "erase_settled_removal", [&] { return erase_space(vault, space_id); });
        !erased) {
      return erased;
    }
  }
  return {};
}

}  // namespace quorvane::store::space
