#include "store/space/space_invitation_swap.hpp"

#include <utility>

#include "store/space/space_incoming_commits.hpp"
#include "store/space/space_lifecycle.hpp"
#include "store/space/space_refused_invitations.hpp"
#include "store/space/space_support.hpp"

namespace quorvane::store::space {

StoreResult<InvitationTaken> leave_for_refused_invitation(ChatVault& vault, std::string_view space_id,
                                                          std::string_view inviter_peer_id) {
  return atomically(vault, "leave_for_refused_invitation", [&]() -> StoreResult<InvitationTaken> {
    // Read before the leave: the kept invitations go with the workspace.
    auto welcome = load_refused_invitation(vault, space_id, inviter_peer_id);
    if (!welcome) {
      return std::unexpected(std::move(welcome.error()));
    }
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

}  // namespace quorvane::store::space
