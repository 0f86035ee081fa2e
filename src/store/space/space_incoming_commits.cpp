#include "store/space/space_incoming_commits.hpp"

#include <utility>

#include <fmt/format.h>

#include "crypto/group/epoch_state.hpp"
#include "store/space/space_departures.hpp"
#include "store/space/space_epoch_openings.hpp"
#include "store/space/space_epochs.hpp"
#include "store/space/space_erasure.hpp"
#include "store/space/space_held_events.hpp"
#include "store/space/space_invitation_swap.hpp"
#include "store/space/space_lost_changes.hpp"
#include "store/space/space_membership.hpp"
#include "store/space/space_pending_removal.hpp"
#include "store/space/space_post_ids.hpp"
#include "store/space/space_reading.hpp"
#include "store/space/space_refused_invitations.hpp"
#include "store/space/space_support.hpp"
#include "store/space/space_withdrawn_invitations.hpp"

namespace quorvane::store::space {
namespace {

using crypto::group::SpaceControlAction;
using crypto::group::SpaceMemberRecord;
using Members = std::vector<SpaceMemberRecord>;

StoreError peer_mismatch() { return StoreError(crypto::CryptoError(crypto::CryptoError::PeerIdMismatch{})); }

// A commit that moves the epoch must open the one right after the current
// one; one that came early was kept aside before it got here.
StoreResult<void> check_next_epoch(ChatVault& vault, std::string_view space_id, std::uint64_t next_epoch) {
  auto current = get_space_epoch_num(vault, space_id);
  if (!current) {
    return std::unexpected(std::move(current.error()));
  }
  if (*current != std::numeric_limits<std::uint64_t>::max() && next_epoch == *current + 1) {
    return {};
  }
  return std::unexpected(
      invalid_operation(fmt::format("Commit for epoch {} does not follow the current epoch {}", next_epoch, *current)));
}

// Derives and stores the epoch the commit opens over `members`, and makes it current.
StoreResult<void> enter_epoch(ChatVault& vault, std::string_view space_id, std::uint64_t next_epoch,
                              const crypto::group::SecretText& secret_b64, const Members& members) {
  auto secret = crypto::group::decode_secret_32(secret_b64.view());
  if (!secret) {
    return std::unexpected(StoreError(std::move(secret.error())));
  }
  auto state = crypto::group::GroupEpochState::from_epoch_secret(std::string(space_id), next_epoch, *secret, members);
  if (!state) {
    return std::unexpected(StoreError(std::move(state.error())));
  }
  if (auto saved = save_space_epoch(vault, *state); !saved) {
    return saved;
  }
  return update_space_epoch_header(vault, space_id, next_epoch, short_confirmation_tag(*state));
}

StoreResult<void> enter_epoch_after_change(ChatVault& vault, std::string_view space_id, std::uint64_t next_epoch,
                                           const crypto::group::SecretText& secret_b64) {
  auto members = list_space_member_records(vault, space_id);
  if (!members) {
    return std::unexpected(std::move(members.error()));
  }
  return enter_epoch(vault, space_id, next_epoch, secret_b64, *members);
}

// The permission rules of each action, by the author's stored role.
class CommitAuthorizer {
 public:
  CommitAuthorizer(const SpaceMemberRecord& author, const Members& members) : author_(author), members_(members) {}

  StoreResult<void> operator()(const SpaceControlAction::CreateChannel&) const {
    return moderators("Actor cannot create channels");
  }
  StoreResult<void> operator()(const SpaceControlAction::UpdateChannel&) const {
    return moderators("Actor cannot update channels");
  }
  StoreResult<void> operator()(const SpaceControlAction::DeleteChannel&) const {
    return moderators("Actor cannot delete channels");
  }
  StoreResult<void> operator()(const SpaceControlAction::PinMessage&) const {
    return moderators("Actor cannot pin messages");
  }
  StoreResult<void> operator()(const SpaceControlAction::SetChannelTimer&) const {
    return moderators("Actor cannot set channel timer");
  }
  StoreResult<void> operator()(const SpaceControlAction::UpdateSettings&) const {
    return admins("Actor cannot update settings");
  }
  StoreResult<void> operator()(const SpaceControlAction::RotateEpoch&) const {
    return admins("Actor cannot rotate epoch");
  }
  StoreResult<void> operator()(const SpaceControlAction::AddMember& action) const {
    return allowed(may_invite(author_.role, action.member.role), "Actor cannot invite this role");
  }
  StoreResult<void> operator()(const SpaceControlAction::RemoveMember& action) const {
    // A peer without a row left on this device first: only who may remove at all may send it.
    const SpaceMemberRecord* target = find_member(members_, action.peer_id);
    return target == nullptr ? admins("Actor cannot remove this member")
                             : allowed(may_remove(author_.role, target->role), "Actor cannot remove this member");
  }
  StoreResult<void> operator()(const SpaceControlAction::SetMemberRole& action) const {
    const SpaceMemberRecord* target = find_member(members_, action.peer_id);
    if (target == nullptr) {
      return std::unexpected(StoreError(StoreError::ContactNotFound{action.peer_id}));
    }
    return allowed(may_change_role(author_.role, target->role, action.role), "Actor cannot change this role");
  }
  StoreResult<void> operator()(const SpaceControlAction::LeaveSpace& action) const {
    return allowed(action.peer_id == author_.peer_id, "Only a peer can leave as themselves");
  }

 private:
  static StoreResult<void> allowed(bool allowed, std::string_view refusal) {
    if (!allowed) {
      return std::unexpected(permission_denied(std::string(refusal)));
    }
    return {};
  }
  StoreResult<void> moderators(std::string_view refusal) const {
    return allowed(is_moderator_or_above(author_.role), refusal);
  }
  StoreResult<void> admins(std::string_view refusal) const { return allowed(is_admin_or_above(author_.role), refusal); }

  const SpaceMemberRecord& author_;
  const Members& members_;
};

// Applies one action of an authenticated author whose role allows it;
// returns the summary text.
class CommitApplier {
 public:
  CommitApplier(ChatVault& vault, const crypto::group::SignedSpaceCommit& commit, const SpaceMemberRecord& author,
                const Members& members, const std::string& local_peer_id)
      : vault_(vault), commit_(commit), space_id_(commit.space_id), author_(author), members_(members),
        me_(local_peer_id) {}

  StoreResult<std::string> operator()(const SpaceControlAction::CreateChannel& action) {
    if (auto stored = upsert_incoming_channel(vault_, space_id_, action.channel); !stored) {
      return std::unexpected(std::move(stored.error()));
    }
    return fmt::format("Channel #{} created", action.channel.name);
  }

  StoreResult<std::string> operator()(const SpaceControlAction::UpdateChannel& action) {
    auto updated = sql::execute(vault_.connection(),
                                "UPDATE space_channels SET name = ?3, topic = ?4, write_policy = ?5 "
                                "WHERE space_id = ?1 AND channel_id = ?2",
                                space_id_, action.channel_id, action.name, action.topic,
                                crypto::group::name_of(action.write_policy));
    if (!updated) {
      return std::unexpected(std::move(updated.error()));
    }
    return fmt::format("Channel #{} updated", action.name);
  }

  StoreResult<std::string> operator()(const SpaceControlAction::DeleteChannel& action) {
    if (auto erased = erase_space_channel(vault_, space_id_, action.channel_id); !erased) {
      return std::unexpected(std::move(erased.error()));
    }
    return std::string("Channel removed");
  }

  StoreResult<std::string> operator()(const SpaceControlAction::AddMember& action) {
    if (!member_bound_to_keys(action.member)) {
      return std::unexpected(peer_mismatch());
    }
    // An existing member's row and role are never overwritten by an invitation.
    if (find_member(members_, action.member.peer_id) != nullptr) {
      return std::unexpected(invalid_operation("Peer is already a member of this workspace"));
    }
    if (auto follows = leave_for(action.next_epoch); !follows) {
      return std::unexpected(std::move(follows.error()));
    }
    if (auto added = upsert_space_member_row(vault_, space_id_, action.member); !added) {
      return std::unexpected(std::move(added.error()));
    }
    if (auto entered = enter_epoch_after_change(vault_, space_id_, action.next_epoch, action.next_epoch_secret_b64);
        !entered) {
      return std::unexpected(std::move(entered.error()));
    }
    if (auto recorded = record_epoch_opening(vault_, commit_, /*own=*/false); !recorded) {
      return std::unexpected(std::move(recorded.error()));
    }
    return fmt::format("{} joined (Epoch #{})", action.member.display_name, action.next_epoch);
  }

  StoreResult<std::string> operator()(const SpaceControlAction::RemoveMember& action) {
    const SpaceMemberRecord* target = find_member(members_, action.peer_id);
    if (target == nullptr) {
      return remove_departed(action);
    }
    if (action.peer_id == me_) {
      return remove_me(action);
    }
    if (auto follows = leave_for(action.next_epoch); !follows) {
      return std::unexpected(std::move(follows.error()));
    }
    if (auto removed = remove_departed_member(vault_, space_id_, action.peer_id, action.next_epoch - 1); !removed) {
      return std::unexpected(std::move(removed.error()));
    }
    if (auto dropped = drop_held_events_of(vault_, space_id_, action.peer_id, action.next_epoch); !dropped) {
      return std::unexpected(std::move(dropped.error()));
    }
    if (auto entered = enter_epoch_after_change(vault_, space_id_, action.next_epoch, action.next_epoch_secret_b64);
        !entered) {
      return std::unexpected(std::move(entered.error()));
    }
    if (auto recorded = record_epoch_opening(vault_, commit_, /*own=*/false); !recorded) {
      return std::unexpected(std::move(recorded.error()));
    }
    return fmt::format("Member removed & key rotated to Epoch #{}", action.next_epoch);
  }

  StoreResult<std::string> operator()(const SpaceControlAction::SetMemberRole& action) {
    if (auto follows = leave_for(action.next_epoch); !follows) {
      return std::unexpected(std::move(follows.error()));
    }
    if (auto updated = sql::execute(vault_.connection(),
                                    "UPDATE space_members SET role = ?3 WHERE space_id = ?1 AND peer_id = ?2",
                                    space_id_, action.peer_id, crypto::group::name_of(action.role));
        !updated) {
      return std::unexpected(std::move(updated.error()));
    }
    if (auto entered = enter_epoch_after_change(vault_, space_id_, action.next_epoch, action.next_epoch_secret_b64);
        !entered) {
      return std::unexpected(std::move(entered.error()));
    }
    if (auto recorded = record_epoch_opening(vault_, commit_, /*own=*/false); !recorded) {
      return std::unexpected(std::move(recorded.error()));
    }
    return fmt::format("Updated role to {} (Epoch #{})", crypto::group::name_of(action.role), action.next_epoch);
  }

  StoreResult<std::string> operator()(const SpaceControlAction::RotateEpoch& action) {
    if (auto follows = leave_for(action.next_epoch); !follows) {
      return std::unexpected(std::move(follows.error()));
    }
    if (auto entered = enter_epoch(vault_, space_id_, action.next_epoch, action.next_epoch_secret_b64, members_);
        !entered) {
      return std::unexpected(std::move(entered.error()));
    }
    if (auto recorded = record_epoch_opening(vault_, commit_, /*own=*/false); !recorded) {
      return std::unexpected(std::move(recorded.error()));
    }
    return fmt::format("Rotated to Epoch #{} ({})", action.next_epoch, action.reason);
  }

  StoreResult<std::string> operator()(const SpaceControlAction::UpdateSettings& action) {
    // The relay token stays bound to the URL it was given for (see space_routing.hpp).
    auto updated = sql::execute(vault_.connection(),
                                "UPDATE spaces SET name = ?2, description = ?3, transport_policy = ?4, relay_url = ?5, "
                                "allow_lan_hybrid = ?6 WHERE space_id = ?1",
                                space_id_, action.name, action.description,
                                crypto::group::name_of(action.transport_policy), action.relay_url,
                                std::int64_t{action.allow_lan_hybrid ? 1 : 0});
    if (!updated) {
      return std::unexpected(std::move(updated.error()));
    }
    return fmt::format("Workspace settings updated ({})", action.name);
  }

  StoreResult<std::string> operator()(const SpaceControlAction::PinMessage& action) {
    auto reached = referenced_row_id(vault_, action.msg_id, space_id_, action.channel_id, author_.peer_id);
    if (!reached) {
      return std::unexpected(std::move(reached.error()));
    }
    if (*reached) {
      if (auto updated = sql::execute(vault_.connection(),
                                      "UPDATE space_messages SET is_pinned = ?2 WHERE id = ?1 AND is_deleted = 0",
                                      **reached, std::int64_t{action.pinned ? 1 : 0});
          !updated) {
        return std::unexpected(std::move(updated.error()));
      }
    }
    return std::string(action.pinned ? "Message pinned" : "Message unpinned");
  }

  StoreResult<std::string> operator()(const SpaceControlAction::SetChannelTimer& action) {
    auto updated = sql::execute(vault_.connection(),
                                "UPDATE space_channels SET disappearing_ttl_secs = ?3 "
                                "WHERE space_id = ?1 AND channel_id = ?2",
                                space_id_, action.channel_id, as_db_int(action.ttl_secs));
    if (!updated) {
      return std::unexpected(std::move(updated.error()));
    }
    return fmt::format("Channel disappearing timer updated ({}s)", action.ttl_secs);
  }

  StoreResult<std::string> operator()(const SpaceControlAction::LeaveSpace&) {
    auto current = get_space_epoch_num(vault_, space_id_);
    if (!current) {
      return std::unexpected(std::move(current.error()));
    }
    if (auto removed = remove_departed_member(vault_, space_id_, author_.peer_id, *current); !removed) {
      return std::unexpected(std::move(removed.error()));
    }
    if (auto dropped = drop_held_events_of(vault_, space_id_, author_.peer_id, *current); !dropped) {
      return std::unexpected(std::move(dropped.error()));
    }
    return fmt::format("{} left the workspace", author_.display_name);
  }

 private:
  // The commit must open the epoch after the current one, whose member
  // list is kept before the change touches it.
  StoreResult<void> leave_for(std::uint64_t next_epoch) {
    if (auto follows = check_next_epoch(vault_, space_id_, next_epoch); !follows) {
      return follows;
    }
    return keep_members_of_epoch(vault_, space_id_, next_epoch - 1);
  }

  // The workspace leaves this device, unless a kept invitation is newer
  // than the removal: the re-invitation then stands.
  StoreResult<std::string> remove_me(const SpaceControlAction::RemoveMember& action) {
    // A removal made before the epoch this device was seated at (its
    // re-invitation came first) concerns a seat no longer held.
    if (const SpaceMemberRecord* seat = find_member(members_, me_);
        seat != nullptr && seat->joined_epoch > action.next_epoch) {
      return fmt::format("A removal for Epoch #{} came after this device was invited again", action.next_epoch);
    }
    auto rejoined = rejoin_through_newer_invitation(vault_, space_id_, action.next_epoch, members_);
    if (!rejoined) {
      return std::unexpected(std::move(rejoined.error()));
    }
    if (*rejoined) {
      return std::move(**rejoined);
    }
    auto kept = keep_aside_while_removal_may_lose(action);
    if (!kept) {
      return std::unexpected(std::move(kept.error()));
    }
    if (!*kept) {
      if (auto erased = erase_space(vault_, space_id_); !erased) {
        return std::unexpected(std::move(erased.error()));
      }
    }
    return std::string("Removed from workspace");
  }

  // A removal made on the state held here that another removal made at the
  // same moment may still beat: the workspace is kept aside until it settles.
  StoreResult<bool> keep_aside_while_removal_may_lose(const SpaceControlAction::RemoveMember& action) {
    auto current = get_space_epoch_num(vault_, space_id_);
    if (!current) {
      return std::unexpected(std::move(current.error()));
    }
    if (action.next_epoch != *current + 1) {
      return false;
    }
    // What the user still owes someone outside (an invitee told its seat
    // is gone) leaves before the workspace does.
    auto owes = owes_non_members(vault_, space_id_);
    if (!owes) {
      return std::unexpected(std::move(owes.error()));
    }
    if (!*owes && !removal_may_still_lose(members_, author_.peer_id, me_)) {
      return false;
    }
    if (auto kept = keep_members_of_epoch(vault_, space_id_, *current); !kept) {
      return std::unexpected(std::move(kept.error()));
    }
    if (auto held = hold_removal_of_me(vault_, commit_, me_); !held) {
      return std::unexpected(std::move(held.error()));
    }
    return true;
  }

  // The removal of a peer who has no row here: one whose leave reached this
  // device and not the remover's. It is the same change, so the devices meet
  // at its epoch.
  StoreResult<std::string> remove_departed(const SpaceControlAction::RemoveMember& action) {
    if (auto follows = leave_for(action.next_epoch); !follows) {
      return std::unexpected(std::move(follows.error()));
    }
    if (auto entered = enter_epoch(vault_, space_id_, action.next_epoch, action.next_epoch_secret_b64, members_);
        !entered) {
      return std::unexpected(std::move(entered.error()));
    }
    if (auto recorded = record_epoch_opening(vault_, commit_, /*own=*/false); !recorded) {
      return std::unexpected(std::move(recorded.error()));
    }
    return fmt::format("Member removed & key rotated to Epoch #{}", action.next_epoch);
  }

  ChatVault& vault_;
  const crypto::group::SignedSpaceCommit& commit_;
  const std::string& space_id_;
  const SpaceMemberRecord& author_;
  const Members& members_;
  const std::string& me_;
};

// Every member filed under the peer id its keys give, and an inviter whose
// own role in the list may admit the invitee's.
StoreResult<void> check_welcome_members(const crypto::group::SpaceWelcomeBundle& welcome,
                                        const SpaceMemberRecord& inviter, const SpaceMemberRecord& invitee) {
  for (const auto& member : welcome.members) {
    if (!member_bound_to_keys(member)) {
      return std::unexpected(peer_mismatch());
    }
  }
  if (!may_invite(inviter.role, invitee.role)) {
    return std::unexpected(permission_denied("Actor cannot invite this role"));
  }
  return {};
}

StoreResult<incoming::SpaceChanged> refuse_for_held_workspace(ChatVault& vault,
                                                              const crypto::group::SpaceWelcomeBundle& welcome,
                                                              const SpaceMemberRecord& inviter) {
  auto kept = keep_refused_invitation(vault, welcome, inviter);
  if (!kept) {
    return std::unexpected(std::move(kept.error()));
  }
  if (!*kept) {
    return std::unexpected(invalid_operation("Workspace is already held on this device"));
  }
  return incoming::SpaceChanged{
      welcome.metadata.space_id,
      fmt::format("Another invitation to this workspace, from {}, was refused", inviter.display_name)};
}


enum class RaceVerdict { NoRace, AlreadyApplied, GivesWay, Wins, Diverged };

// What an incoming commit meets when this device already opened the epoch
// it opens. `left_epoch`: the epoch the device stood at, which it leaves to
// step back; `own_lost`: the user's own commits of the epochs stepped over,
// in order.
struct EpochRace {
  RaceVerdict verdict = RaceVerdict::NoRace;
  std::uint64_t epoch = 0;
  std::uint64_t left_epoch = 0;
  std::vector<crypto::group::SignedSpaceCommit> own_lost{};
  bool removal_of_me_undone = false;  // a removal of the user kept aside goes with the state stepped back from
};

std::string diverged_summary(std::uint64_t epoch) {
  return fmt::format(
      "A change for Epoch #{} that goes first came after this device moved on: it cannot catch up with the others",
      epoch);
}

StoreResult<void> authorize_commit_among(const crypto::group::SignedSpaceCommit& commit, const Members& members);

bool removes_me(const crypto::group::SignedSpaceCommit& commit, std::string_view me) {
  const auto* removal = std::get_if<SpaceControlAction::RemoveMember>(&commit.action.value);
  return removal != nullptr && removal->peer_id == me;
}

// The user's own commits that opened the epochs from `from` to `to`, in order.
StoreResult<std::vector<crypto::group::SignedSpaceCommit>> own_commits_of_epochs(ChatVault& vault,
                                                                                 std::string_view space_id,
                                                                                 std::uint64_t from, std::uint64_t to) {
  std::vector<crypto::group::SignedSpaceCommit> own;
  for (std::uint64_t epoch = from; epoch <= to; ++epoch) {
    auto opening = find_epoch_opening(vault, space_id, epoch);
    if (!opening) {
      return std::unexpected(std::move(opening.error()));
    }
    if (!*opening || !(*opening)->own) {
      continue;
    }
    auto commit = own_epoch_commit(vault, space_id, epoch);
    if (!commit) {
      return std::unexpected(std::move(commit.error()));
    }
    own.push_back(std::move(*commit));
  }
  return own;
}

// Judges a commit for an epoch this device opened already (it was made on
// the state this device holds before that epoch; see space_commit_parent.hpp):
// it must hold where it was made (its author a member of the epoch it
// leaves, signed, allowed), and then the rank decides. A winner for an
// epoch the device has moved past takes it back that far, within the reach
// it ever steps back. A removal of the user is judged alike, against the
// state its author acted on.
StoreResult<EpochRace> judge_epoch_race(ChatVault& vault, const crypto::group::SignedSpaceCommit& commit) {
  const std::optional<std::uint64_t> opens = opened_epoch(commit.action);
  if (!opens || *opens == 0) {
    return EpochRace{};
  }
  auto current = get_space_epoch_num(vault, commit.space_id);
  if (!current) {
    return std::unexpected(std::move(current.error()));
  }
  // A removal of the user kept aside holds the epoch it opens, as if applied.
  auto removal = pending_removal_epoch(vault, commit.space_id);
  if (!removal) {
    return std::unexpected(std::move(removal.error()));
  }
  const std::uint64_t held = std::max(*current, removal->value_or(0));
  if (*opens > held) {
    return EpochRace{};
  }
  auto opening = find_epoch_opening(vault, commit.space_id, *opens);
  if (!opening) {
    return std::unexpected(std::move(opening.error()));
  }
  if (!*opening) {
    return EpochRace{};  // not known how it opened here: judged as any other
  }
  auto left = list_space_member_records_at(vault, commit.space_id, *opens - 1);
  if (!left) {
    return std::unexpected(std::move(left.error()));
  }
  if (auto holds = authorize_commit_among(commit, *left); !holds) {
    return std::unexpected(std::move(holds.error()));
  }
  EpochRace race{.verdict = RaceVerdict::GivesWay, .epoch = *opens, .left_epoch = *current};
  if ((*opening)->commit_id == commit.commit_id) {
    race.verdict = RaceVerdict::AlreadyApplied;
    return race;
  }
  auto rank = epoch_commit_rank(commit);
  if (!rank) {
    return std::unexpected(std::move(rank.error()));
  }
  if (*rank >= (*opening)->rank) {
    return race;
  }
  if (held - *opens >= kMaxEpochLead) {
    race.verdict = RaceVerdict::Diverged;
    return race;
  }
  race.verdict = RaceVerdict::Wins;
  race.removal_of_me_undone = removal->has_value();
  auto own = own_commits_of_epochs(vault, commit.space_id, *opens, *current);
  if (!own) {
    return std::unexpected(std::move(own.error()));
  }
  race.own_lost = std::move(*own);
  return race;
}

struct AfterWinner {
  bool copies_kept = false;
  std::size_t changes_dropped = 0;  // the user's, which no longer apply
};

// Once the winner is applied: nothing waits to go to a member it removed,
// the user's own lost changes are made again on top of it, in order, and
// the user's posts of the epochs left are sealed again.
StoreResult<AfterWinner> follow_winner(ChatVault& vault, std::string_view space_id, const EpochRace& race) {
  if (auto dropped = drop_copies_for_non_members(vault, space_id); !dropped) {
    return std::unexpected(std::move(dropped.error()));
  }
  if (auto mended = clear_space_diverged_through(vault, space_id, race.epoch); !mended) {
    return std::unexpected(std::move(mended.error()));
  }
  AfterWinner after;
  for (const auto& lost : race.own_lost) {
    auto again = make_lost_change_again(vault, lost);
    if (!again) {
      return std::unexpected(std::move(again.error()));
    }
    after.copies_kept = after.copies_kept || *again == LostChange::MadeAgain;
    after.changes_dropped += *again == LostChange::NoLongerApplies ? 1 : 0;
  }
  for (std::uint64_t epoch = race.epoch; epoch <= race.left_epoch; ++epoch) {
    auto resealed = reseal_own_posts_of_epoch(vault, space_id, epoch);
    if (!resealed) {
      return std::unexpected(std::move(resealed.error()));
    }
    after.copies_kept = after.copies_kept || *resealed;
  }
  return after;
}

// The user's command answered ok for a change that has now lost for good.
std::string with_dropped_changes(std::string summary, std::size_t dropped) {
  if (dropped == 0) {
    return summary;
  }
  if (dropped == 1) {
    return summary + "; a change of yours made at the same moment no longer applies and was not made again";
  }
  return fmt::format("{}; {} changes of yours made at the same moment no longer apply and were not made again",
                     summary, dropped);
}

}  // namespace

StoreResult<void> authorize_commit(const SpaceMemberRecord& author, const SpaceControlAction& action,
                                   const Members& members) {
  return std::visit(CommitAuthorizer(author, members), action.value);
}

namespace {

// The author a member of `members`, the signature theirs, the change theirs to make.
StoreResult<void> authorize_commit_among(const crypto::group::SignedSpaceCommit& commit, const Members& members) {
  const SpaceMemberRecord* author = find_member(members, commit.actor_peer_id);
  if (author == nullptr) {
    return std::unexpected(permission_denied("Sender is not a member"));
  }
  if (auto verified = commit.verify(author->ik_sign_pub); !verified) {
    return std::unexpected(StoreError(std::move(verified.error())));
  }
  return authorize_commit(*author, commit.action, members);
}

}  // namespace

std::string epoch_behind_summary(std::uint64_t seen_epoch) {
  return fmt::format("This device missed a key change: the workspace is at Epoch #{}", seen_epoch);
}

StoreResult<void> upsert_incoming_channel(ChatVault& vault, std::string_view space_id,
                                          const crypto::group::SpaceChannelMeta& channel) {
  auto owner = sql::query_optional(
      vault.connection(), "SELECT space_id FROM space_channels WHERE channel_id = ?1",
      [](RowReader& row) { return row.text(0); }, channel.channel_id);
  if (!owner) {
    return std::unexpected(std::move(owner.error()));
  }
  if (*owner && **owner != space_id) {
    return std::unexpected(invalid_operation("Channel belongs to another workspace"));
  }
  return sql::execute(vault.connection(),
                      "INSERT INTO space_channels (channel_id, space_id, name, topic, write_policy, unread_count, "
                      "created_at_ms, created_by) VALUES (?1, ?2, ?3, ?4, ?5, 0, ?6, ?7) "
                      "ON CONFLICT(channel_id) DO UPDATE SET name = excluded.name, topic = excluded.topic, "
                      "write_policy = excluded.write_policy WHERE space_channels.space_id = excluded.space_id",
                      channel.channel_id, space_id, channel.name, channel.topic,
                      crypto::group::name_of(channel.write_policy), channel.created_at_ms, channel.created_by);
}

StoreResult<incoming::SpaceChanged> apply_incoming_commit(ChatVault& vault, std::string_view sender,
                                                          const crypto::group::SignedSpaceCommit& commit) {
  auto material = vault.require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  const std::string me = (*material)->peer_id;
  if (commit.actor_peer_id != sender) {
    return std::unexpected(peer_mismatch());
  }
  return atomically(vault, "apply_incoming_commit", [&]() -> StoreResult<incoming::SpaceChanged> {
    auto race = judge_epoch_race(vault, commit);
    if (!race) {
      return std::unexpected(std::move(race.error()));
    }
    switch (race->verdict) {
      case RaceVerdict::NoRace:
        break;
      case RaceVerdict::AlreadyApplied:
        return incoming::SpaceChanged{commit.space_id, fmt::format("Epoch #{} already holds this change", race->epoch)};
      case RaceVerdict::GivesWay:
        return incoming::SpaceChanged{
            commit.space_id,
            fmt::format("A change made at the same moment for Epoch #{} goes first; this one gives way", race->epoch)};
      case RaceVerdict::Diverged:
        if (auto marked = mark_space_diverged(vault, commit.space_id, race->epoch); !marked) {
          return std::unexpected(std::move(marked.error()));
        }
        return incoming::SpaceChanged{commit.space_id, diverged_summary(race->epoch)};
      case RaceVerdict::Wins:
        break;
    }
    // Invitations of the user's that lose, signed back while the state the
    // invitees hold is still here.
    std::vector<InvitationWithdrawal> withdrawals;
    if (race->verdict == RaceVerdict::Wins) {
      auto signed_back = sign_invitation_withdrawals(vault, commit.space_id, race->own_lost, race->left_epoch);
      if (!signed_back) {
        return std::unexpected(std::move(signed_back.error()));
      }
      withdrawals = std::move(*signed_back);
      if (auto back = return_to_epoch_before(vault, commit.space_id, race->epoch); !back) {
        return std::unexpected(std::move(back.error()));
      }
    }
    bool withdrawals_kept = false;
    if (removes_me(commit, me)) {
      auto kept = keep_withdrawals_for_invitees_left_out(vault, commit.space_id, withdrawals);
      if (!kept) {
        return std::unexpected(std::move(kept.error()));
      }
      withdrawals_kept = *kept;
    }
    auto members = list_space_member_records(vault, commit.space_id);
    if (!members) {
      return std::unexpected(std::move(members.error()));
    }
    if (auto allowed = authorize_commit_among(commit, *members); !allowed) {
      return std::unexpected(std::move(allowed.error()));
    }
    const SpaceMemberRecord& author = *find_member(*members, commit.actor_peer_id);
    auto summary = std::visit(CommitApplier(vault, commit, author, *members, me), commit.action.value);
    if (!summary) {
      return std::unexpected(std::move(summary.error()));
    }
    incoming::SpaceChanged changed{commit.space_id, std::move(*summary)};
    changed.copies_kept = withdrawals_kept;
    if (race->verdict == RaceVerdict::Wins && !removes_me(commit, me)) {
      auto after = follow_winner(vault, commit.space_id, *race);
      if (!after) {
        return std::unexpected(std::move(after.error()));
      }
      auto kept = keep_withdrawals_for_invitees_left_out(vault, commit.space_id, withdrawals);
      if (!kept) {
        return std::unexpected(std::move(kept.error()));
      }
      changed.copies_kept = after->copies_kept || *kept;
      changed.summary = with_dropped_changes(std::move(changed.summary), after->changes_dropped);
      if (race->removal_of_me_undone) {
        changed.summary += "; the removal of this device made at the same moment no longer stands";
      }
    }
    return changed;
  });
}

namespace {

// A welcome for a workspace held here is the invitation made again when it
// comes from the inviter this device joined by, for a later epoch, and no
// commit was taken here since the join: it then replaces nothing the other
// members vouched for, only what that inviter gave.
StoreResult<bool> is_welcome_made_again(ChatVault& vault, const crypto::group::SpaceWelcomeBundle& welcome,
                                        std::uint64_t held_epoch) {
  if (welcome.metadata.epoch <= held_epoch) {
    return false;
  }
  return sql::exists(vault.connection(),
                     "SELECT 1 FROM spaces s WHERE s.space_id = ?1 AND s.welcomed_by = ?2 AND NOT EXISTS "
                     "(SELECT 1 FROM space_epoch_openings o WHERE o.space_id = s.space_id)",
                     welcome.metadata.space_id, welcome.inviter_peer_id);
}

}  // namespace

StoreResult<incoming::SpaceChanged> apply_incoming_welcome(ChatVault& vault, std::string_view sender,
                                                           const crypto::group::SpaceWelcomeBundle& welcome) {
  auto material = vault.require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  const std::string me = (*material)->peer_id;
  const auto& metadata = welcome.metadata;
  if (welcome.inviter_peer_id != sender) {
    return std::unexpected(peer_mismatch());
  }
  const SpaceMemberRecord* inviter = find_member(welcome.members, welcome.inviter_peer_id);
  if (inviter == nullptr) {
    return std::unexpected(StoreError(crypto::CryptoError(crypto::CryptoError::InvalidSignature{})));
  }
  auto contact_key = sql::query_optional(
      vault.connection(), "SELECT ik_sign_pub FROM contacts WHERE peer_id = ?1",
      [](RowReader& row) { return row.optional_blob(0); }, sender);
  if (!contact_key) {
    return std::unexpected(std::move(contact_key.error()));
  }
  if (*contact_key && **contact_key) {
    const auto& key = ***contact_key;
    if (key.size() != 32 || !std::equal(key.begin(), key.end(), inviter->ik_sign_pub.begin())) {
      return std::unexpected(StoreError(crypto::CryptoError(crypto::CryptoError::InvalidSignature{})));
    }
  }
  if (auto verified = welcome.verify(inviter->ik_sign_pub); !verified) {
    return std::unexpected(StoreError(std::move(verified.error())));
  }
  const SpaceMemberRecord* invitee = find_member(welcome.members, me);
  if (invitee == nullptr) {
    return std::unexpected(permission_denied("Welcome bundle does not include local identity"));
  }
  if (auto admitted = check_welcome_members(welcome, *inviter, *invitee); !admitted) {
    return std::unexpected(std::move(admitted.error()));
  }
  // A removal of the user kept aside in case it lost stands once someone
  // invites the user again after it: the new seat replaces the old one.
  auto removal = pending_removal_epoch(vault, metadata.space_id);
  if (!removal) {
    return std::unexpected(std::move(removal.error()));
  }
  if (*removal && metadata.epoch >= **removal) {
    if (auto erased = atomically(vault, "erase_removed_seat", [&] { return erase_space(vault, metadata.space_id); });
        !erased) {
      return std::unexpected(std::move(erased.error()));
    }
  }
  // Invitations only go to peers who do not hold the workspace: a welcome
  // for one held here could only replace its members, roles and epoch
  // behind the commits that govern them. It changes nothing, but the user
  // is shown it, since it may be the genuine one. Only the inviter's own
  // invitation made again (it lost a race, or follows a removal it
  // overtook) seats this device anew.
  auto held = get_space_epoch_num(vault, metadata.space_id);
  if (held) {
    auto again = is_welcome_made_again(vault, welcome, *held);
    if (!again) {
      return std::unexpected(std::move(again.error()));
    }
    if (!*again) {
      return refuse_for_held_workspace(vault, welcome, *inviter);
    }
  } else if (!held.error().is<StoreError::SpaceNotFound>()) {
    return std::unexpected(std::move(held.error()));
  }
  auto secret = welcome.decode_epoch_secret();
  if (!secret) {
    return std::unexpected(StoreError(std::move(secret.error())));
  }
  auto state =
      crypto::group::GroupEpochState::from_epoch_secret(metadata.space_id, metadata.epoch, *secret, welcome.members);
  if (!state) {
    return std::unexpected(StoreError(std::move(state.error())));
  }
  return atomically(vault, "apply_incoming_welcome", [&]() -> StoreResult<incoming::SpaceChanged> {
    // A seat made again keeps what was taken so far and takes the winner's members.
    if (held) {
      if (auto left = sql::execute(vault.connection(), "DELETE FROM space_members WHERE space_id = ?1",
                                   metadata.space_id);
          !left) {
        return std::unexpected(std::move(left.error()));
      }
    }
    auto space = sql::execute(
        vault.connection(),
        "INSERT INTO spaces (space_id, name, description, transport_policy, relay_url, allow_lan_hybrid, "
        "current_epoch, confirmation_tag_short, created_at_ms, created_by, welcomed_by) VALUES (?1, ?2, ?3, ?4, ?5, "
        "?6, ?7, ?8, ?9, ?10, ?11) ON CONFLICT (space_id) DO UPDATE SET current_epoch = excluded.current_epoch, "
        "confirmation_tag_short = excluded.confirmation_tag_short, diverged_epoch = 0",
        metadata.space_id, metadata.name, metadata.description, crypto::group::name_of(metadata.transport_policy),
        metadata.relay_url, std::int64_t{metadata.allow_lan_hybrid ? 1 : 0}, as_db_int(metadata.epoch),
        short_confirmation_tag(*state), metadata.created_at_ms, metadata.created_by, welcome.inviter_peer_id);
    if (!space) {
      return std::unexpected(std::move(space.error()));
    }
    for (const auto& channel : welcome.channels) {
      if (auto stored = upsert_incoming_channel(vault, metadata.space_id, channel); !stored) {
        return std::unexpected(std::move(stored.error()));
      }
    }
    for (const auto& member : welcome.members) {
      if (auto added = upsert_space_member_row(vault, metadata.space_id, member); !added) {
        return std::unexpected(std::move(added.error()));
      }
    }
    if (auto saved = save_space_epoch(vault, *state); !saved) {
      return std::unexpected(std::move(saved.error()));
    }
    incoming::SpaceChanged joined{
        metadata.space_id, fmt::format("Joined encrypted workspace '{}' (Epoch #{})", metadata.name, metadata.epoch)};
    // What the user posted from the lost seat was sealed under keys the
    // others never held, and to its members: nothing waits any longer for
    // one the new seat lacks, and each post goes again under the new keys.
    if (held) {
      if (auto dropped = drop_copies_for_non_members(vault, metadata.space_id); !dropped) {
        return std::unexpected(std::move(dropped.error()));
      }
      auto resealed = reseal_own_posts_of_epoch(vault, metadata.space_id, *held);
      if (!resealed) {
        return std::unexpected(std::move(resealed.error()));
      }
      joined.copies_kept = *resealed;
    }
    return joined;
  });
}

}  // namespace quorvane::store::space
