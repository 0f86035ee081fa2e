#include "store/outgoing_chunks.hpp"

#include <algorithm>
#include <utility>

#include "crypto/attachment.hpp"
#include "store/row_reader.hpp"
#include "store/sql_steps.hpp"

namespace quorvane::store {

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

StoreResult<bool> confirm_outgoing_chunk(ChatVault& vault, std::string_view message_id, std::uint16_t index) {
  // A chunk sealed before its conversation's session started afresh goes again.
  auto removed = sql::execute(vault.connection(),
                              "DELETE FROM outgoing_chunks WHERE message_id = ?1 AND chunk_index = ?2 "
                              "AND NOT EXISTS (SELECT 1 FROM messages_to_reseal WHERE message_id = ?1)",
                              message_id, std::int64_t{index});
  if (!removed) {
    return std::unexpected(std::move(removed.error()));
  }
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
  return confirmed;
}

StoreResult<std::optional<UploadProgress>> outgoing_upload_progress(ChatVault& vault, std::string_view message_id) {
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
  return UploadProgress{.confirmed = static_cast<std::uint32_t>(std::max<std::int64_t>(total - left, 0)),
                        .total = static_cast<std::uint32_t>(total)};
}

StoreResult<void> forget_outgoing_chunks(ChatVault& vault, std::string_view message_id) {
  return sql::execute(vault.connection(), "DELETE FROM outgoing_chunks WHERE message_id = ?1", message_id);
}

StoreResult<void> forget_chunks_of_gone_messages(ChatVault& vault) {
  return sql::execute(vault.connection(),
                      "DELETE FROM outgoing_chunks WHERE NOT EXISTS (SELECT 1 FROM messages m "
                      "WHERE m.id = outgoing_chunks.message_id AND m.is_deleted = 0)");
}

}  // namespace quorvane::store
