#pragma once
// A direct conversation's disappearing-message timer. Messages sent while it
// is set carry their own expiry (fixed when they are written); changing the
// timer never touches stored messages.

#include <cstdint>
#include <optional>
#include <string_view>

#include "crypto/envelope.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store {

// Stores the conversation's timer in seconds (0 or less: off) and returns
// the `set_disappearing_timer` envelope that tells the peer. `ContactNotFound`
// without a contact row. When the envelope cannot be built (locked vault, no
// session and no stored bundle, ...) the timer stays set and no envelope is
// returned. A negative value is sent as 0, which is what it means here.
StoreResult<std::optional<crypto::WireEnvelope>> set_dm_disappearing_timer(ChatVault& vault, std::string_view peer_id,
                                                                           std::int64_t seconds);

}  // namespace quorvane::store
