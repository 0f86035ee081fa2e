#include "store/receipts.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "common/uuid.hpp"
#include "crypto/message_body.hpp"
#include "store/dm_sealing.hpp"
#include "store/file_arrival.hpp"
#include "store/outgoing_messages.hpp"
#include "store/pending_receipts.hpp"
#include "store/sql_steps.hpp"
#include "store/vault_meta.hpp"

namespace quorvane::store {
namespace {

StoreResult<bool> has_unread(ChatVault& vault, std::string_view peer_id) {
  auto count = sql::query_optional(vault.connection(), "SELECT unread_count FROM contacts WHERE peer_id = ?1",
                                   [](RowReader& columns) { return columns.int64(0); }, peer_id);
  if (!count) {
    return std::unexpected(std::move(count.error()));
  }
  return count->value_or(0) >= 1;
}

// Rows of this device's own over "local" (a notice, the call log) are no
// message of the peer's, which a receipt could name; nor is one whose file
// is still arriving, which is not read before it is here whole.
StoreResult<std::optional<std::string>> newest_incoming_message_id(ChatVault& vault, std::string_view peer_id) {
  return sql::query_optional(
      vault.connection(),
      "SELECT id FROM messages m WHERE m.peer_id = ?1 AND m.direction = 'incoming' AND m.transport <> 'local' "
      "AND (m.attachment_id IS NULL OR EXISTS (SELECT 1 FROM attachments a WHERE a.attachment_id = m.attachment_id)) "
      "ORDER BY m.sent_at_ms DESC LIMIT 1",
      [](RowReader& columns) { return columns.text(0); }, peer_id);
}

}  // namespace

StoreResult<crypto::WireEnvelope> encrypt_delivery_receipt(ChatVault& vault, std::string_view peer_id,
                                                           std::string_view ack_msg_id) {
  auto material = vault.require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  auto stored = vault.load_session(peer_id, SessionsToOpen::CurrentOnly);
  if (!stored) {
    return std::unexpected(std::move(stored.error()));
  }
  if (!*stored) {
    return std::unexpected(StoreError(StoreError::ContactNotFound{std::string(peer_id)}));
  }
  // `whole` is said only of a file that came in chunks and is here whole;
  // the receipt of anything else is the message's id alone, as every peer
  // writes it. One kept for a file still arriving says only that it came.
  auto whole = holds_chunked_file_whole(vault, peer_id, ack_msg_id);
  if (!whole) {
    return std::unexpected(std::move(whole.error()));
  }
  const std::string id = uuid::v4(vault.random());
  const std::int64_t now_ms = vault.clock().now_ms();
  const crypto::DecryptedMessageBody body{.client_msg_id = id,
                                          .kind = crypto::message_kind::DeliveryReceipt{std::string(ack_msg_id), *whole},
                                          .text = {},
                                          .sent_at_ms = now_ms,
                                          .reply_to_msg_id = std::nullopt,
                                          .attachment = std::nullopt,
                                          .expires_at_ms = std::nullopt};
  auto sealed = seal_body_for_peer(vault, std::move((*stored)->current), body,
                                   EnvelopeAddress{id, std::string(peer_id), now_ms});
  if (!sealed) {
    return std::unexpected(std::move(sealed.error()));
  }
  return std::move(sealed->envelope);
}

namespace {

// Clears the unread count and names the newest incoming message when a read
// receipt is due for it.
StoreResult<std::optional<std::string>> read_receipt_due(ChatVault& vault, std::string_view peer_id) {
  using NoReceipt = std::optional<std::string>;
  auto unread = has_unread(vault, peer_id);
  if (!unread) {
    return std::unexpected(std::move(unread.error()));
  }
  if (auto reset = sql::execute(vault.connection(), "UPDATE contacts SET unread_count = 0 WHERE peer_id = ?1", peer_id);
      !reset) {
    return std::unexpected(std::move(reset.error()));
  }
  if (!*unread) {
    return NoReceipt{};
  }
  auto setting = vault.get_meta(meta::kSendReadReceipts);
  if (!setting) {
    return std::unexpected(std::move(setting.error()));
  }
  if (!meta::read_flag(*setting)) {
    return NoReceipt{};
  }
  auto material = vault.require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  if (peer_id == (*material)->peer_id) {
    return NoReceipt{};
  }
  // One receipt for the newest message covers every earlier one.
  return newest_incoming_message_id(vault, peer_id);
}

}  // namespace

StoreResult<std::optional<crypto::WireEnvelope>> mark_conversation_read_and_receipt(ChatVault& vault,
                                                                                     std::string_view peer_id) {
  using NoReceipt = std::optional<crypto::WireEnvelope>;
  auto newest = read_receipt_due(vault, peer_id);
  if (!newest) {
    return std::unexpected(std::move(newest.error()));
  }
  if (!*newest) {
    return NoReceipt{};
  }
  // A receipt that cannot be built (no session and no bundle) is simply not sent.
  auto receipt = encrypt_dm_control_kind(vault, peer_id, crypto::message_kind::ReadReceipt{std::move(**newest)});
  if (!receipt) {
    return NoReceipt{};
  }
  return NoReceipt{std::move(*receipt)};
}

StoreResult<void> keep_read_receipt_again(ChatVault& vault, std::string_view peer_id) {
  auto unread = has_unread(vault, peer_id);
  if (!unread) {
    return std::unexpected(std::move(unread.error()));
  }
  auto setting = vault.get_meta(meta::kSendReadReceipts);
  if (!setting) {
    return std::unexpected(std::move(setting.error()));
  }
  if (*unread || !meta::read_flag(*setting)) {
    return {};
  }
  auto newest = newest_incoming_message_id(vault, peer_id);
  if (!newest) {
    return std::unexpected(std::move(newest.error()));
  }
  if (!*newest) {
    return {};
  }
  auto kept = keep_receipt(vault, peer_id, **newest, ReceiptKind::Read);
  if (!kept) {
    return std::unexpected(std::move(kept.error()));
  }
  return {};
}

StoreResult<std::optional<PendingReceipt>> mark_conversation_read_and_keep_receipt(ChatVault& vault,
                                                                                   std::string_view peer_id) {
  using NoReceipt = std::optional<PendingReceipt>;
  auto newest = read_receipt_due(vault, peer_id);
  if (!newest) {
    return std::unexpected(std::move(newest.error()));
  }
  if (!*newest) {
    return NoReceipt{};
  }
  auto kept = keep_receipt(vault, peer_id, **newest, ReceiptKind::Read);
  if (!kept) {
    return std::unexpected(std::move(kept.error()));
  }
  return NoReceipt{std::move(*kept)};
}

}  // namespace quorvane::store
