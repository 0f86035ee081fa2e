#pragma once
// The message keys of messages not yet received, kept beside their session
// rather than inside it: a session can hold up to 2000 of them, and with them
// inside, every message sent or received read and wrote them all. Each key
// is a row of its own, sealed, found by its chain's ratchet key and number.

#include <span>
#include <string_view>
#include <vector>

#include "crypto/ratchet.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store::skipped_keys {

// The kept key for the message `header` names, if any.
StoreResult<std::optional<crypto::SkippedKeyEntry>> find(ChatVault& vault, std::string_view peer_id,
                                                         std::string_view session_id,
                                                         const crypto::RatchetHeader& header);

// The key was used: it goes.
StoreResult<void> forget(ChatVault& vault, std::string_view peer_id, std::string_view session_id,
                         const crypto::SkippedKeyEntry& entry);

// Keeps `entries` (oldest first) after the session's others; past the
// session's limit the oldest go, as they would from its own list.
StoreResult<void> keep(ChatVault& vault, std::string_view peer_id, std::string_view session_id,
                       std::span<const crypto::SkippedKeyEntry> entries);

// Drops the keys of the peer's sessions other than these and the retired
// ones (replaced sessions).
StoreResult<void> keep_only_sessions(ChatVault& vault, std::string_view peer_id, std::string_view current_id,
                                     std::string_view previous_id);

// Drops every key of the peer's sessions (the sessions were dropped).
StoreResult<void> forget_peer(ChatVault& vault, std::string_view peer_id);

// What a key's sealing is bound to; also used when the vault key changes.
std::string associated_data(std::string_view peer_id, std::string_view session_id, std::string_view position);

}  // namespace quorvane::store::skipped_keys
