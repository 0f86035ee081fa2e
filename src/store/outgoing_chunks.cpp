/*
 * Tracks an upload by absence: each chunk still unconfirmed is a row of `outgoing_chunks`, and a
 * message with no such row counts as uploaded. Confirming a chunk deletes its row; when none is
 * left, the same call drops the announcement's kept envelope and then turns a receipt parked in
 * `receipts_awaiting_upload` into the message's delivery state. Forgetting deletes from both
 * tables without touching the message.
 */
#include "store/outgoing_chunks.hpp"

#include <algorithm>
#include <utility>

#include "crypto/attachment.hpp"
#include "store/reseal_marks.hpp"
#include "store/row_reader.hpp"
#include "store/sql_steps.hpp"

namespace quorvane::store {

// OR IGNORE passes over a row that clashes with one already there. A `count` of 0 writes nothing,
// which leaves the message counting as uploaded.
StoreResult<void> keep_outgoing_chunks(ChatVault& vault, std::string_view message_id, std::uint16_t count) {
  for (std::uint16_t index = 0; index < count; ++index) {
    if (auto kept = sql::execute(vault.connection(),
                                 "INSERT OR IGNORE INTO outgoing_chunks (message_id, chunk_index) VALUES (?1, ?2)",
                                 message_id, std::int64_t{index});
        !kept) {
      return kept;
    }
  }
  return {};
}

StoreResult<std::vector<std::uint16_t>> outgoing_chunks_left(ChatVault& vault, std::string_view message_id) {
  return sql::query_rows(
      vault.connection(),
      "SELECT chunk_index FROM outgoing_chunks WHERE message_id = ?1 ORDER BY chunk_index ASC",
      [](RowReader& columns) { return static_cast<std::uint16_t>(columns.int64(0)); }, message_id);
}

namespace {

// Once every chunk went, the receipt the peer gave the announcement counts.
// A message the peer has read stays read.
StoreResult<void> apply_receipt_kept_until_uploaded(ChatVault& vault, std::string_view message_id) {
  // Without a parked receipt the subquery for the peer gives NULL, the comparison is not true and
  // no row changes. A receipt parked under another peer than the message's own changes nothing
  // either.
  auto applied = sql::execute(
      vault.connection(),
      "UPDATE messages SET delivery_state = CASE WHEN (SELECT is_read FROM receipts_awaiting_upload "
      "WHERE message_id = ?1) = 1 THEN 'read' ELSE 'delivered' END "
      "WHERE id = ?1 AND direction = 'outgoing' AND delivery_state != 'read' "
      "AND peer_id = (SELECT peer_id FROM receipts_awaiting_upload WHERE message_id = ?1) "
      "AND NOT EXISTS (SELECT 1 FROM outgoing_chunks oc WHERE oc.message_id = ?1)",
      message_id);
  if (!applied) {
    return applied;
  }
  // `changes()` speaks of the latest statement, so it is read before the DELETE below. The reseal
  // mark goes only when the receipt took effect.
  if (vault.connection().changes() > 0) {
    if (auto fresh = clear_reseal_mark(vault, message_id); !fresh) {
      return fresh;
    }
  }
  // The parked row goes once no chunk is left, even when the update matched nothing, as for a
  // message already read; while a chunk waits, it stays.
  return sql::execute(vault.connection(),
                      "DELETE FROM receipts_awaiting_upload WHERE message_id = ?1 AND NOT EXISTS "
                      "(SELECT 1 FROM outgoing_chunks oc WHERE oc.message_id = ?1)",
                      message_id);
}

}  // namespace

StoreResult<bool> confirm_outgoing_chunk(ChatVault& vault, std::string_view message_id, std::uint16_t index) {
  // A chunk sealed before its conversation's session started afresh goes again.
  auto removed = sql::execute(vault.connection(),
                              "DELETE FROM outgoing_chunks WHERE message_id = ?1 AND chunk_index = ?2 "
                              "AND NOT EXISTS (SELECT 1 FROM messages_to_reseal WHERE message_id = ?1)",
                              message_id, std::int64_t{index});
  if (!removed) {
    return std::unexpected(std::move(removed.error()));
  }
  // Read at once, since the next statement replaces the count. It is false for a chunk no longer
  // waiting or a message marked for resealing; the steps below run all the same and test for
  // themselves whether chunks are left. With chunks 0, 1 and 2, confirming 0 and 1 leaves the
  // envelope alone, and confirming 2 clears it.
  const bool confirmed = vault.connection().changes() > 0;
  // The whole file is there: the announcement goes once more, sealed
  // afresh, and the peer answers that new envelope with the receipt it gave
  // the first one too early. A copy of the first one it may have answered
  // already.
  if (auto sealed_again = sql::execute(vault.connection(),
                                       "UPDATE messages SET kept_envelope_ciphertext = NULL WHERE id = ?1 "
                                       "AND kept_envelope_ciphertext IS NOT NULL AND NOT EXISTS "
                                       "(SELECT 1 FROM outgoing_chunks WHERE message_id = ?1)",
                                       message_id);
      !sealed_again) {
    return std::unexpected(std::move(sealed_again.error()));
  }
  if (auto applied = apply_receipt_kept_until_uploaded(vault, message_id); !applied) {
    return std::unexpected(std::move(applied.error()));
  }
  return confirmed;
}

StoreResult<void> keep_receipt_until_uploaded(ChatVault& vault, std::string_view peer_id,
                                              std::string_view message_id, bool is_read) {
  // The larger value wins, so the order of arrival does not matter: a read receipt lifts 0 to 1,
  // and a delivery receipt coming after it leaves the 1.
  return sql::execute(vault.connection(),
                      "INSERT INTO receipts_awaiting_upload (message_id, peer_id, is_read) VALUES (?1, ?2, ?3) "
                      "ON CONFLICT(message_id) DO UPDATE SET is_read = max(is_read, excluded.is_read)",
                      message_id, peer_id, std::int64_t{is_read ? 1 : 0});
}

StoreResult<std::optional<DeliveryState>> receipt_kept_until_uploaded(ChatVault& vault, std::string_view message_id) {
  auto is_read = sql::query_optional(vault.connection(),
                                     "SELECT is_read FROM receipts_awaiting_upload WHERE message_id = ?1",
                                     [](RowReader& columns) { return columns.int64(0); }, message_id);
  if (!is_read) {
    return std::unexpected(std::move(is_read.error()));
  }
  if (!*is_read) {
    return std::optional<DeliveryState>{};
  }
  return std::optional<DeliveryState>(**is_read == 1 ? DeliveryState::Read : DeliveryState::Delivered);
}

StoreResult<std::optional<UploadProgress>> outgoing_upload_progress(ChatVault& vault, std::string_view message_id) {
  // Integer division rounded up gives the number of chunks: a file one byte longer than two chunks
  // of size K gives (2K + 1 + K - 1) / K = 3. A file of exactly `kMaxInlineBytes` yields no row,
  // as does a message without an attachment.
  auto counted = sql::query_optional(
      vault.connection(),
      "SELECT (a.size_bytes + ?2 - 1) / ?2, "
      "(SELECT COUNT(*) FROM outgoing_chunks oc WHERE oc.message_id = m.id) "
      "FROM messages m INNER JOIN attachments a ON a.attachment_id = m.attachment_id "
      "WHERE m.id = ?1 AND m.direction = 'outgoing' AND a.size_bytes > ?3",
      [](RowReader& columns) { return std::pair{columns.int64(0), columns.int64(1)}; }, message_id,
      static_cast<std::int64_t>(crypto::AttachmentPayload::kChunkBytes),
      static_cast<std::int64_t>(crypto::AttachmentPayload::kMaxInlineBytes));
  if (!counted) {
    return std::unexpected(std::move(counted.error()));
  }
  if (!*counted) {
    return std::optional<UploadProgress>{};
  }
  const auto [total, left] = **counted;
  // With 5 chunks in all and 2 left, 3 are confirmed; the floor of 0 keeps a negative difference
  // from wrapping around in the unsigned cast.
  return UploadProgress{.confirmed = static_cast<std::uint32_t>(std::max<std::int64_t>(total - left, 0)),
                        .total = static_cast<std::uint32_t>(total)};
}

StoreResult<void> forget_outgoing_chunks(ChatVault& vault, std::string_view message_id) {
  // The receipt goes too: a late confirmation of a chunk would find none left and otherwise apply
  // it.
  if (auto forgotten = sql::execute(vault.connection(), "DELETE FROM receipts_awaiting_upload WHERE message_id = ?1",
                                    message_id);
      !forgotten) {
    return forgotten;
  }
  return sql::execute(vault.connection(), "DELETE FROM outgoing_chunks WHERE message_id = ?1", message_id);
}

StoreResult<void> forget_chunks_of_gone_messages(ChatVault& vault) {
  // NOT EXISTS covers both a message whose row is gone and one kept with `is_deleted` set.
  if (auto forgotten = sql::execute(vault.connection(),
                                    "DELETE FROM receipts_awaiting_upload WHERE NOT EXISTS (SELECT 1 FROM messages m "
                                    "WHERE m.id = receipts_awaiting_upload.message_id AND m.is_deleted = 0)");
      !forgotten) {
    return forgotten;
  }
  return sql::execute(vault.connection(),
                      "DELETE FROM outgoing_chunks WHERE NOT EXISTS (SELECT 1 FROM messages m "
                      "WHERE m.id = outgoing_chunks.message_id AND m.is_deleted = 0)");
}

}  // namespace quorvane::store
