/*
 * Stores the moved-away mark as one `meta` row whose presence alone counts: setting writes the
 * time, clearing deletes the row, and the refusal rests on the same presence test.
 */
#include "store/moved_vault.hpp"

#include <string>

#include "store/sql_steps.hpp"
#include "store/vault_meta.hpp"

namespace quorvane::store {

StoreResult<void> mark_moved_away(ChatVault& vault) {
  return vault.set_meta(meta::kMovedAwayAtMs, std::to_string(vault.clock().now_ms()));
}

StoreResult<void> clear_moved_away(ChatVault& vault) {
  return sql::execute(vault.connection(), "DELETE FROM meta WHERE key = ?1", meta::kMovedAwayAtMs);
}

StoreResult<bool> moved_away(ChatVault& vault) {
  auto mark = vault.get_meta(meta::kMovedAwayAtMs);
  if (!mark) {
    return std::unexpected(std::move(mark.error()));
  }
  return mark->has_value();
}

StoreResult<void> refuse_if_moved_away(ChatVault& vault) {
  auto moved = moved_away(vault);
  // A failed read goes back as its own error, so it never passes for a vault that stayed.
  if (!moved) {
    return std::unexpected(std::move(moved.error()));
  }
  if (*moved) {
    return std::unexpected(permission_denied(kMovedAwayRefusal));
  }
  return {};
}

}  // namespace quorvane::store
