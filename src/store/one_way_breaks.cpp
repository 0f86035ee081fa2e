#include "store/one_way_breaks.hpp"

#include <cstdint>
#include <utility>

#include "store/session_restart.hpp"
#include "store/sql_steps.hpp"

namespace quorvane::store {
namespace {

// A message that went by a road at least an interval ago, after the last
// receipt and the last session start, and that the contact never confirmed.
// Only messages since then are looked at, so the history is not.
StoreResult<bool> sent_unanswered(ChatVault& vault, std::string_view peer_id) {
  return sql::exists(vault.connection(),
                     "SELECT 1 FROM messages WHERE peer_id = ?1 AND direction = 'outgoing' AND is_deleted = 0 "
                     "AND delivery_state IN ('sent_via_relay', 'sent_via_lan') AND sent_at_ms <= ?2 "
                     "AND sent_at_ms >= COALESCE((SELECT MAX(last_receipt_ms, last_started_ms) "
                     "FROM session_restarts WHERE peer_id = ?1), 0)",
                     peer_id, vault.clock().now_ms() - kSessionStartIntervalMs);
}

}  // namespace

StoreResult<void> note_receipt_from(ChatVault& vault, std::string_view peer_id) {
  return sql::execute(vault.connection(),
                      "INSERT INTO session_restarts (peer_id, due, last_receipt_ms) VALUES (?1, 0, ?2) "
                      "ON CONFLICT(peer_id) DO UPDATE SET last_receipt_ms = excluded.last_receipt_ms",
                      peer_id, vault.clock().now_ms());
}

StoreResult<bool> heal_one_way_break(ChatVault& vault, std::string_view peer_id) {
  auto lately = session_started_lately(vault, peer_id);
  if (!lately || *lately) {
    return lately ? StoreResult<bool>(false) : std::unexpected(std::move(lately.error()));
  }
  auto unanswered = sent_unanswered(vault, peer_id);
  if (!unanswered || !*unanswered) {
    return unanswered;
  }
  auto restarted = restart_or_await_bundle(vault, peer_id);
  return restarted ? StoreResult<bool>(true) : std::unexpected(std::move(restarted.error()));
}

}  // namespace quorvane::store
