/*
 * Keeps one mark per message in `messages_to_reseal`. A mark's mere presence makes
 * `kSealedInCurrentSession` false, which holds back confirmations, while `by_contact` tells whose
 * session start made the sealing old. Marks are set when a session starts afresh and go when the
 * message is cleared or found deleted.
 */
#include "store/reseal_marks.hpp"

#include <cstdint>

#include "store/sql_steps.hpp"

namespace quorvane::store {

StoreResult<void> mark_unconfirmed_for_resealing(ChatVault& vault, std::string_view peer_id,
                                                 FreshStartBy started_by, std::int64_t since_ms) {
  // MAX keeps the contact's mark whichever start comes first: 1 then 0 stays 1, and 0 then 1
  // becomes 1. The default `since_ms` is the lowest possible value, so it excludes no message.
  if (auto marked = sql::execute(vault.connection(),
                                 "INSERT INTO messages_to_reseal (message_id, peer_id, by_contact) "
                                 "SELECT id, peer_id, ?2 FROM messages WHERE peer_id = ?1 AND direction = 'outgoing' "
                                 "AND is_deleted = 0 AND delivery_state IN "
                                 "('encrypted_local', 'failed', 'sent_via_relay', 'sent_via_lan') AND sent_at_ms >= ?3 "
                                 "ON CONFLICT (message_id) DO UPDATE SET by_contact = MAX(by_contact, excluded.by_contact)",
                                 peer_id, std::int64_t{started_by == FreshStartBy::Contact ? 1 : 0}, since_ms);
      !marked) {
    return marked;
  }
  // The insert skips deleted messages but leaves marks they got earlier; those go here, whatever
  // `since_ms` was.
  return sql::execute(vault.connection(),
                      "DELETE FROM messages_to_reseal WHERE peer_id = ?1 AND message_id NOT IN "
                      "(SELECT id FROM messages WHERE peer_id = ?1 AND is_deleted = 0)",
                      peer_id);
}

// A mark made by this side's start has `by_contact` 0 and gives false.
StoreResult<bool> awaits_resealing_after_contacts_start(ChatVault& vault, std::string_view peer_id,
                                                         std::string_view message_id) {
  return sql::exists(vault.connection(),
                     "SELECT 1 FROM messages_to_reseal WHERE message_id = ?1 AND peer_id = ?2 AND by_contact = 1",
                     message_id, peer_id);
}

StoreResult<void> clear_reseal_mark(ChatVault& vault, std::string_view message_id) {
  return sql::execute(vault.connection(), "DELETE FROM messages_to_reseal WHERE message_id = ?1", message_id);
}

}  // namespace quorvane::store
