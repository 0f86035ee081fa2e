/*
 * Handles both ends of taking back an invitation that lost a race. The author signs the notices
 * while still holding the state the invitation opened; once the winning state is in place, the
 * notices are sealed for those invitees it does not list and kept in the outbox. On the invitee's
 * device the notice is matched, checked against the seat and the inviter's key, and then the
 * workspace is erased. Both ends rely on one mark: a removal whose next epoch equals its base
 * epoch.
 */
#include "store/space/space_withdrawn_invitations.hpp"

#include <utility>

#include <fmt/format.h>

#include "store/space/space_commits.hpp"
#include "store/space/space_epoch_openings.hpp"
#include "store/space/space_erasure.hpp"
#include "store/space/space_fanout.hpp"
#include "store/space/space_outbox.hpp"
#include "store/space/space_reading.hpp"
#include "store/space/space_support.hpp"

namespace quorvane::store::space {

using crypto::group::SpaceControlAction;

// Signs one notice per matching invitation and stops at the first signing error, returning none of
// them. The result is empty when no lost commit is an invitation that opened `held_epoch`.
StoreResult<std::vector<InvitationWithdrawal>> sign_invitation_withdrawals(
    ChatVault& vault, std::string_view space_id, const std::vector<crypto::group::SignedSpaceCommit>& lost,
    std::uint64_t held_epoch) {
  auto material = unlocked(vault);
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  std::vector<InvitationWithdrawal> withdrawals;
  for (const auto& commit : lost) {
    const auto* invitation = std::get_if<SpaceControlAction::AddMember>(&commit.action.value);
    // With `held_epoch` 5, an invitation whose next epoch is 5 is taken, while one leading to
    // epoch 4 or 6 is passed over, as the notice has to be signed on the state its invitee was
    // seated at.
    if (invitation == nullptr || invitation->next_epoch != held_epoch) {
      continue;
    }
    // The base epoch here and the next epoch below are both `held_epoch`, for example 5 and 5.
    // `take_back_withdrawn_seat` recognises a withdrawal by that equality, so the two must stay in
    // step.
    const ChangeFrame frame{.local_peer_id = (*material)->peer_id,
                            .base_epoch = held_epoch,
                            .now_ms = vault.clock().now_ms()};
    auto notice = sign_commit(vault, space_id, frame,
                              SpaceControlAction{SpaceControlAction::RemoveMember{
                                  .peer_id = invitation->member.peer_id,
                                  .next_epoch = held_epoch,
                                  .next_epoch_secret_b64 = crypto::group::SecretText()}});
    if (!notice) {
      return std::unexpected(std::move(notice.error()));
    }
    withdrawals.push_back(InvitationWithdrawal{invitation->member.peer_id, std::move(*notice)});
  }
  return withdrawals;
}

// Has to run after the winning state is stored, because the member list read here decides who
// still needs a notice. An invitee who cannot be reached is skipped without an error, whereas a
// failure to store a copy ends the call.
StoreResult<bool> keep_withdrawals_for_invitees_left_out(ChatVault& vault, std::string_view space_id,
                                                         const std::vector<InvitationWithdrawal>& withdrawals) {
  if (withdrawals.empty()) {
    return false;
  }
  auto members = list_space_member_records(vault, space_id);
  if (!members) {
    return std::unexpected(std::move(members.error()));
  }
  bool kept_any = false;
  for (const auto& withdrawal : withdrawals) {
    if (find_member(*members, withdrawal.invitee_peer_id) != nullptr) {
      continue;  // seated by the winner's state, or invited again on top of it
    }
    auto wrapped =
        wrap_space_event_for_peer(vault, withdrawal.invitee_peer_id, crypto::group::SpaceWireEvent{withdrawal.notice});
    if (!wrapped) {
      continue;  // no session and no bundle: the invitee cannot be reached
    }
    const std::vector<OutgoingSpaceEnvelope> copies{std::move(*wrapped)};
    if (auto kept = keep_space_copies(vault, space_id, SealedForMembers{.envelopes = copies}); !kept) {
      return std::unexpected(std::move(kept.error()));
    }
    kept_any = true;
  }
  return kept_any;
}

StoreResult<bool> owes_non_members(ChatVault& vault, std::string_view space_id) {
  // Looks for an outbox row whose peer has no member row in the same workspace. Membership in
  // another workspace does not count, and an empty outbox gives false.
  return sql::exists(vault.connection(),
                     "SELECT 1 FROM space_outbox o WHERE o.space_id = ?1 AND NOT EXISTS "
                     "(SELECT 1 FROM space_members m WHERE m.space_id = o.space_id AND m.peer_id = o.peer_id)",
                     space_id);
}

// The result is empty whenever the commit is not such a withdrawal or the seat is no longer fresh;
// a signature that fails to verify is an error instead. Nothing is changed before the final
// erasure.
StoreResult<std::optional<std::string>> take_back_withdrawn_seat(ChatVault& vault,
                                                                 const crypto::group::SignedSpaceCommit& commit) {
  auto material = unlocked(vault);
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  const std::string& me = (*material)->peer_id;
  const auto* removal = std::get_if<SpaceControlAction::RemoveMember>(&commit.action.value);
  // An ordinary removal, say from base epoch 5 to next epoch 6, leaves here; one with 5 and 5 goes
  // on.
  if (removal == nullptr || removal->peer_id != me || removal->next_epoch != commit.base_epoch) {
    return std::optional<std::string>{};
  }
  // Seated by this author, at the epoch the withdrawal was made on, and no
  // commit taken since.
  auto fresh_seat = sql::exists(
      vault.connection(),
      "SELECT 1 FROM spaces s JOIN space_members m ON m.space_id = s.space_id AND m.peer_id = ?3 "
      "WHERE s.space_id = ?1 AND s.welcomed_by = ?2 AND s.removed_at_ms = 0 AND s.current_epoch = ?4 "
      "AND m.joined_epoch = ?4 AND NOT EXISTS (SELECT 1 FROM space_epoch_openings o WHERE o.space_id = s.space_id)",
      commit.space_id, commit.actor_peer_id, me, as_db_int(commit.base_epoch));
  if (!fresh_seat) {
    return std::unexpected(std::move(fresh_seat.error()));
  }
  // For base epoch 5, both the workspace's current epoch and the member's joined epoch must be 5.
  // If the workspace has since moved to 6, the seat stays.
  if (!*fresh_seat) {
    return std::optional<std::string>{};
  }
  auto members = list_space_member_records(vault, commit.space_id);
  if (!members) {
    return std::unexpected(std::move(members.error()));
  }
  // The signing key comes from the member list this device already holds, not from the commit, so
  // an author who is not listed cannot be checked and the commit is left alone.
  const crypto::group::SpaceMemberRecord* inviter = find_member(*members, commit.actor_peer_id);
  if (inviter == nullptr) {
    return std::optional<std::string>{};
  }
  if (auto verified = commit.verify(inviter->ik_sign_pub); !verified) {
    return std::unexpected(StoreError(std::move(verified.error())));
  }
  // Comes after the signature check, since it removes the very rows the checks above depend on.
  if (auto erased = erase_space(vault, commit.space_id); !erased) {
    return std::unexpected(std::move(erased.error()));
  }
  // `inviter` points into `members`, which was read into memory before the erasure, so the name is
  // still available.
  return std::optional<std::string>(
      fmt::format("The invitation from {} no longer stands: a change made at the same moment went first",
                  inviter->display_name));
}

}  // namespace quorvane::store::space
