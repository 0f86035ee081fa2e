#pragma once
// A vault that a device transfer moved to another device stays here for
// reading, but this device stands down: it sends nothing, since the other
// device now holds the same sessions and would send under the same keys,
// and it no longer connects, since it would take the other device's
// messages. The mark stays across restarts; a vault put in place by a
// restore or a received transfer starts without it.

#include "store/sqlite_store.hpp"

namespace quorvane::store {

inline constexpr std::string_view kMovedAwayRefusal =
    "This vault was moved to another device: it sends and receives only there now";

// Marks the vault as moved away. Plain rows: works while locked.
StoreResult<void> mark_moved_away(ChatVault& vault);
// Removes the mark. Plain rows: works while locked.
StoreResult<void> clear_moved_away(ChatVault& vault);

// Whether the vault was moved away. Plain rows: works while locked.
StoreResult<bool> moved_away(ChatVault& vault);
// `PermissionDenied` `kMovedAwayRefusal` for a vault moved away.
StoreResult<void> refuse_if_moved_away(ChatVault& vault);

}  // namespace quorvane::store
