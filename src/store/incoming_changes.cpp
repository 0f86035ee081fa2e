/*
 * Applies the changes a peer sends to messages already stored here: reactions, edits and
 * deletions. An edit or deletion looks its target up by message id and peer id together and goes
 * on only if the stored direction says the peer wrote it; the new content is then written by the
 * shared rewrite functions. Reactions live in a table of their own and need no key.
 */
#include "store/incoming_changes.hpp"

#include <optional>
#include <string>
#include <utility>

#include "common/text.hpp"
#include "store/message_rewrites.hpp"
#include "store/models.hpp"
#include "store/row_reader.hpp"
#include "store/sql_steps.hpp"

namespace quorvane::store {
namespace {

// Exactly "incoming": only then did the peer write the message.
bool is_incoming(std::string_view direction) { return direction == to_text(MessageDirection::Incoming); }

// The stored direction and attachment of a conversation's message.
struct TargetRow {
  std::string direction;
  // Empty when the message has no file, and also when the query did not select the column.
  std::optional<std::string> attachment_id;
};

// The query must take the message id as ?1 and the peer id as ?2 and return the direction first;
// an attachment id may follow as the second column.
StoreResult<std::optional<TargetRow>> read_target(ChatVault& vault, std::string_view query, std::string_view id,
                                                  std::string_view peer_id) {
  return sql::query_optional(
      vault.connection(), query,
      [](RowReader& columns) {
        return TargetRow{columns.text(0), columns.column_count() > 1 ? columns.optional_text(1) : std::nullopt};
      },
      id, peer_id);
}

}  // namespace

StoreResult<void> apply_reaction_row(ChatVault& vault, std::string_view scope, std::string_view message_id,
                                     std::string_view peer_id, std::string_view emoji, bool active) {
  // Adding and removing both use the trimmed text, so a removal sent with stray spaces still
  // matches the stored row.
  const std::string trimmed = text::trim(emoji);
  // The limit counts Unicode scalars, not bytes: a thumbs-up with a skin tone is two scalars but
  // eight bytes of UTF-8.
  if (trimmed.empty() || text::scalar_count(trimmed) > kMaxEmojiScalars) {
    return std::unexpected(StoreError(StoreError::InvalidSpaceOperation{"Invalid emoji"}));
  }
  if (active) {
    // One row per scope, message, peer and emoji; a repeat only renews its time.
    return sql::execute(vault.connection(),
                        "INSERT OR REPLACE INTO message_reactions (scope, message_id, peer_id, emoji, updated_at_ms) "
                        "VALUES (?1, ?2, ?3, ?4, ?5)",
                        scope, message_id, peer_id, trimmed, vault.clock().now_ms());
  }
  // Removing a reaction that is not there matches no row and still succeeds, so a repeated removal
  // does no harm.
  return sql::execute(vault.connection(),
                      "DELETE FROM message_reactions WHERE scope = ?1 AND message_id = ?2 AND peer_id = ?3 "
                      "AND emoji = ?4",
                      scope, message_id, peer_id, trimmed);
}

StoreResult<void> apply_incoming_dm_edit(ChatVault& vault, std::string_view peer_id, std::string_view target_msg_id,
                                         std::string_view new_text) {
  auto material = vault.require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  // A deleted message is left out here, so a late edit cannot put text back into a deletion
  // marker.
  auto target = read_target(vault, "SELECT direction FROM messages WHERE id = ?1 AND peer_id = ?2 AND is_deleted = 0",
                            target_msg_id, peer_id);
  if (!target) {
    return std::unexpected(std::move(target.error()));
  }
  // A missing, deleted or own message and one from another conversation all get the same refusal,
  // so the answer does not tell the cases apart.
  if (!*target || !is_incoming((*target)->direction)) {
    return std::unexpected(permission_denied("Peer can only edit their own sent messages"));
  }
  return rewrite_message_text(vault, (*material)->vault_key, target_msg_id, peer_id, text::trim(new_text));
}

StoreResult<void> apply_incoming_dm_delete(ChatVault& vault, std::string_view peer_id,
                                           std::string_view target_msg_id) {
  auto material = vault.require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  // Deleted rows are not filtered out as they are for edits: a repeated deletion finds the marker
  // and writes it again instead of failing.
  auto target = read_target(vault, "SELECT direction, attachment_id FROM messages WHERE id = ?1 AND peer_id = ?2",
                            target_msg_id, peer_id);
  if (!target) {
    return std::unexpected(std::move(target.error()));
  }
  // An unknown message counts as success, since nothing is left to delete; only an attempt on
  // one's own message is refused.
  if (!*target) {
    return {};
  }
  if (!is_incoming((*target)->direction)) {
    return std::unexpected(permission_denied("Peer cannot delete your own message"));
  }
  // The row stays as a deletion marker; its reactions go with it only when the row itself goes.
  return write_message_tombstone(vault, (*material)->vault_key, target_msg_id, peer_id, (*target)->attachment_id);
}

}  // namespace quorvane::store
