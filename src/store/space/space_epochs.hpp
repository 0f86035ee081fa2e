#pragma once
// The key state of each workspace epoch, one `space_epochs` row per
// (workspace, epoch), sealed with the vault key under "space_epoch:{}:{}" so
// a record copied to another row does not open. Rows of past epochs stay,
// so late messages of an earlier epoch still decrypt.

#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/group/epoch_state.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store::space {

// "space_epoch:{workspace}:{epoch}".
std::string space_epoch_associated_data(std::string_view space_id, std::uint64_t epoch);

// Seals the state (its JSON wiped afterwards) and writes it under its own
// workspace and epoch, replacing the row of that pair. Needs the unlocked vault.
StoreResult<void> save_space_epoch(ChatVault& vault, const crypto::group::GroupEpochState& state);

// The state stored for the pair. No row is `Crypto` (EpochMismatch) naming
// the workspace's current epoch (0 without a workspace) and the asked one;
// a record that does not open is `Crypto` (DecryptionFailed); one that does
// not read is `Serialization`. Needs the unlocked vault.
StoreResult<crypto::group::GroupEpochState> load_space_epoch(ChatVault& vault, std::string_view space_id,
                                                             std::uint64_t epoch);

}  // namespace quorvane::store::space
