#include "store/message_rewrites.hpp"

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "store/attachment_chunks.hpp"
#include "store/message_rows.hpp"
#include "store/outgoing_chunks.hpp"
#include "store/row_reader.hpp"
#include "store/sealed_json.hpp"
#include "store/sealed_text.hpp"
#include "store/sql_steps.hpp"

namespace quorvane::store {

namespace {

// The sealed text as stored and whether the message shows as edited.
struct StoredText {
  std::vector<std::uint8_t> sealed;
  bool edited = false;
};

}  // namespace

StoreResult<void> rewrite_message_text(ChatVault& vault, const crypto::VaultKey& key, std::string_view message_id,
                                       std::string_view peer_id, std::string_view text) {
  auto stored = sql::query_optional(
      vault.connection(), "SELECT body_ciphertext, edited_at_ms IS NOT NULL FROM messages WHERE id = ?1 AND peer_id = ?2",
      [](RowReader& columns) { return StoredText{columns.blob(0), columns.int64(1) != 0}; }, message_id, peer_id);
  if (!stored) {
    return std::unexpected(std::move(stored.error()));
  }
  // The same text again changes nothing: nothing is written, and nothing
  // asks the disk for the syncs of a truncation.
  if (*stored && sealed_text_equals(key, message_associated_data(message_id, peer_id), (*stored)->sealed, text)) {
    if ((*stored)->edited) {
      return {};
    }
    return sql::execute(vault.connection(), "UPDATE messages SET edited_at_ms = ?3 WHERE id = ?1 AND peer_id = ?2",
                        message_id, peer_id, vault.clock().now_ms());
  }
  auto sealed = seal_bytes(key, message_associated_data(message_id, peer_id), as_bytes(text), vault.random());
  if (!sealed) {
    return std::unexpected(std::move(sealed.error()));
  }
  auto written = sql::execute(vault.connection(),
                              "UPDATE messages SET body_ciphertext = ?3, edited_at_ms = ?4 WHERE id = ?1 AND peer_id = ?2",
                              message_id, peer_id, std::span<const std::uint8_t>(*sealed), vault.clock().now_ms());
  if (written) {
    vault.truncate_log_after_commit();  // the text before the edit
  }
  return written;
}

StoreResult<void> write_message_tombstone(ChatVault& vault, const crypto::VaultKey& key, std::string_view message_id,
                                          std::string_view peer_id, const std::optional<std::string>& attachment_id) {
  auto sealed = seal_bytes(key, message_associated_data(message_id, peer_id), as_bytes(""), vault.random());
  if (!sealed) {
    return std::unexpected(std::move(sealed.error()));
  }
  auto marked = sql::execute(vault.connection(),
                             "UPDATE messages SET body_ciphertext = ?3, attachment_id = NULL, is_deleted = 1 "
                             "WHERE id = ?1 AND peer_id = ?2 AND is_deleted = 0",
                             message_id, peer_id, std::span<const std::uint8_t>(*sealed));
  if (!marked) {
    return marked;
  }
  if (vault.connection().changes() == 0) {
    return {};  // deleted before, or never stored: nothing to erase
  }
  if (attachment_id) {
    static_cast<void>(delete_attachment_if_unreferenced(vault, *attachment_id));
  }
  // An own file deleted before its upload finished: the rest is not sent.
  static_cast<void>(forget_outgoing_chunks(vault, message_id));
  vault.truncate_log_after_commit();
  return {};
}

StoreResult<void> delete_attachment_if_unreferenced(ChatVault& vault, std::string_view attachment_id) {
  if (auto dropped = drop_transfer_if_unnamed(vault, attachment_id); !dropped) {
    return dropped;
  }
  // Another message (a retried copy, or one that names a known id) may still show it.
  return sql::execute(vault.connection(),
                      "DELETE FROM attachments WHERE attachment_id = ?1 "
                      "AND NOT EXISTS (SELECT 1 FROM messages WHERE attachment_id = ?1) "
                      "AND NOT EXISTS (SELECT 1 FROM space_messages WHERE attachment_id = ?1)",
                      attachment_id);
}

}  // namespace quorvane::store
