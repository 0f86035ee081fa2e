#pragma once
// A commit is applied only to the state it was made on. The signed commit
// names that state inside its `commit_id`: a fresh UUID, "/", then the short
// confirmation tag (16 lowercase hex digits) of the author's key state of
// the epoch it starts from. That state depends on the epoch's secret and
// its member list, so two devices at one epoch number but on different
// sides of a race name different states. An id without the suffix (a
// member on an earlier release) names no state; such a commit is judged by
// its epoch number alone.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/group/signed_commit.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store::space {

// `fresh_id` with the state of `epoch` named after it. Needs the unlocked vault.
StoreResult<std::string> commit_id_naming_state(ChatVault& vault, std::string_view space_id, std::uint64_t epoch,
                                                std::string fresh_id);

// The state a commit names, when it names one.
std::optional<std::string_view> named_parent_state(const crypto::group::SignedSpaceCommit& commit);

// Whether a commit that opens an epoch was made on the state this device
// holds for the epoch before it. True when it names no state, when this
// device holds no key state of that epoch to compare, and for a change
// within an epoch (it touches no keys, and never loses a race). Needs the
// unlocked vault.
StoreResult<bool> made_on_state_held_here(ChatVault& vault, const crypto::group::SignedSpaceCommit& commit);

}  // namespace quorvane::store::space
