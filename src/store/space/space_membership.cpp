/*
 * Changes who belongs to a workspace, in which role and under which keys. Each operation runs in
 * one atomic block: begin_change checks the actor's role and fixes the base epoch, the members of
 * that epoch are kept, the member table is edited, and a new epoch with a fresh secret is opened
 * over the result. That order matters, because the new epoch takes its members from the table. A
 * signed commit then gives the secret to the members who stay; an invitation adds a welcome for
 * the newcomer, and a removal adds a notice without the secret.
 */
#include "store/space/space_membership.hpp"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "common/base64.hpp"
#include "common/text.hpp"
#include "crypto/envelope.hpp"
#include "crypto/group/signed_commit.hpp"
#include "crypto/kdf.hpp"
#include "store/message_size.hpp"
#include "store/space/space_departures.hpp"
#include "store/space/space_epoch_openings.hpp"
#include "store/space/space_epochs.hpp"
#include "store/space/space_fanout.hpp"
#include "store/space/space_held_events.hpp"
#include "store/space/space_reading.hpp"
#include "store/space/space_support.hpp"

namespace quorvane::store::space {
namespace {

using crypto::group::SecretText;
using crypto::group::SpaceControlAction;
using crypto::group::SpaceMemberRecord;

// Both texts promise that nothing was changed. That holds because they are returned as errors from
// inside the atomic block, after rows were already written.
inline constexpr std::string_view kWelcomeTooLarge =
    "This workspace is too large for an invitation to reach the new member; nothing was changed";
inline constexpr std::string_view kWelcomeCannotBeSealed =
    "This contact cannot be invited yet: there is no secure session with them and no pre-key bundle to start "
    "one; nothing was changed";

// The epoch a change opens: its number, its secret and the secret's Base64.
struct NextEpoch {
  std::uint64_t number = 0;
  crypto::Key32 secret;
  // The list the epoch state was built over. An invitation signs this same list into its welcome,
  // so the newcomer starts from the same members.
  std::vector<SpaceMemberRecord> members;
  // Encodes on each call and wraps the text in SecretText, so no plain string member holds the
  // secret.
  SecretText secret_b64() const { return SecretText(base64::encode(secret.span())); }
};

// Derives, stores and makes current the epoch after `base_epoch` over the
// member list as it stands now.
StoreResult<NextEpoch> advance_epoch(ChatVault& vault, std::string_view space_id, std::uint64_t base_epoch) {
  NextEpoch next;
  // Base epoch 4 opens 5. At the largest value the number stays where it is, since wrapping round
  // to 0 would make the newest epoch look like the oldest.
  next.number = base_epoch == std::numeric_limits<std::uint64_t>::max() ? base_epoch : base_epoch + 1;
  auto members = list_space_member_records(vault, space_id);
  if (!members) {
    return std::unexpected(std::move(members.error()));
  }
  next.members = std::move(*members);
  // The secret is random and not computed from the one before, so holding an earlier epoch's
  // secret gives no way to work out this one. That is what shuts out a removed member.
  vault.random().fill(next.secret.span());
  auto state = crypto::group::GroupEpochState::from_epoch_secret(std::string(space_id), next.number, next.secret,
                                                                 next.members);
  if (!state) {
    return std::unexpected(StoreError(std::move(state.error())));
  }
  // The epoch is saved before the workspace row is pointed at it, and the short tag written there
  // comes from the same state.
  if (auto saved = save_space_epoch(vault, *state); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  if (auto header = update_space_epoch_header(vault, space_id, next.number, short_confirmation_tag(*state));
      !header) {
    return std::unexpected(std::move(header.error()));
  }
  return next;
}

StoreResult<std::vector<SpaceMemberRecord>> current_members(ChatVault& vault, std::string_view space_id) {
  return list_space_member_records(vault, space_id);
}

// The role of the member a change acts on; ContactNotFound when the peer is no member.
StoreResult<SpaceRole> target_member_role(ChatVault& vault, std::string_view space_id, std::string_view peer_id) {
  // The role is read from the table and not taken from the caller, so the permission checks judge
  // the member as stored now.
  auto members = current_members(vault, space_id);
  if (!members) {
    return std::unexpected(std::move(members.error()));
  }
  const auto* target = find_member(*members, peer_id);
  if (target == nullptr) {
    return std::unexpected(StoreError(StoreError::ContactNotFound{std::string(peer_id)}));
  }
  return target->role;
}

// The next epoch and the commit announcing it to the members who stay.
struct AnnouncedEpoch {
  NextEpoch next;
  std::vector<OutgoingSpaceEnvelope> envelopes;
};

// Opens the epoch after the frame's and announces the action built for it.
template <typename ActionFor>
StoreResult<AnnouncedEpoch> advance_and_announce(ChatVault& vault, std::string_view space_id,
                                                 const ChangeFrame& frame, ActionFor action_for) {
  // The action is built by a callback because it needs the number and secret of the new epoch,
  // which exist only after this call. Callers must have edited the member table by now.
  auto next = advance_epoch(vault, space_id, frame.base_epoch);
  if (!next) {
    return std::unexpected(std::move(next.error()));
  }
  auto envelopes = announce_epoch_commit(vault, space_id, frame, action_for(*next));
  if (!envelopes) {
    return std::unexpected(std::move(envelopes.error()));
  }
  return AnnouncedEpoch{std::move(*next), std::move(*envelopes)};
}

// Reads the workspace after all writes and still inside the atomic block, so the returned summary
// already shows the new epoch.
StoreResult<SpaceChange> finish(ChatVault& vault, std::string_view space_id,
                                std::vector<OutgoingSpaceEnvelope> envelopes) {
  auto space = require_space(vault, space_id);
  if (!space) {
    return std::unexpected(std::move(space.error()));
  }
  return SpaceChange{std::move(*space), std::move(envelopes)};
}

std::string_view role_name(SpaceRole role) { return crypto::group::name_of(role); }

}  // namespace

// A larger rank means less authority here, and the comparison is strict: a moderator cannot invite
// another moderator, nor an admin another admin. An owner can never be made by invitation. The
// rejoin after a removal applies this same rule to the inviter.
bool may_invite(SpaceRole actor, SpaceRole role) {
  return is_moderator_or_above(actor) && role != SpaceRole::Owner && role_rank(role) > role_rank(actor);
}

// Ownership can be neither given nor taken away by a role change. Beyond that an owner may set any
// role, while an admin may act only when neither the old nor the new role is admin: it can move a
// moderator to a lower role but cannot promote one to admin.
bool may_change_role(SpaceRole actor, SpaceRole target_role, SpaceRole new_role) {
  if (!is_admin_or_above(actor) || new_role == SpaceRole::Owner || target_role == SpaceRole::Owner) {
    return false;
  }
  return actor == SpaceRole::Owner || (target_role != SpaceRole::Admin && new_role != SpaceRole::Admin);
}

// An admin removes only those ranked below admin, and anyone lower than admin removes nobody.
// Since an owner cannot remove an owner or an admin an admin, no one can remove themselves this
// way; leaving has its own operation.
bool may_remove(SpaceRole actor, SpaceRole target_role) {
  if (actor == SpaceRole::Owner) {
    return target_role != SpaceRole::Owner;
  }
  return actor == SpaceRole::Admin && role_rank(target_role) > role_rank(SpaceRole::Admin);
}

// Derives the peer id from both public keys again and compares, so a record that pairs a known id
// with other keys does not pass.
bool member_bound_to_keys(const SpaceMemberRecord& member) {
  return crypto::derive_peer_id(member.ik_sign_pub, member.ik_dh_pub) == member.peer_id;
}

// The checks and the contact lookup run inside the begin_change callback, which fills `invitee`
// through its capture; the epoch and time are added once the frame exists. From the member row
// onwards the change is written, so each later refusal depends on the atomic block to undo it.
StoreResult<SpaceChange> invite_member_to_space(ChatVault& vault, std::string_view space_id,
                                                std::string_view peer_id, SpaceRole role) {
  return atomically(vault, "invite_member", [&]() -> StoreResult<SpaceChange> {
    SpaceMemberRecord invitee;
    auto frame = begin_change(vault, space_id, [&](SpaceRole actor) -> StoreResult<void> {
      if (!may_invite(actor, role)) {
        return std::unexpected(permission_denied(
            fmt::format("Role '{}' cannot invite a member as '{}'", role_name(actor), role_name(role))));
      }
      auto members = current_members(vault, space_id);
      if (!members) {
        return std::unexpected(std::move(members.error()));
      }
      // Without this test the upsert further down would meet an existing row, and an invitation
      // could change a current member's role.
      if (find_member(*members, peer_id) != nullptr) {
        return std::unexpected(invalid_operation("Peer is already a member of this workspace"));
      }
      struct Contact {
        std::string name;
        std::vector<std::uint8_t> sign;
        std::vector<std::uint8_t> dh;
      };
      auto contact = sql::query_optional(
          vault.connection(), "SELECT display_name, ik_sign_pub, ik_dh_pub FROM contacts WHERE peer_id = ?1",
          [](RowReader& row) { return Contact{row.text(0), row.blob(1), row.blob(2)}; }, peer_id);
      if (!contact) {
        return std::unexpected(std::move(contact.error()));
      }
      if (!*contact) {
        return std::unexpected(StoreError(StoreError::ContactNotFound{std::string(peer_id)}));
      }
      // The copies below write into fixed arrays without a bound of their own, so a blob of
      // another length has to be stopped here. A 33-byte key, for example, is reported with
      // expected 32 and actual 33.
      for (const auto* key : {&(*contact)->sign, &(*contact)->dh}) {
        if (key->size() != 32) {
          return std::unexpected(StoreError(
              crypto::CryptoError(crypto::CryptoError::InvalidKeyLength{.expected = 32, .actual = key->size()})));
        }
      }
      invitee.peer_id = std::string(peer_id);
      invitee.display_name = (*contact)->name;
      std::copy((*contact)->sign.begin(), (*contact)->sign.end(), invitee.ik_sign_pub.begin());
      std::copy((*contact)->dh.begin(), (*contact)->dh.end(), invitee.ik_dh_pub.begin());
      invitee.role = role;
      return {};
    });
    if (!frame) {
      return std::unexpected(std::move(frame.error()));
    }
    // Base epoch 4 gives a joining epoch of 5, the number advance_epoch is about to open.
    invitee.joined_epoch = frame->base_epoch + 1;
    invitee.joined_at_ms = frame->now_ms;
    // Must run before the member row is written: the list kept for the base epoch would otherwise
    // include someone who was not in it.
    if (auto kept = keep_members_of_epoch(vault, space_id, frame->base_epoch); !kept) {
      return std::unexpected(std::move(kept.error()));
    }
    // The newcomer has to be in the table before the epoch is advanced, or the new epoch's state
    // and the welcome's member list would leave them out.
    if (auto added = upsert_space_member_row(vault, space_id, invitee); !added) {
      return std::unexpected(std::move(added.error()));
    }
    auto next = advance_epoch(vault, space_id, frame->base_epoch);
    if (!next) {
      return std::unexpected(std::move(next.error()));
    }
    // Built after the advance, so that the welcome describes the workspace at the epoch whose
    // secret it carries.
    auto metadata = build_space_metadata(vault, space_id);
    if (!metadata) {
      return std::unexpected(std::move(metadata.error()));
    }
    auto channels = list_space_channel_metas(vault, space_id);
    if (!channels) {
      return std::unexpected(std::move(channels.error()));
    }
    auto material = vault.require_unlocked();
    if (!material) {
      return std::unexpected(std::move(material.error()));
    }
    // Signed with the local identity. It hands over the new epoch's secret only, so the newcomer
    // gets no earlier keys from it.
    auto welcome = crypto::group::SpaceWelcomeBundle::build_and_sign(
        (*material)->identity, std::move(*metadata), std::move(*channels), next->members, next->secret, frame->now_ms);
    if (!welcome) {
      return std::unexpected(StoreError(std::move(welcome.error())));
    }
    // A welcome that cannot reach the invitee would leave a member nobody can
    // reach: refusing here rolls the whole change back.
    auto wrapped = wrap_space_event_for_peer(vault, peer_id, crypto::group::SpaceWireEvent{std::move(*welcome)});
    if (!wrapped) {
      // Two failures get a text the user can act on; any other error is passed on unchanged.
      if (wrapped.error().is<StoreError::MissingContactBundle>()) {
        return std::unexpected(invalid_operation(std::string(kWelcomeCannotBeSealed)));
      }
      if (is_message_too_long(wrapped.error())) {
        return std::unexpected(invalid_operation(std::string(kWelcomeTooLarge)));
      }
      return std::unexpected(std::move(wrapped.error()));
    }
    // The welcome carries every member and channel; past what a relay or LAN
    // node takes it would never arrive.
    if (wrapped->envelope.payload_b64.size() > crypto::kMaxEnvelopePayloadB64Bytes) {
      return std::unexpected(invalid_operation(std::string(kWelcomeTooLarge)));
    }
    std::vector<OutgoingSpaceEnvelope> envelopes;
    // The welcome goes first in the list, ahead of the commits for the members who were already
    // there.
    envelopes.push_back(std::move(*wrapped));
    // The same epoch number and secret that went into the welcome now go to the existing members,
    // so both sides arrive at the same keys.
    auto others = announce_epoch_commit(vault, space_id, *frame,
                                  SpaceControlAction{SpaceControlAction::AddMember{
                                      .member = invitee, .next_epoch = next->number,
                                      .next_epoch_secret_b64 = next->secret_b64()}},
                                  peer_id);
    if (!others) {
      return std::unexpected(std::move(others.error()));
    }
    for (auto& envelope : *others) {
      envelopes.push_back(std::move(envelope));
    }
    return finish(vault, space_id, std::move(envelopes));
  });
}

// A role change opens an epoch like any other membership change, since the epoch state is built
// over member records that include the role. Giving a member the role they already have is not
// filtered out and still opens one.
StoreResult<SpaceChange> set_space_member_role(ChatVault& vault, std::string_view space_id,
                                               std::string_view peer_id, SpaceRole role) {
  return atomically(vault, "set_member_role", [&]() -> StoreResult<SpaceChange> {
    auto frame = begin_change(vault, space_id, [&](SpaceRole actor) -> StoreResult<void> {
      // A peer who is not a member ends here with ContactNotFound, before the permission is
      // judged, so the update below has a row to act on.
      auto target_role = target_member_role(vault, space_id, peer_id);
      if (!target_role) {
        return std::unexpected(std::move(target_role.error()));
      }
      if (!may_change_role(actor, *target_role, role)) {
        return std::unexpected(permission_denied(fmt::format("Role '{}' cannot change '{}' to '{}'",
                                                             role_name(actor), role_name(*target_role),
                                                             role_name(role))));
      }
      return {};
    });
    if (!frame) {
      return std::unexpected(std::move(frame.error()));
    }
    // Kept before the update, so the base epoch's list still shows the old role.
    if (auto kept = keep_members_of_epoch(vault, space_id, frame->base_epoch); !kept) {
      return std::unexpected(std::move(kept.error()));
    }
    if (auto updated = sql::execute(vault.connection(),
                                    "UPDATE space_members SET role = ?3 WHERE space_id = ?1 AND peer_id = ?2",
                                    space_id, peer_id, role_name(role));
        !updated) {
      return std::unexpected(std::move(updated.error()));
    }
    // The table already holds the new role here, so the new epoch's state and the announced action
    // agree on it.
    auto announced = advance_and_announce(vault, space_id, *frame, [&](const NextEpoch& next) {
      return SpaceControlAction{SpaceControlAction::SetMemberRole{.peer_id = std::string(peer_id),
                                                                  .role = role,
                                                                  .next_epoch = next.number,
                                                                  .next_epoch_secret_b64 = next.secret_b64()}};
    });
    if (!announced) {
      return std::unexpected(std::move(announced.error()));
    }
    return finish(vault, space_id, std::move(announced->envelopes));
  });
}

// The member's row goes before the new epoch is opened, which keeps them out of its member list.
// The others receive the removal with the new secret; the removed member receives a separate
// notice.
StoreResult<SpaceChange> remove_member_from_space(ChatVault& vault, std::string_view space_id,
                                                  std::string_view peer_id) {
  return atomically(vault, "remove_member", [&]() -> StoreResult<SpaceChange> {
    auto frame = begin_change(vault, space_id, [&](SpaceRole actor) -> StoreResult<void> {
      auto target_role = target_member_role(vault, space_id, peer_id);
      if (!target_role) {
        return std::unexpected(std::move(target_role.error()));
      }
      if (!may_remove(actor, *target_role)) {
        return std::unexpected(permission_denied(
            fmt::format("Role '{}' cannot remove '{}'", role_name(actor), role_name(*target_role))));
      }
      return {};
    });
    if (!frame) {
      return std::unexpected(std::move(frame.error()));
    }
    // Taken while the member is still in the table, because they did belong to the base epoch.
    if (auto kept = keep_members_of_epoch(vault, space_id, frame->base_epoch); !kept) {
      return std::unexpected(std::move(kept.error()));
    }
    // Has to come before the advance below: a member still in the table would be counted into the
    // new epoch.
    if (auto removed = remove_departed_member(vault, space_id, peer_id, frame->base_epoch); !removed) {
      return std::unexpected(std::move(removed.error()));
    }
    // The removal opens the next epoch: what the member kept up to it can never apply.
    if (auto dropped = drop_held_events_of(vault, space_id, peer_id, frame->base_epoch + 1); !dropped) {
      return std::unexpected(std::move(dropped.error()));
    }
    // The removed member is no longer in the table, so the secret never reaches it.
    auto announced = advance_and_announce(vault, space_id, *frame, [&](const NextEpoch& next) {
      return SpaceControlAction{SpaceControlAction::RemoveMember{
          .peer_id = std::string(peer_id), .next_epoch = next.number, .next_epoch_secret_b64 = next.secret_b64()}};
    });
    if (!announced) {
      return std::unexpected(std::move(announced.error()));
    }
    // The notice is the removal without its secret, under the same id, so
    // the removed member ranks it as the others rank the removal.
    auto opening = find_epoch_opening(vault, space_id, announced->next.number);
    if (!opening) {
      return std::unexpected(std::move(opening.error()));
    }
    auto notice = sign_commit(vault, space_id, *frame,
                              SpaceControlAction{SpaceControlAction::RemoveMember{
                                  .peer_id = std::string(peer_id), .next_epoch = announced->next.number,
                                  .next_epoch_secret_b64 = SecretText()}},
                              *opening ? std::optional<std::string>((*opening)->commit_id) : std::nullopt);
    if (!notice) {
      return std::unexpected(std::move(notice.error()));
    }
    // A notice that cannot be sealed is dropped without an error. Unlike an invitation, the
    // removal is complete without it, and failing here would keep a member in just because they
    // cannot be reached.
    if (auto wrapped = wrap_space_event_for_peer(vault, peer_id, crypto::group::SpaceWireEvent{std::move(*notice)})) {
      announced->envelopes.push_back(std::move(*wrapped));
    }
    return finish(vault, space_id, std::move(announced->envelopes));
  });
}

// Replaces the secret while the member rows stay as they are. Only the role is checked, as there
// is no target member to look up.
StoreResult<SpaceChange> rotate_space_epoch(ChatVault& vault, std::string_view space_id, std::string_view reason) {
  return atomically(vault, "rotate_epoch", [&]() -> StoreResult<SpaceChange> {
    auto frame = begin_change(vault, space_id, [](SpaceRole actor) -> StoreResult<void> {
      if (!is_admin_or_above(actor)) {
        return std::unexpected(permission_denied("Only Owner or Admin can rotate MLS epoch keys"));
      }
      return {};
    });
    if (!frame) {
      return std::unexpected(std::move(frame.error()));
    }
    // The list does not change in a rotation, but it is kept per epoch, so the base epoch needs
    // its own entry here as well.
    if (auto kept = keep_members_of_epoch(vault, space_id, frame->base_epoch); !kept) {
      return std::unexpected(std::move(kept.error()));
    }
    // The reason travels in the commit to the other members. It is trimmed but not required, so a
    // blank one goes out as empty text.
    auto announced = advance_and_announce(vault, space_id, *frame, [&](const NextEpoch& next) {
      return SpaceControlAction{SpaceControlAction::RotateEpoch{
          .next_epoch = next.number, .next_epoch_secret_b64 = next.secret_b64(), .reason = text::trim(reason)}};
    });
    if (!announced) {
      return std::unexpected(std::move(announced.error()));
    }
    return finish(vault, space_id, std::move(announced->envelopes));
  });
}

}  // namespace quorvane::store::space
