#pragma once
// Sessions a contact may still send in after they stopped being current or
// previous. A session start pushes the current session into the previous
// slot and the previous one out; when starts cross (a restore while both
// write, both sides restoring at once), the contact may still be sealing in
// the session pushed out, so it is kept here a while rather than dropped.
// Each is sealed under "sess_retired:{peer_id}:{session_id}"; its keys of
// messages not yet received stay in `skipped_message_keys` beside it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/ratchet.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store::retired_sessions {

// Most sessions kept per contact; the oldest goes first.
inline constexpr std::size_t kMaxPerContact = 3;
// A session retired longer ago than a relay keeps an envelope can have
// nothing left on its way.
inline constexpr std::int64_t kKeptForMs = 30LL * 24 * 60 * 60 * 1000;

// Moves the contact's stored previous session here (nothing without one),
// before a new session takes the previous slot. Needs the unlocked vault.
StoreResult<void> retire_previous(ChatVault& vault, std::string_view peer_id);

// The contact's retired sessions, the most recently retired first. Needs
// the unlocked vault.
StoreResult<std::vector<crypto::RatchetSession>> load(ChatVault& vault, std::string_view peer_id);

// Writes back a retired session that opened a message, with the keys it
// kept. Needs the unlocked vault.
StoreResult<void> save(ChatVault& vault, std::string_view peer_id, const crypto::RatchetSession& session);

// Drops every retired session of the contact (its sessions were dropped).
StoreResult<void> forget_peer(ChatVault& vault, std::string_view peer_id);

// What a retired session's sealing is bound to; also used when the vault key changes.
std::string associated_data(std::string_view peer_id, std::string_view session_id);

}  // namespace quorvane::store::retired_sessions
