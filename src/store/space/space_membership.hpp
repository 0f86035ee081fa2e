#pragma once
// Who belongs to a workspace and with which role. Every change here moves
// the workspace to a new epoch with a fresh secret, derived over the member
// list after the change: the members who stay get the secret in a signed
// commit, an invitee gets a signed welcome with the whole workspace, and a
// removed member gets a notice without the secret. Each operation's writes
// land together or not at all.

#include <string_view>

#include "store/space/space_commits.hpp"

namespace quorvane::store::space {

// May `actor` invite someone as `role`? Only below the actor's own rank,
// never as owner, and moderators at most members and guests.
bool may_invite(SpaceRole actor, SpaceRole role);
// May `actor` give `target_role` holders `new_role`? Owner and admin only;
// never to or from owner; an admin neither grants nor changes admin.
bool may_change_role(SpaceRole actor, SpaceRole target_role, SpaceRole new_role);
// May `actor` remove a `target_role` member? Owners anyone but an owner,
// admins moderators and below.
bool may_remove(SpaceRole actor, SpaceRole target_role);
// Is the member's peer id the one its keys give? A record filed under
// another peer's id would let its keys speak for that peer.
bool member_bound_to_keys(const crypto::group::SpaceMemberRecord& member);

// Invites a contact; the welcome to the invitee comes first in the list.
StoreResult<SpaceChange> invite_member_to_space(ChatVault& vault, std::string_view space_id,
                                                std::string_view peer_id, SpaceRole role);
StoreResult<SpaceChange> set_space_member_role(ChatVault& vault, std::string_view space_id,
                                               std::string_view peer_id, SpaceRole role);
// The removal notice to the removed member comes last in the list.
StoreResult<SpaceChange> remove_member_from_space(ChatVault& vault, std::string_view space_id,
                                                  std::string_view peer_id);
StoreResult<SpaceChange> rotate_space_epoch(ChatVault& vault, std::string_view space_id, std::string_view reason);

}  // namespace quorvane::store::space
