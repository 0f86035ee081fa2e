#include "store/message_rows.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "common/text.hpp"
#include "store/attachments.hpp"
#include "store/message_stars.hpp"
#include "store/message_text.hpp"
#include "store/row_reader.hpp"
#include "store/sealed_json.hpp"
#include "store/sql_steps.hpp"

namespace quorvane::store {
namespace {

StoreResult<std::string> open_message_text(const crypto::VaultKey& key, std::string_view message_id,
                                           std::string_view peer_id, std::span<const std::uint8_t> sealed) {
  auto plain = open_bytes(key, message_associated_data(message_id, peer_id), sealed);
  if (!plain) {
    return std::unexpected(std::move(plain.error()));
  }
  return text::decode_utf8_lossy(std::span<const std::uint8_t>(*plain));
}

}  // namespace

std::string message_associated_data(std::string_view message_id, std::string_view peer_id) {
  return fmt::format("msg:{}:{}", message_id, peer_id);
}

StoreResult<StoredMessage> read_message_row(ChatVault& vault, const sqlite::Statement& row) {
  auto material = vault.require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  RowReader columns(row);
  StoredMessage message;
  message.id = columns.text(0);
  message.peer_id = columns.text(1);
  message.direction = parse_message_direction(columns.text(2));
  const std::vector<std::uint8_t> sealed_body = columns.blob(3);
  message.sent_at_ms = columns.int64(4);
  message.delivery_state = parse_delivery_state(columns.text(5));
  message.transport = columns.text(6);
  const std::string proof_json = columns.text(7);
  message.reply_to_msg_id = columns.optional_text(8);
  const std::optional<std::string> attachment_id = columns.optional_text(9);
  message.edited_at_ms = columns.optional_int64(10);
  message.expires_at_ms = columns.optional_int64(11);
  message.is_deleted = columns.int64(12) != 0;
  if (auto failed = columns.failure()) {
    return std::unexpected(std::move(*failed));
  }

  // A deleted message's body is never opened: its text is gone by definition.
  if (!message.is_deleted) {
    auto text = open_message_text((*material)->vault_key, message.id, message.peer_id, sealed_body);
    if (!text) {
      return std::unexpected(std::move(text.error()));
    }
    message.text = std::move(*text);
  }
  auto proof = read_ciphertext_proof(proof_json);
  if (!proof) {
    return std::unexpected(std::move(proof.error()));
  }
  message.proof = std::move(*proof);
  if (message.reply_to_msg_id) {
    auto preview = load_dm_reply_preview(vault, message.peer_id, *message.reply_to_msg_id);
    if (!preview) {
      return std::unexpected(std::move(preview.error()));
    }
    message.reply_preview = std::move(*preview);
  }
  if (attachment_id && !message.is_deleted) {
    auto attachment = load_attachment_meta(vault, *attachment_id);
    if (!attachment) {
      return std::unexpected(std::move(attachment.error()));
    }
    message.attachment = std::move(*attachment);
  }
  auto reactions = load_reactions(vault, kDirectScope, message.id);
  if (!reactions) {
    return std::unexpected(std::move(reactions.error()));
  }
  message.reactions = std::move(*reactions);
  message.is_starred = !message.is_deleted && is_message_starred(vault, kDirectScope, message.id);
  return message;
}

StoreResult<std::optional<OutgoingRow>> find_live_outgoing_message(ChatVault& vault, std::string_view peer_id,
                                                                   std::string_view message_id) {
  const std::string query = fmt::format(
      "SELECT {} FROM messages WHERE id = ?1 AND peer_id = ?2 AND direction = 'outgoing' AND is_deleted = 0",
      kMessageRowColumns);
  auto statement = sql::prepare(vault.connection(), query, message_id, peer_id);
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  auto row = sql::next_row(*statement);
  if (!row) {
    return std::unexpected(std::move(row.error()));
  }
  if (!*row) {
    return std::optional<OutgoingRow>{};
  }
  auto message = read_message_row(vault, *statement);
  if (!message) {
    return std::unexpected(std::move(message.error()));
  }
  constexpr int kAttachmentIdColumn = 9;
  auto attachment_id = sql::lift(statement->column_optional_text(kAttachmentIdColumn));
  if (!attachment_id) {
    return std::unexpected(std::move(attachment_id.error()));
  }
  return std::optional<OutgoingRow>{OutgoingRow{std::move(*message), std::move(*attachment_id)}};
}

StoreResult<std::optional<std::string>> load_dm_reply_preview(ChatVault& vault, std::string_view peer_id,
                                                              std::string_view target_message_id) {
  auto material = vault.require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  auto statement = sql::prepare(vault.connection(),
                                "SELECT body_ciphertext, is_deleted FROM messages WHERE id = ?1 AND peer_id = ?2",
                                target_message_id, peer_id);
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  auto row = sql::next_row(*statement);
  if (!row) {
    return std::unexpected(std::move(row.error()));
  }
  if (!*row) {
    return std::optional<std::string>{};
  }
  RowReader columns(*statement);
  const std::vector<std::uint8_t> sealed_body = columns.blob(0);
  const bool deleted = columns.int64(1) != 0;
  if (auto failed = columns.failure()) {
    return std::unexpected(std::move(*failed));
  }
  if (deleted) {
    return std::optional<std::string>{std::string(kDeletedReplyPreview)};
  }
  auto text = open_message_text((*material)->vault_key, target_message_id, peer_id, sealed_body);
  if (!text) {
    return std::unexpected(std::move(text.error()));
  }
  auto shown = searchable_display_text(*text);
  const std::string_view display = shown ? std::string_view(shown->display) : std::string_view(*text);
  return std::optional<std::string>{text::truncate_scalars(display, kReplyPreviewScalars)};
}

StoreResult<std::vector<ReactionSummary>> load_reactions(ChatVault& vault, std::string_view scope,
                                                         std::string_view message_id) {
  auto material = vault.require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  const std::string& local_peer_id = (*material)->peer_id;
  auto statement = sql::prepare(vault.connection(),
                                "SELECT emoji, peer_id FROM message_reactions "
                                "WHERE scope = ?1 AND message_id = ?2 ORDER BY updated_at_ms ASC",
                                scope, message_id);
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  // std::string compares by bytes, which gives the emoji order the page expects.
  std::map<std::string, std::vector<std::string>> peers_by_emoji;
  for (;;) {
    auto row = sql::next_row(*statement);
    if (!row) {
      return std::unexpected(std::move(row.error()));
    }
    if (!*row) {
      break;
    }
    RowReader columns(*statement);
    std::string emoji = columns.text(0);
    std::string peer = columns.text(1);
    if (auto failed = columns.failure()) {
      return std::unexpected(std::move(*failed));
    }
    peers_by_emoji[std::move(emoji)].push_back(std::move(peer));
  }
  std::vector<ReactionSummary> summaries;
  summaries.reserve(peers_by_emoji.size());
  for (auto& [emoji, peers] : peers_by_emoji) {
    const bool mine = std::ranges::find(peers, local_peer_id) != peers.end();
    summaries.push_back(ReactionSummary{emoji, peers.size(), std::move(peers), mine});
  }
  return summaries;
}

}  // namespace quorvane::store
