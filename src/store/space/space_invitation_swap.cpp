/*
 * Swaps a held workspace for a kept invitation to it, either because the user asks or because a
 * removal was overtaken by a newer invitation. Both paths load and judge the kept welcome by its
 * epoch before the held workspace goes, then hand it to apply_incoming_welcome. The first path
 * announces a departure and runs in one atomic block. The second erases without an announcement
 * and carries held events across in memory; it opens no atomic block itself, so its erase, join
 * and restore are one step only inside a caller's.
 */
#include "store/space/space_invitation_swap.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "store/space/space_erasure.hpp"
#include "store/space/space_held_events.hpp"
#include "store/space/space_incoming_commits.hpp"
#include "store/space/space_lifecycle.hpp"
#include "store/space/space_membership.hpp"
#include "store/space/space_reading.hpp"
#include "store/space/space_refused_invitations.hpp"
#include "store/space/space_support.hpp"

namespace quorvane::store::space {

using crypto::group::SpaceMemberRecord;

StoreResult<InvitationTaken> leave_for_refused_invitation(ChatVault& vault, std::string_view space_id,
                                                          std::string_view inviter_peer_id) {
  return atomically(vault, "leave_for_refused_invitation", [&]() -> StoreResult<InvitationTaken> {
    // Read before the leave: the kept invitations go with the workspace.
    auto welcome = load_refused_invitation(vault, space_id, inviter_peer_id);
    if (!welcome) {
      return std::unexpected(std::move(welcome.error()));
    }
    auto seen = refused_invitation_epoch_seen(vault, space_id, inviter_peer_id);
    if (!seen) {
      return std::unexpected(std::move(seen.error()));
    }
    // The comparison is strict: with epoch 7 seen, a welcome for epoch 5 is refused, while one for
    // epoch 7 still goes through.
    if (*seen > welcome->metadata.epoch) {
      // The name comes from the welcome's own member list; the bare peer id stands in when the
      // inviter is not listed there.
      const SpaceMemberRecord* inviter = find_member(welcome->members, inviter_peer_id);
      const std::string name = inviter != nullptr ? inviter->display_name : std::string(inviter_peer_id);
      return std::unexpected(invalid_operation(fmt::format(
          "This invitation is out of date: the workspace has moved on since {0} sent it. Ask {0} for a fresh "
          "invitation",
          name)));
    }
    // The leave has to precede the join, and an error from either returns out of the atomic block,
    // so a failed join also undoes the leave.
    auto notices = leave_or_delete_space(vault, space_id);
    if (!notices) {
      return std::unexpected(std::move(notices.error()));
    }
    auto joined = apply_incoming_welcome(vault, inviter_peer_id, *welcome);
    if (!joined) {
      return std::unexpected(std::move(joined.error()));
    }
    return InvitationTaken{std::move(*notices), std::move(joined->summary)};
  });
}

StoreResult<std::optional<std::string>> rejoin_through_newer_invitation(
    ChatVault& vault, std::string_view space_id, std::uint64_t removal_epoch,
    const std::vector<crypto::group::SpaceMemberRecord>& members) {
  // Needed for the local peer id below, and taken first so that a locked vault fails before
  // anything is erased.
  auto material = unlocked(vault);
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  auto kept = list_refused_invitations(vault, space_id);
  if (!kept) {
    return std::unexpected(std::move(kept.error()));
  }
  std::optional<crypto::group::SpaceWelcomeBundle> newest;
  for (const RefusedSpaceInvitation& invitation : *kept) {
    auto welcome = load_refused_invitation(vault, space_id, invitation.inviter_peer_id);
    if (!welcome) {
      continue;  // one that no longer opens is no invitation
    }
    // The inviter must be the member known here, with the key known here,
    // and allowed by its role here to admit the local user as listed.
    const SpaceMemberRecord* inviter = find_member(members, invitation.inviter_peer_id);
    const SpaceMemberRecord* listed_inviter = find_member(welcome->members, invitation.inviter_peer_id);
    const SpaceMemberRecord* me = find_member(welcome->members, (*material)->peer_id);
    const std::uint64_t epoch = welcome->metadata.epoch;
    // The order of the last two tests matters: the unsigned subtraction cannot wrap once epochs up
    // to the removal are ruled out. For a removal at 8, a welcome for 8 is skipped and one for 9
    // has a lead of 1.
    if (inviter == nullptr || listed_inviter == nullptr || me == nullptr ||
        inviter->ik_sign_pub != listed_inviter->ik_sign_pub || !may_invite(inviter->role, me->role) ||
        epoch <= removal_epoch || epoch - removal_epoch > kMaxEpochLead) {
      continue;
    }
    // The highest epoch wins; on a tie the one listed first stays.
    if (!newest || epoch > newest->metadata.epoch) {
      newest = std::move(*welcome);
    }
  }
  // Nothing has been written yet, so the workspace is left as it was.
  if (!newest) {
    return std::optional<std::string>{};
  }
  // Read into memory before the erase, and put back only once the join has made the workspace
  // again.
  auto waiting = read_held_events(vault, space_id);
  if (!waiting) {
    return std::unexpected(std::move(waiting.error()));
  }
  if (auto erased = erase_space(vault, space_id); !erased) {
    return std::unexpected(std::move(erased.error()));
  }
  auto joined = apply_incoming_welcome(vault, newest->inviter_peer_id, *newest);
  if (!joined) {
    return std::unexpected(std::move(joined.error()));
  }
  if (auto restored = restore_held_events(vault, space_id, *waiting); !restored) {
    return std::unexpected(std::move(restored.error()));
  }
  return std::optional<std::string>(std::move(joined->summary));
}

}  // namespace quorvane::store::space
