/*
 * Answers from the database how far a message's attachment has got, for files received from a peer
 * and files sent to one. Most functions are single queries over `messages` joined to
 * `attachments`, `finished_transfers` or `contacts`, and they match the peer as well as the id, so
 * an id paired with another peer finds nothing. Two functions write: one sets a flag on the
 * contact, the other ends a chunked upload by deleting its queued chunks.
 */
#include "store/file_arrival.hpp"

#include <cstdint>

#include "crypto/attachment.hpp"
#include "store/outgoing_chunks.hpp"
#include "store/sql_steps.hpp"

namespace quorvane::store {

static_assert(crypto::AttachmentPayload::kMaxInlineBytes == 65'536, "kHeldWholeIfInChunks spells out the inline limit");

// A message without an attachment counts as whole, and so does one whose attachment has
// `total_chunks` 0; with 3, say, the result is false.
bool arrived_whole(const StoredMessage& message) {
  // An announced file that is not complete yet counts its chunks.
  return !message.attachment || message.attachment->total_chunks == 0;
}

// True only for an incoming message that names an attachment with no `attachments` row yet. An
// unknown message gives false too, so false alone does not prove that the file is here.
StoreResult<bool> file_outstanding(ChatVault& vault, std::string_view peer_id, std::string_view message_id) {
  return sql::exists(vault.connection(),
                     "SELECT 1 FROM messages m WHERE m.id = ?1 AND m.peer_id = ?2 AND m.direction = 'incoming' "
                     "AND m.attachment_id IS NOT NULL "
                     "AND NOT EXISTS (SELECT 1 FROM attachments a WHERE a.attachment_id = m.attachment_id)",
                     message_id, peer_id);
}

StoreResult<bool> holds_chunked_file_whole(ChatVault& vault, std::string_view peer_id, std::string_view message_id) {
  // A finished transfer is one that came in chunks; its stored attachment
  // tells it was made whole rather than refused.
  return sql::exists(vault.connection(),
                     "SELECT 1 FROM messages m INNER JOIN attachments a ON a.attachment_id = m.attachment_id "
                     "INNER JOIN finished_transfers f ON f.attachment_id = m.attachment_id AND f.peer_id = m.peer_id "
                     "WHERE m.id = ?1 AND m.peer_id = ?2 AND m.direction = 'incoming'",
                     message_id, peer_id);
}

// Without an ORDER BY, which id comes back is unspecified if several incoming messages from the
// peer share the attachment.
StoreResult<std::optional<std::string>> message_with_incoming_file(ChatVault& vault, std::string_view peer_id,
                                                                   std::string_view attachment_id) {
  return sql::query_optional(
      vault.connection(),
      "SELECT id FROM messages WHERE peer_id = ?1 AND attachment_id = ?2 AND direction = 'incoming' LIMIT 1",
      [](RowReader& columns) { return columns.text(0); }, peer_id, attachment_id);
}

// The `= 0` condition makes a repeated call change no row. An unknown peer also changes nothing
// and still succeeds.
StoreResult<void> note_writes_whole_receipts(ChatVault& vault, std::string_view peer_id) {
  return sql::execute(vault.connection(),
                      "UPDATE contacts SET writes_whole_receipts = 1 WHERE peer_id = ?1 AND writes_whole_receipts = 0",
                      peer_id);
}

StoreResult<bool> writes_whole_receipts(ChatVault& vault, std::string_view peer_id) {
  return sql::exists(vault.connection(),
                     "SELECT 1 FROM contacts WHERE peer_id = ?1 AND writes_whole_receipts = 1", peer_id);
}

// The limit itself still counts as inline: 65,536 bytes gives false, 65,537 gives true.
StoreResult<bool> sends_file_in_chunks(ChatVault& vault, std::string_view peer_id, std::string_view message_id) {
  return sql::exists(vault.connection(),
                     "SELECT 1 FROM messages m INNER JOIN attachments a ON a.attachment_id = m.attachment_id "
                     "WHERE m.id = ?1 AND m.peer_id = ?2 AND m.direction = 'outgoing' AND a.size_bytes > ?3",
                     message_id, peer_id, static_cast<std::int64_t>(crypto::AttachmentPayload::kMaxInlineBytes));
}

StoreResult<std::optional<UploadProgress>> settle_upload_held_whole(ChatVault& vault, std::string_view peer_id,
                                                                    std::string_view message_id) {
  // Progress is read first because the delete below removes the message's rows from
  // `outgoing_chunks`.
  auto progress = outgoing_upload_progress(vault, message_id);
  if (!progress) {
    return std::unexpected(std::move(progress.error()));
  }
  if (auto settled = sql::execute(vault.connection(),
                                  "DELETE FROM outgoing_chunks WHERE message_id = ?1 AND EXISTS (SELECT 1 FROM messages "
                                  "WHERE id = ?1 AND peer_id = ?2 AND direction = 'outgoing')",
                                  message_id, peer_id);
      !settled) {
    return std::unexpected(std::move(settled.error()));
  }
  // `changes()` reports on the latest write on this connection, so no other write may come between
  // the delete and this check. Zero means the message is not an outgoing one to this peer or has
  // no chunks left, so a second call returns an empty result.
  if (vault.connection().changes() == 0 || !*progress) {
    return std::optional<UploadProgress>{};
  }
  // Reported as complete whatever was confirmed before: 5 of 12 becomes 12 of 12.
  return UploadProgress{.confirmed = (*progress)->total, .total = (*progress)->total};
}

}  // namespace quorvane::store
