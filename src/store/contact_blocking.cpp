/*
 * Answers whether a contact is blocked, from its row, and which message kinds a block lets
 * through, from the kind alone.
 */
#include "store/contact_blocking.hpp"

#include "store/sql_steps.hpp"

namespace quorvane::store {

bool is_contact_blocked(ChatVault& vault, std::string_view peer_id) {
  return sql::int64_or_zero(vault.connection(), "SELECT is_blocked FROM contacts WHERE peer_id = ?1", peer_id) != 0;
}

bool passes_contact_block(const crypto::MessageKind& kind) {
  const auto* carried = std::get_if<crypto::message_kind::SpaceEvent>(&kind);
  if (carried == nullptr) {
    return false;
  }
  // Other space events fall through to false, so a newly added event type is held back until it is
  // named here.
  const auto& event = carried->event.value;
  return std::holds_alternative<crypto::group::SignedSpaceCommit>(event) ||
         std::holds_alternative<crypto::group::SignedSpaceMessageDelete>(event);
}

}  // namespace quorvane::store
