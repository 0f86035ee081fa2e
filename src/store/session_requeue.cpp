#include "store/session_requeue.hpp"

#include <cstdint>

#include "crypto/attachment.hpp"
#include "store/kept_envelopes.hpp"
#include "store/pending_changes.hpp"
#include "store/pending_receipts.hpp"
#include "store/receipts.hpp"
#include "store/reseal_marks.hpp"
#include "store/sql_steps.hpp"

namespace quorvane::store {
namespace {

// Every chunk of the files of the conversation's unconfirmed messages: what
// went of them was sealed in the older session too. ?2 the bytes of one
// chunk, ?3 the most a file carries inline.
constexpr std::string_view kEveryChunkOfUnconfirmedFiles = R"(
WITH RECURSIVE chunk(message_id, chunk_index, total) AS (
    SELECT m.id, 0, (a.size_bytes + ?2 - 1) / ?2
    FROM messages m INNER JOIN attachments a ON a.attachment_id = m.attachment_id
    WHERE m.peer_id = ?1 AND m.direction = 'outgoing' AND m.is_deleted = 0
      AND m.delivery_state IN ('encrypted_local', 'failed') AND a.size_bytes > ?3
    UNION ALL
    SELECT message_id, chunk_index + 1, total FROM chunk WHERE chunk_index + 1 < total
)
INSERT OR IGNORE INTO outgoing_chunks (message_id, chunk_index) SELECT message_id, chunk_index FROM chunk
)";

StoreResult<void> requeue_messages(ChatVault& vault, std::string_view peer_id, FreshStartBy started_by) {
  if (auto marked = mark_unconfirmed_for_resealing(vault, peer_id, started_by); !marked) {
    return marked;
  }
  if (auto queued = sql::execute(vault.connection(),
                                 "UPDATE messages SET delivery_state = 'encrypted_local' WHERE peer_id = ?1 "
                                 "AND direction = 'outgoing' AND is_deleted = 0 "
                                 "AND delivery_state IN ('sent_via_relay', 'sent_via_lan')",
                                 peer_id);
      !queued) {
    return queued;
  }
  return sql::execute(vault.connection(), kEveryChunkOfUnconfirmedFiles, peer_id,
                      static_cast<std::int64_t>(crypto::AttachmentPayload::kChunkBytes),
                      static_cast<std::int64_t>(crypto::AttachmentPayload::kMaxInlineBytes));
}

}  // namespace

StoreResult<void> requeue_for_fresh_session(ChatVault& vault, std::string_view peer_id, FreshStartBy started_by) {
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

}  // namespace quorvane::store
