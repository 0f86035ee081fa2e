#pragma once
// An invitation that loses a race and cannot be made again (its author was
// removed or lost the role for it) leaves its invitee holding a seat that no
// other member lists. Its author tells the invitee: a removal of the invitee
// signed on the state the invitee was seated at, the form without a secret
// that a removed member gets, naming that epoch itself rather than a next
// one, as no removal made for the others does. The invitee takes it from
// its own inviter while nothing has changed since it joined, whatever the
// inviter's role, since it only undoes what that inviter gave.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/group/signed_commit.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store::space {

struct InvitationWithdrawal {
  std::string invitee_peer_id;
  crypto::group::SignedSpaceCommit notice;
};

// Signs, on the state held now (epoch `held_epoch`), a withdrawal for each
// invitation among the user's `lost` commits that opened that epoch, before
// the device steps back from it. Needs the unlocked vault.
StoreResult<std::vector<InvitationWithdrawal>> sign_invitation_withdrawals(
    ChatVault& vault, std::string_view space_id, const std::vector<crypto::group::SignedSpaceCommit>& lost,
    std::uint64_t held_epoch);

// Keeps, to go like any copy, the withdrawal of each invitee the state now
// held does not list; whether any was kept.
StoreResult<bool> keep_withdrawals_for_invitees_left_out(ChatVault& vault, std::string_view space_id,
                                                         const std::vector<InvitationWithdrawal>& withdrawals);

// Whether anything still waits to go to someone no longer a member.
StoreResult<bool> owes_non_members(ChatVault& vault, std::string_view space_id);

// On the invitee's device: when `commit` (its sender checked to be its
// author) is its inviter taking back the seat it gave, with nothing changed
// since, the workspace goes and the summary says so; none for any other
// commit. Needs the unlocked vault.
StoreResult<std::optional<std::string>> take_back_withdrawn_seat(ChatVault& vault,
                                                                 const crypto::group::SignedSpaceCommit& commit);

}  // namespace quorvane::store::space
