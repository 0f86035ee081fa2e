#include "store/message_rewrites.hpp"

#include <cstdint>
#include <span>
#include <utility>

#include "store/message_rows.hpp"
#include "store/sealed_json.hpp"
#include "store/sql_steps.hpp"

namespace quorvane::store {

StoreResult<void> rewrite_message_text(ChatVault& vault, const crypto::VaultKey& key, std::string_view message_id,
                                       std::string_view peer_id, std::string_view text) {
  auto sealed = seal_bytes(key, message_associated_data(message_id, peer_id), as_bytes(text), vault.random());
  if (!sealed) {
    return std::unexpected(std::move(sealed.error()));
  }
  return sql::execute(vault.connection(),
                      "UPDATE messages SET body_ciphertext = ?3, edited_at_ms = ?4 WHERE id = ?1 AND peer_id = ?2",
                      message_id, peer_id, std::span<const std::uint8_t>(*sealed), vault.clock().now_ms());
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
  return {};
}

StoreResult<void> delete_attachment_if_unreferenced(ChatVault& vault, std::string_view attachment_id) {
  // Another message (a retried copy, or one that names a known id) may still show it.
  return sql::execute(vault.connection(),
                      "DELETE FROM attachments WHERE attachment_id = ?1 "
                      "AND NOT EXISTS (SELECT 1 FROM messages WHERE attachment_id = ?1) "
                      "AND NOT EXISTS (SELECT 1 FROM space_messages WHERE attachment_id = ?1)",
                      attachment_id);
}

}  // namespace quorvane::store
