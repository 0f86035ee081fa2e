#pragma once
// The user's own flags on a contact: its name, pinned and blocked. Blocking
// is what the receiving and calling paths consult (contact_blocking.hpp).
// Each change is one UPDATE; the contact is then read back for the page.

#include <string_view>

#include "store/models.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store {

// Longest contact name, in Unicode scalar values.
inline constexpr std::size_t kMaxContactNameScalars = 64;

// Renames the contact to the trimmed name (1 to 64 characters, else
// "Contact name must be 1..64 characters"). `ContactNotFound` when the
// peer has no contact row. Needs the unlocked vault; a locked vault writes nothing.
StoreResult<ContactRecord> rename_contact(ChatVault& vault, std::string_view peer_id, std::string_view new_name);

// Pins or unpins the contact. `ContactNotFound` without a contact row.
// Needs the unlocked vault; a locked vault writes nothing.
StoreResult<ContactRecord> set_contact_pinned(ChatVault& vault, std::string_view peer_id, bool pinned);

// Blocks or unblocks the contact. The user's own "Note to Self" conversation
// cannot be blocked (unblocking it is allowed). `ContactNotFound` without a
// contact row. Needs the unlocked vault.
StoreResult<ContactRecord> set_contact_blocked(ChatVault& vault, std::string_view peer_id, bool blocked);

}  // namespace quorvane::store
