#include "store/space/space_incoming_commits.hpp"

#include <utility>

#include <fmt/format.h>

#include "crypto/group/epoch_state.hpp"
#include "store/space/space_epochs.hpp"
#include "store/space/space_erasure.hpp"
#include "store/space/space_held_events.hpp"
#include "store/space/space_invitation_swap.hpp"
#include "store/space/space_membership.hpp"
#include "store/space/space_post_ids.hpp"
#include "store/space/space_reading.hpp"
#include "store/space/space_refused_invitations.hpp"
#include "store/space/space_support.hpp"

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
  CommitApplier(ChatVault& vault, const std::string& space_id, const SpaceMemberRecord& author,
                const Members& members, const std::string& local_peer_id)
      : vault_(vault), space_id_(space_id), author_(author), members_(members), me_(local_peer_id) {}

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
    if (auto follows = check_next_epoch(vault_, space_id_, action.next_epoch); !follows) {
      return std::unexpected(std::move(follows.error()));
    }
    if (auto added = upsert_space_member_row(vault_, space_id_, action.member); !added) {
      return std::unexpected(std::move(added.error()));
    }
    if (auto entered = enter_epoch_after_change(vault_, space_id_, action.next_epoch, action.next_epoch_secret_b64);
        !entered) {
      return std::unexpected(std::move(entered.error()));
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
    if (auto follows = check_next_epoch(vault_, space_id_, action.next_epoch); !follows) {
      return std::unexpected(std::move(follows.error()));
    }
    if (auto deleted = sql::execute(vault_.connection(),
                                    "DELETE FROM space_members WHERE space_id = ?1 AND peer_id = ?2", space_id_,
                                    action.peer_id);
        !deleted) {
      return std::unexpected(std::move(deleted.error()));
    }
    if (auto dropped = drop_held_events_of(vault_, space_id_, action.peer_id, action.next_epoch); !dropped) {
      return std::unexpected(std::move(dropped.error()));
    }
    if (auto entered = enter_epoch_after_change(vault_, space_id_, action.next_epoch, action.next_epoch_secret_b64);
        !entered) {
      return std::unexpected(std::move(entered.error()));
    }
    return fmt::format("Member removed & key rotated to Epoch #{}", action.next_epoch);
  }

  StoreResult<std::string> operator()(const SpaceControlAction::SetMemberRole& action) {
    if (auto follows = check_next_epoch(vault_, space_id_, action.next_epoch); !follows) {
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
    return fmt::format("Updated role to {} (Epoch #{})", crypto::group::name_of(action.role), action.next_epoch);
  }

  StoreResult<std::string> operator()(const SpaceControlAction::RotateEpoch& action) {
    if (auto follows = check_next_epoch(vault_, space_id_, action.next_epoch); !follows) {
      return std::unexpected(std::move(follows.error()));
    }
    if (auto entered = enter_epoch(vault_, space_id_, action.next_epoch, action.next_epoch_secret_b64, members_);
        !entered) {
      return std::unexpected(std::move(entered.error()));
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
    auto deleted = sql::execute(vault_.connection(), "DELETE FROM space_members WHERE space_id = ?1 AND peer_id = ?2",
                                space_id_, author_.peer_id);
    if (!deleted) {
      return std::unexpected(std::move(deleted.error()));
    }
    auto current = get_space_epoch_num(vault_, space_id_);
    if (!current) {
      return std::unexpected(std::move(current.error()));
    }
    if (auto dropped = drop_held_events_of(vault_, space_id_, author_.peer_id, *current); !dropped) {
      return std::unexpected(std::move(dropped.error()));
    }
    return fmt::format("{} left the workspace", author_.display_name);
  }

 private:
  // The workspace leaves this device, unless a kept invitation is newer
  // than the removal: the re-invitation then stands.
  StoreResult<std::string> remove_me(const SpaceControlAction::RemoveMember& action) {
    auto rejoined = rejoin_through_newer_invitation(vault_, space_id_, action.next_epoch, members_);
    if (!rejoined) {
      return std::unexpected(std::move(rejoined.error()));
    }
    if (*rejoined) {
      return std::move(**rejoined);
    }
    if (auto erased = erase_space(vault_, space_id_); !erased) {
      return std::unexpected(std::move(erased.error()));
    }
    return std::string("Removed from workspace");
  }

  // The removal of a peer who has no row here: one whose leave reached this
  // device and not the remover's. It is the same change, so the devices meet
  // at its epoch.
  StoreResult<std::string> remove_departed(const SpaceControlAction::RemoveMember& action) {
    if (auto follows = check_next_epoch(vault_, space_id_, action.next_epoch); !follows) {
      return std::unexpected(std::move(follows.error()));
    }
    if (auto entered = enter_epoch(vault_, space_id_, action.next_epoch, action.next_epoch_secret_b64, members_);
        !entered) {
      return std::unexpected(std::move(entered.error()));
    }
    return fmt::format("Member removed & key rotated to Epoch #{}", action.next_epoch);
  }

  ChatVault& vault_;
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

}  // namespace

StoreResult<void> authorize_commit(const SpaceMemberRecord& author, const SpaceControlAction& action,
                                   const Members& members) {
  return std::visit(CommitAuthorizer(author, members), action.value);
}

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
  auto members = list_space_member_records(vault, commit.space_id);
  if (!members) {
    return std::unexpected(std::move(members.error()));
  }
  const SpaceMemberRecord* author = find_member(*members, commit.actor_peer_id);
  if (author == nullptr) {
    return std::unexpected(permission_denied("Sender is not a member"));
  }
  if (auto verified = commit.verify(author->ik_sign_pub); !verified) {
    return std::unexpected(StoreError(std::move(verified.error())));
  }
  if (auto allowed = authorize_commit(*author, commit.action, *members); !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  return atomically(vault, "apply_incoming_commit", [&]() -> StoreResult<incoming::SpaceChanged> {
    auto summary =
        std::visit(CommitApplier(vault, commit.space_id, *author, *members, me), commit.action.value);
    if (!summary) {
      return std::unexpected(std::move(summary.error()));
    }
    return incoming::SpaceChanged{commit.space_id, std::move(*summary)};
  });
}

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
  // Invitations only go to peers who do not hold the workspace: a welcome
  // for one held here could only replace its members, roles and epoch
  // behind the commits that govern them. It changes nothing, but the user
  // is shown it, since it may be the genuine one.
  auto held = get_space_epoch_num(vault, metadata.space_id);
  if (held) {
    return refuse_for_held_workspace(vault, welcome, *inviter);
  }
  if (!held.error().is<StoreError::SpaceNotFound>()) {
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
    auto space = sql::execute(
        vault.connection(),
        "INSERT INTO spaces (space_id, name, description, transport_policy, relay_url, allow_lan_hybrid, "
        "current_epoch, confirmation_tag_short, created_at_ms, created_by) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
        "?10)",
        metadata.space_id, metadata.name, metadata.description, crypto::group::name_of(metadata.transport_policy),
        metadata.relay_url, std::int64_t{metadata.allow_lan_hybrid ? 1 : 0}, as_db_int(metadata.epoch),
        short_confirmation_tag(*state), metadata.created_at_ms, metadata.created_by);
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
    return incoming::SpaceChanged{
        metadata.space_id, fmt::format("Joined encrypted workspace '{}' (Epoch #{})", metadata.name, metadata.epoch)};
  });
}

}  // namespace quorvane::store::space
