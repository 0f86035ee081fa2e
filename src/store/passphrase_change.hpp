#pragma once
// Changing how the vault is protected: from one passphrase to another, to or
// from a device key (32 random bytes kept in `meta`, so the vault opens
// without a passphrase), or from one device key to a fresh one. Every sealed
// value of the vault is sealed again under the new key with its unchanged
// associated data.

#include <optional>
#include <string_view>

#include "store/models.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store {

// Shortest accepted passphrase, in Unicode scalar values after trimming.
inline constexpr std::size_t kMinVaultPassphraseChars = 4;

// Needs the unlocked vault. A passphrase-protected vault first proves
// `current_passphrase` as `unlock` does (`proven_passphrase_key`); an
// unprotected one ignores it. `new_passphrase` trimmed of Unicode white
// space becomes the passphrase (at least 4 characters); absent, empty or
// blank switches to a fresh random device key. All values are opened and
// re-sealed before one transaction writes them and the protection settings;
// on any failure the file, the settings and the in-memory key are as before.
// Values that hold no secret (a used one-time pre-key's emptied secret) are
// left as they are. Returns the profile summary after the change.
StoreResult<LocalProfileSummary> change_passphrase(ChatVault& vault, std::optional<std::string_view> current_passphrase,
                                                   std::optional<std::string_view> new_passphrase);

}  // namespace quorvane::store
