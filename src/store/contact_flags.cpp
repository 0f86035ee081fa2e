#include "store/contact_flags.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "common/text.hpp"
#include "store/contacts.hpp"
#include "store/sql_steps.hpp"

namespace quorvane::store {
namespace {

StoreError invalid(std::string_view sentence) {
  return StoreError(StoreError::InvalidSpaceOperation{std::string(sentence)});
}

// Runs one UPDATE of the contact's row and reads the contact back. The lock
// is checked first: the read-back needs it, and a change must not be kept
// when the caller is told it failed.
template <class Value>
StoreResult<ContactRecord> update_flag(ChatVault& vault, std::string_view statement, std::string_view peer_id,
                                       const Value& value) {
  if (auto material = vault.require_unlocked(); !material) {
    return std::unexpected(std::move(material.error()));
  }
  if (auto updated = sql::execute(vault.connection(), statement, peer_id, value); !updated) {
    return std::unexpected(std::move(updated.error()));
  }
  if (vault.connection().changes() == 0) {
    return std::unexpected(StoreError(StoreError::ContactNotFound{std::string(peer_id)}));
  }
  auto contact = get_contact(vault, peer_id);
  if (!contact) {
    return std::unexpected(std::move(contact.error()));
  }
  if (!*contact) {
    return std::unexpected(StoreError(StoreError::ContactNotFound{std::string(peer_id)}));
  }
  return std::move(**contact);
}

std::int64_t flag_value(bool on) { return on ? 1 : 0; }

}  // namespace

StoreResult<ContactRecord> rename_contact(ChatVault& vault, std::string_view peer_id, std::string_view new_name) {
  const std::string name = text::trim(new_name);
  const std::size_t length = text::scalar_count(name);
  if (length == 0 || length > kMaxContactNameScalars) {
    return std::unexpected(invalid("Contact name must be 1..64 characters"));
  }
  return update_flag(vault, "UPDATE contacts SET display_name = ?2 WHERE peer_id = ?1", peer_id,
                     std::string_view(name));
}

StoreResult<ContactRecord> set_contact_pinned(ChatVault& vault, std::string_view peer_id, bool pinned) {
  return update_flag(vault, "UPDATE contacts SET is_pinned = ?2 WHERE peer_id = ?1", peer_id, flag_value(pinned));
}

StoreResult<ContactRecord> set_contact_blocked(ChatVault& vault, std::string_view peer_id, bool blocked) {
  auto material = vault.require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  if (blocked && peer_id == (*material)->identity.peer_id()) {
    return std::unexpected(invalid("Cannot block local Note to Self"));
  }
  return update_flag(vault, "UPDATE contacts SET is_blocked = ?2 WHERE peer_id = ?1", peer_id, flag_value(blocked));
}

}  // namespace quorvane::store
