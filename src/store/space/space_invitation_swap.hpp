#pragma once
// Taking an invitation that was refused because its workspace was already
// held here: leave the held workspace, then join through that invitation.

#include <string>
#include <string_view>
#include <vector>

#include "store/space/space_fanout.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store::space {

struct InvitationTaken {
  std::vector<OutgoingSpaceEnvelope> leave_notices;  // to the members of the workspace as it was held
  std::string summary;                               // the join's summary text
};

// One step that applies whole or not at all: the kept welcome from
// `inviter_peer_id` is checked again as a new welcome would be, after the
// leave. Needs the unlocked vault.
StoreResult<InvitationTaken> leave_for_refused_invitation(ChatVault& vault, std::string_view space_id,
                                                          std::string_view inviter_peer_id);

}  // namespace quorvane::store::space
