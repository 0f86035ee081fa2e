#include "store/session_requeue.hpp"

#include <cstdint>
#include <limits>

#include "crypto/attachment.hpp"
#include "store/kept_envelopes.hpp"
#include "store/pending_changes.hpp"
#include "store/pending_receipts.hpp"
#include "store/receipts.hpp"
#include "store/reseal_marks.hpp"
#include "store/sql_steps.hpp"

namespace quorvane::store {
namespace {

// Every chunk of the files of the conversation's unconfirmed messages
// written at or after ?4: what went of them was sealed in the older session
// too. ?2 the bytes of one chunk, ?3 the most a file carries inline.
constexpr std::string_view kEveryChunkOfUnconfirmedFiles = R"(
WITH RECURSIVE chunk(message_id, chunk_index, total) AS (
    SELECT m.id, 0, (a.size_bytes + ?2 - 1) / ?2
    FROM messages m INNER JOIN attachments a ON a.attachment_id = m.attachment_id
    WHERE m.peer_id = ?1 AND m.direction = 'outgoing' AND m.is_deleted = 0
      AND m.delivery_state IN ('encrypted_local', 'failed') AND a.size_bytes > ?3 AND m.sent_at_ms >= ?4
    UNION ALL
    SELECT message_id, chunk_index + 1, total FROM chunk WHERE chunk_index + 1 < total
)
INSERT OR IGNORE INTO outgoing_chunks (message_id, chunk_index) SELECT message_id, chunk_index FROM chunk
)";

// The outgoing messages written at or after `since_ms` that the contact
// never confirmed, with their chunks.
StoreResult<void> requeue_messages(ChatVault& vault, std::string_view peer_id, FreshStartBy started_by,
                                   std::int64_t since_ms = std::numeric_limits<std::int64_t>::min()) {
  if (auto marked = mark_unconfirmed_for_resealing(vault, peer_id, started_by, since_ms); !marked) {
    return marked;
  }
  if (auto queued = sql::execute(vault.connection(),
                                 "UPDATE messages SET delivery_state = 'encrypted_local' WHERE peer_id = ?1 "
                                 "AND direction = 'outgoing' AND is_deleted = 0 "
                                 "AND delivery_state IN ('sent_via_relay', 'sent_via_lan') AND sent_at_ms >= ?2",
                                 peer_id, since_ms);
      !queued) {
    return queued;
  }
  return sql::execute(vault.connection(), kEveryChunkOfUnconfirmedFiles, peer_id,
                      static_cast<std::int64_t>(crypto::AttachmentPayload::kChunkBytes),
                      static_cast<std::int64_t>(crypto::AttachmentPayload::kMaxInlineBytes), since_ms);
}

// When the session before the contact's new one started (either side's
// start, or the mark of one), read before the new start is taken.
StoreResult<std::int64_t> previous_start_ms(ChatVault& vault, std::string_view peer_id) {
  auto started = sql::query_optional(vault.connection(),
                                     "SELECT last_started_ms FROM session_restarts WHERE peer_id = ?1",
                                     [](RowReader& columns) { return columns.int64(0); }, peer_id);
  if (!started) {
    return std::unexpected(std::move(started.error()));
  }
  return started->value_or(0);
}

// A contact's start within the interval of the last requeue: what was
// written since the session before it started went only in sessions the
// contact may have dropped, and goes again now; the rest waits for the
// owed requeue.
StoreResult<void> requeue_written_since_previous_start(ChatVault& vault, std::string_view peer_id) {
  auto since = previous_start_ms(vault, peer_id);
  if (!since) {
    return std::unexpected(std::move(since.error()));
  }
  if (auto forgotten = forget_kept_message_envelopes(vault, peer_id, *since); !forgotten) {
    return forgotten;
  }
  return requeue_messages(vault, peer_id, FreshStartBy::Contact, *since);
}

}  // namespace

// A contact's start within the interval of the last requeue owes one: a
// peer starting session after session makes this side seal its whole
// backlog again once a minute at most (and what was written meanwhile
// once per start).
StoreResult<bool> owe_requeue_if_lately(ChatVault& vault, std::string_view peer_id) {
  if (auto owed = sql::execute(vault.connection(),
                               "UPDATE session_restarts SET requeue_owed = 1 WHERE peer_id = ?1 "
                               "AND last_requeued_ms > 0 AND ?2 - last_requeued_ms < ?3",
                               peer_id, vault.clock().now_ms(), kRequeueIntervalMs);
      !owed) {
    return std::unexpected(std::move(owed.error()));
  }
  return vault.connection().changes() > 0;
}

StoreResult<void> note_requeued(ChatVault& vault, std::string_view peer_id) {
  return sql::execute(vault.connection(),
                      "INSERT INTO session_restarts (peer_id, due, last_started_ms, last_requeued_ms) "
                      "VALUES (?1, 0, 0, ?2) ON CONFLICT(peer_id) DO UPDATE SET "
                      "last_requeued_ms = excluded.last_requeued_ms, requeue_owed = 0",
                      peer_id, vault.clock().now_ms());
}

StoreResult<void> requeue_for_fresh_session(ChatVault& vault, std::string_view peer_id, FreshStartBy started_by) {
  if (started_by == FreshStartBy::Contact) {
    auto owed = owe_requeue_if_lately(vault, peer_id);
    if (!owed) {
      return std::unexpected(std::move(owed.error()));
    }
    if (*owed) {
      return requeue_written_since_previous_start(vault, peer_id);
    }
  }
  if (auto noted = note_requeued(vault, peer_id); !noted) {
    return noted;
  }
  // What was sealed in the old session is sealed afresh in the new one.
  if (auto forgotten = forget_kept_envelopes(vault, peer_id); !forgotten) {
    return forgotten;
  }
  if (auto messages = requeue_messages(vault, peer_id, started_by); !messages) {
    return messages;
  }
  if (auto changes = keep_dm_changes_again(vault, peer_id); !changes) {
    return changes;
  }
  if (auto receipts = keep_pending_receipts_again(vault, peer_id); !receipts) {
    return receipts;
  }
  return keep_read_receipt_again(vault, peer_id);
}

StoreResult<void> requeue_owed_sessions(ChatVault& vault) {
  auto owed = sql::query_rows(vault.connection(),
                              "SELECT peer_id FROM session_restarts WHERE requeue_owed = 1 "
                              "AND ?1 - last_requeued_ms >= ?2 ORDER BY peer_id",
                              [](RowReader& columns) { return columns.text(0); }, vault.clock().now_ms(),
                              kRequeueIntervalMs);
  if (!owed) {
    return std::unexpected(std::move(owed.error()));
  }
  for (const std::string& peer_id : *owed) {
    if (auto requeued = requeue_for_fresh_session(vault, peer_id, FreshStartBy::Contact); !requeued) {
      return requeued;
    }
  }
  return {};
}

StoreResult<std::optional<std::int64_t>> next_owed_requeue_ms(ChatVault& vault) {
  auto first = sql::query_optional(
      vault.connection(), "SELECT min(last_requeued_ms) FROM session_restarts WHERE requeue_owed = 1",
      [](RowReader& columns) { return columns.optional_int64(0); });
  if (!first) {
    return std::unexpected(std::move(first.error()));
  }
  if (!*first || !**first) {
    return std::optional<std::int64_t>{};
  }
  return std::optional<std::int64_t>(***first + kRequeueIntervalMs);
}

}  // namespace quorvane::store
