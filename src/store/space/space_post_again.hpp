#pragma once
// The user's own post sealed once more under the workspace's current keys,
// as it was first written (same id, text, times and file announcement).
// A member's copy that would reach the member below its position in the
// user's sender chain (later copies overtook it while it waited) goes
// sealed this way, so the member opens it with the chain it holds.

#include <optional>
#include <string_view>

#include "crypto/group/group_ciphertext.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store::space {

// None when the post is no longer the user's live post here, or its file
// is gone. Advances and saves the user's sender chain of the current epoch.
// Needs the unlocked vault.
StoreResult<std::optional<crypto::group::GroupCiphertext>> seal_own_post_again(ChatVault& vault,
                                                                                std::string_view post_id);

}  // namespace quorvane::store::space
