#pragma once
// Applying the administrative changes other members make: signed commits
// and the welcome that admits the user to a workspace. The author must be
// the envelope's sender and, for a commit, a stored member whose stored key
// verifies the signature and whose stored role allows the change. A commit
// applies whole or not at all.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/group/signed_commit.hpp"
#include "store/incoming_outcome.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store::space {

// A commit that moves the epoch must open the epoch right after the
// current one; any other is refused with "Commit for epoch {} does not
// follow the current epoch {}" and changes nothing (one that came early is
// kept aside before it gets here, see space_held_events.hpp). Needs the
// unlocked vault.
StoreResult<incoming::SpaceChanged> apply_incoming_commit(ChatVault& vault, std::string_view sender,
                                                          const crypto::group::SignedSpaceCommit& commit);

// Whether the role of `author` in `members` allows the commit's action;
// refused with the action's text, or `ContactNotFound` when the member it
// changes has no row.
StoreResult<void> authorize_commit(const crypto::group::SpaceMemberRecord& author,
                                   const crypto::group::SpaceControlAction& action,
                                   const std::vector<crypto::group::SpaceMemberRecord>& members);

// The notice of a workspace event kept because it showed the others at
// `seen_epoch`, beyond what this device can follow yet.
std::string epoch_behind_summary(std::uint64_t seen_epoch);

// Joins the workspace the welcome describes. Every member must be filed
// under the peer id its keys give, and the inviter's role in the list must
// allow inviting the user's. A workspace already held here is left as it
// is (only commits change it); the invitation is kept and reported as
// refused so the user sees the clash (see space_refused_invitations.hpp).
// Needs the unlocked vault.
StoreResult<incoming::SpaceChanged> apply_incoming_welcome(ChatVault& vault, std::string_view sender,
                                                           const crypto::group::SpaceWelcomeBundle& welcome);

// Inserts a channel of the workspace, or renames it when the workspace
// already has it; refused when another workspace holds the id.
StoreResult<void> upsert_incoming_channel(ChatVault& vault, std::string_view space_id,
                                          const crypto::group::SpaceChannelMeta& channel);

}  // namespace quorvane::store::space
