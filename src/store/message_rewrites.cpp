#include "store/message_rewrites.hpp"

#include <cstdint>
#include <span>
#include <utility>

#include "store/attachment_chunks.hpp"
#include "store/message_rows.hpp"
#include "store/outgoing_chunks.hpp"
#include "store/sealed_json.hpp"
#include "store/sql_steps.hpp"

namespace quorvane::store {

StoreResult<void> rewrite_message_text(ChatVault& vault, const crypto::VaultKey& key, std::string_view message_id,
                                       std::string_view peer_id, std::string_view text) {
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
                             "WHERE id = ?1 AND peer_id = ?2",
                             message_id, peer_id, std::span<const std::uint8_t>(*sealed));
  if (!marked) {
    return marked;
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
