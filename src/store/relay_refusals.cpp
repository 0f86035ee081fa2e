/*
 * Moves the row of an outgoing message between waiting, failed and sent, each time with a single
 * guarded UPDATE. The WHERE clause names the states a change may start from, so a row in another
 * state stays as it is and the call returns false. Nothing is read beforehand; the count of
 * changed rows is the answer.
 */
#include "store/relay_refusals.hpp"

#include <utility>

#include <fmt/format.h>

#include "store/outgoing_chunks.hpp"
#include "store/reseal_marks.hpp"
#include "store/sql_steps.hpp"

namespace quorvane::store {

// A 'failed' row becomes 'sent_via_relay'; a 'read' row over 'local' stays 'read' and only takes
// the road 'relay'; a 'read' row already over 'relay' matches nothing and gives false. The two
// spliced conditions bind both branches, so a row marked for resealing isn't confirmed either way.
StoreResult<bool> mark_confirmed_by_relay(ChatVault& vault, std::string_view peer_id, std::string_view message_id) {
  // The peer's receipt may come before the relay's answer: the row then
  // reads delivered or read already, but not yet the road it went.
  auto updated = sql::execute(
      vault.connection(),
      fmt::format("UPDATE messages SET transport = 'relay', delivery_state = CASE "
                  "WHEN delivery_state IN ('encrypted_local', 'failed') THEN 'sent_via_relay' ELSE delivery_state END "
                  "WHERE id = ?1 AND peer_id = ?2 AND direction = 'outgoing' "
                  "AND (delivery_state IN ('encrypted_local', 'failed') "
                  "OR (delivery_state IN ('delivered', 'read') AND transport = 'local')) AND {} AND {}",
                  kUploadComplete, kSealedInCurrentSession),
      message_id, peer_id);
  if (!updated) {
    return std::unexpected(std::move(updated.error()));
  }
  return vault.connection().changes() > 0;
}

namespace {

StoreResult<bool> changed_by(ChatVault& vault, std::string_view statement, std::string_view message_id) {
  auto updated = sql::execute(vault.connection(), statement, message_id);
  if (!updated) {
    return std::unexpected(std::move(updated.error()));
  }
  // This counts the rows of the latest statement, so no other statement may run on the connection
  // in between.
  return vault.connection().changes() > 0;
}

}  // namespace

// Leaves `too_long_to_send` alone; `reopen_given_up` is what clears it.
StoreResult<bool> mark_sending_again(ChatVault& vault, std::string_view message_id) {
  return changed_by(vault,
                    "UPDATE messages SET delivery_state = 'encrypted_local', transport = 'local' "
                    "WHERE id = ?1 AND direction = 'outgoing' AND delivery_state = 'failed'",
                    message_id);
}

// 'failed' is accepted as a starting state too, so a repeated call matches again and returns true.
StoreResult<bool> mark_given_up(ChatVault& vault, std::string_view message_id) {
  return changed_by(vault,
                    "UPDATE messages SET delivery_state = 'failed', too_long_to_send = 1, "
                    "kept_envelope_ciphertext = NULL "
                    "WHERE id = ?1 AND direction = 'outgoing' AND delivery_state IN ('encrypted_local', 'failed')",
                    message_id);
}

// Only the flag changes: the row still reads 'failed', and the envelope dropped on giving up isn't
// restored.
StoreResult<bool> reopen_given_up(ChatVault& vault, std::string_view message_id) {
  return changed_by(vault, "UPDATE messages SET too_long_to_send = 0 WHERE id = ?1 AND too_long_to_send = 1",
                    message_id);
}

}  // namespace quorvane::store
