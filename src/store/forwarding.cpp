/*
 * Turns a stored message row back into plain content that can be sent again. The lookup picks the
 * table, reduces either kind of row to one SourceRow and rebuilds the associated data its body was
 * sealed with. The preparing function then works through that row in a fixed order: vault lock,
 * existence and expiry, deletion, text, attachment. The first step that fails ends the call with
 * its error.
 */
#include "store/forwarding.hpp"

#include <cstdint>
#include <utility>
#include <vector>

#include "common/uuid.hpp"
#include "store/attachments.hpp"
#include "store/message_rows.hpp"
#include "store/message_stars.hpp"
#include "store/row_reader.hpp"
#include "store/sealed_text.hpp"
#include "store/sql_steps.hpp"

namespace quorvane::store {
namespace {

// Hex digits of a fresh UUID that follow "att_" in a forwarded attachment's id.
constexpr std::size_t kForwardedIdDigits = 16;

// What forwarding needs of a stored row, whichever table it came from.
struct SourceRow {
  // Put together from the row's own ids, since the sealed body opens only with the same associated
  // data it was sealed under.
  std::string associated_data;
  std::vector<std::uint8_t> sealed_body;
  std::optional<std::string> attachment_id;
  std::optional<std::int64_t> expires_at_ms;
  bool is_deleted = false;
};

// An empty optional means the table has no such row, an error that the query failed. Expired and
// deleted rows come back too, for the caller to judge.
StoreResult<std::optional<SourceRow>> read_source(ChatVault& vault, bool workspace, std::string_view message_id) {
  const auto read = [workspace, message_id](RowReader& columns) {
    SourceRow source;
    // Follows the order of the SELECT columns. Two ids lead a workspace row and one leads a direct
    // row, so the body is column 2 or column 1, and the reads after it are shared.
    int next = 0;
    if (workspace) {
      // Both ids are read into locals first: C++ leaves the order of call arguments open, so two
      // `next++` inside one call could swap them.
      const std::string space_id = columns.text(next++);
      const std::string channel_id = columns.text(next++);
      source.associated_data = space_message_associated_data(message_id, space_id, channel_id);
    } else {
      source.associated_data = message_associated_data(message_id, columns.text(next++));
    }
    source.sealed_body = columns.blob(next++);
    source.attachment_id = columns.optional_text(next++);
    source.expires_at_ms = columns.optional_int64(next++);
    source.is_deleted = columns.int64(next) != 0;
    return source;
  };
  return workspace ? sql::query_optional(vault.connection(),
                                         "SELECT space_id, channel_id, body_ciphertext, attachment_id, expires_at_ms, "
                                         "is_deleted FROM space_messages WHERE id = ?1",
                                         read, message_id)
                   : sql::query_optional(vault.connection(),
                                         "SELECT peer_id, body_ciphertext, attachment_id, expires_at_ms, is_deleted "
                                         "FROM messages WHERE id = ?1",
                                         read, message_id);
}

}  // namespace

StoreResult<ForwardSource> prepare_forward_raw(ChatVault& vault, std::string_view scope, std::string_view message_id) {
  // Asked before the lookup, so a locked vault gives the same error whether or not the message
  // exists.
  auto material = vault.require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  auto source = read_source(vault, scope == kSpaceScope, message_id);
  if (!source) {
    return std::unexpected(std::move(source.error()));
  }
  // An expired message is gone already, though the purge may not have come yet.
  if (!*source || ((*source)->expires_at_ms && *(*source)->expires_at_ms <= vault.clock().now_ms())) {
    return std::unexpected(invalid("Message not found"));
  }
  // Checked after expiry, so a deleted message that has also expired is reported as not found, and
  // before decryption, so a deletion marker's body is never opened.
  if ((*source)->is_deleted) {
    return std::unexpected(invalid("Cannot forward deleted message"));
  }
  auto text = open_sealed_text((*material)->vault_key, (*source)->associated_data, (*source)->sealed_body);
  if (!text) {
    return std::unexpected(std::move(text.error()));
  }
  ForwardSource forward{std::move(*text), std::nullopt};
  if ((*source)->attachment_id) {
    // A failure here fails the whole forward; the text already opened is not handed out without
    // its file.
    auto stored = get_attachment_bytes(vault, *(*source)->attachment_id);
    if (!stored) {
      return std::unexpected(std::move(stored.error()));
    }
    // A new id: the forwarded copy is a file of its own, sent and stored anew.
    forward.attachment = RawAttachmentInput{
        "att_" + uuid::v4_simple(vault.random()).substr(0, kForwardedIdDigits), std::move(stored->meta.filename),
        std::move(stored->meta.mime_type), std::move(stored->content)};
  }
  return forward;
}

}  // namespace quorvane::store
