/*
 * Checks the user's changes to a contact and hands each to update_contact_column, which writes one
 * column and reads the contact back. The rules kept here are the length of a name and the ban on
 * blocking oneself.
 */
#include "store/contact_flags.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "common/text.hpp"
#include "store/contacts.hpp"

namespace quorvane::store {
namespace {

std::int64_t flag_value(bool on) { return on ? 1 : 0; }

}  // namespace

StoreResult<ContactRecord> rename_contact(ChatVault& vault, std::string_view peer_id, std::string_view new_name) {
  // Trimming comes before counting, so surrounding blanks use up none of the 64 characters and a
  // name of blanks alone counts as empty.
  const std::string name = text::trim(new_name);
  const std::size_t length = text::scalar_count(name);
  if (length == 0 || length > kMaxContactNameScalars) {
    return std::unexpected(invalid("Contact name must be 1..64 characters"));
  }
  return update_contact_column(vault, peer_id, ContactColumn::DisplayName, std::string_view(name));
}

StoreResult<ContactRecord> set_contact_pinned(ChatVault& vault, std::string_view peer_id, bool pinned) {
  return update_contact_column(vault, peer_id, ContactColumn::IsPinned, flag_value(pinned));
}

StoreResult<ContactRecord> set_contact_blocked(ChatVault& vault, std::string_view peer_id, bool blocked) {
  auto material = vault.require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  // The own identifier comes from the unlocked material, which is why this setter tests the lock
  // itself before the shared update does so again.
  if (blocked && peer_id == (*material)->peer_id) {
    return std::unexpected(invalid("Cannot block local Note to Self"));
  }
  return update_contact_column(vault, peer_id, ContactColumn::IsBlocked, flag_value(blocked));
}

}  // namespace quorvane::store
