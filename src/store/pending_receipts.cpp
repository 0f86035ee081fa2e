#include "store/pending_receipts.hpp"

#include <utility>

#include "crypto/message_body.hpp"
#include "store/outgoing_messages.hpp"
#include "store/receipts.hpp"
#include "store/sql_steps.hpp"

namespace quorvane::store {
namespace {

std::string_view kind_text(ReceiptKind kind) { return kind == ReceiptKind::Read ? "read" : "delivered"; }

ReceiptKind parse_kind(std::string_view text) { return text == "read" ? ReceiptKind::Read : ReceiptKind::Delivered; }

StoreResult<std::optional<PendingReceipt>> find_receipt(ChatVault& vault, std::string_view peer_id,
                                                        std::string_view message_id, ReceiptKind kind) {
  return sql::query_optional(
      vault.connection(),
      "SELECT rowid, revision FROM pending_receipts WHERE peer_id = ?1 AND message_id = ?2 AND kind = ?3",
      [&](RowReader& columns) {
        return PendingReceipt{.row = columns.int64(0),
                              .revision = columns.int64(1),
                              .peer_id = std::string(peer_id),
                              .message_id = std::string(message_id),
                              .kind = kind};
      },
      peer_id, message_id, kind_text(kind));
}

StoreResult<void> drop_receipt(ChatVault& vault, const PendingReceipt& receipt) {
  return sql::execute(vault.connection(), "DELETE FROM pending_receipts WHERE rowid = ?1", receipt.row);
}

}  // namespace

StoreResult<bool> incoming_message_stored(ChatVault& vault, std::string_view peer_id, std::string_view message_id) {
  return sql::exists(vault.connection(),
                     "SELECT 1 FROM messages WHERE id = ?1 AND peer_id = ?2 AND direction = 'incoming'", message_id,
                     peer_id);
}

StoreResult<PendingReceipt> keep_receipt(ChatVault& vault, std::string_view peer_id, std::string_view message_id,
                                         ReceiptKind kind) {
  if (kind == ReceiptKind::Read) {
    if (auto replaced = sql::execute(vault.connection(),
                                     "DELETE FROM pending_receipts WHERE peer_id = ?1 AND kind = 'read' "
                                     "AND message_id != ?2",
                                     peer_id, message_id);
        !replaced) {
      return std::unexpected(std::move(replaced.error()));
    }
  }
  auto kept = sql::execute(vault.connection(),
                           "INSERT INTO pending_receipts (peer_id, message_id, kind) VALUES (?1, ?2, ?3) "
                           "ON CONFLICT (peer_id, kind, message_id) DO UPDATE SET revision = revision + 1",
                           peer_id, message_id, kind_text(kind));
  if (!kept) {
    return std::unexpected(std::move(kept.error()));
  }
  auto row = find_receipt(vault, peer_id, message_id, kind);
  if (!row) {
    return std::unexpected(std::move(row.error()));
  }
  if (!*row) {
    return std::unexpected(StoreError(StoreError::NotInitialized{}));
  }
  return std::move(**row);
}

StoreResult<std::vector<PendingReceipt>> list_pending_receipts(ChatVault& vault, std::uint32_t limit,
                                                               std::optional<std::string_view> peer_id) {
  auto material = vault.require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  return sql::query_rows(
      vault.connection(),
      "SELECT p.rowid, p.revision, p.peer_id, p.message_id, p.kind FROM pending_receipts p "
      "INNER JOIN contacts c ON c.peer_id = p.peer_id WHERE c.is_blocked = 0 AND (?2 = 0 OR p.peer_id = ?3) "
      "ORDER BY p.rowid LIMIT ?1",
      [](RowReader& columns) {
        return PendingReceipt{.row = columns.int64(0),
                              .revision = columns.int64(1),
                              .peer_id = columns.text(2),
                              .message_id = columns.text(3),
                              .kind = parse_kind(columns.text(4))};
      },
      limit, std::int64_t{peer_id ? 1 : 0}, peer_id.value_or(std::string_view()));
}

StoreResult<std::optional<crypto::WireEnvelope>> encrypt_pending_receipt(ChatVault& vault,
                                                                         const PendingReceipt& receipt) {
  using Envelope = std::optional<crypto::WireEnvelope>;
  auto material = vault.require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  // A delivery receipt stands for the arrival, which a message that expired
  // on its way or since has had; clearing the conversation drops its receipts.
  auto stored = receipt.kind == ReceiptKind::Read
                    ? incoming_message_stored(vault, receipt.peer_id, receipt.message_id)
                    : StoreResult<bool>(true);
  if (!stored) {
    return std::unexpected(std::move(stored.error()));
  }
  if (!*stored) {
    if (auto dropped = drop_receipt(vault, receipt); !dropped) {
      return std::unexpected(std::move(dropped.error()));
    }
    return Envelope{};
  }
  auto envelope = receipt.kind == ReceiptKind::Read
                      ? encrypt_dm_control_kind(vault, receipt.peer_id,
                                                crypto::message_kind::ReadReceipt{receipt.message_id})
                      : encrypt_delivery_receipt(vault, receipt.peer_id, receipt.message_id);
  if (!envelope) {
    return std::unexpected(std::move(envelope.error()));
  }
  return Envelope{std::move(*envelope)};
}

StoreResult<void> settle_pending_receipt(ChatVault& vault, const PendingReceipt& receipt) {
  return sql::execute(vault.connection(), "DELETE FROM pending_receipts WHERE rowid = ?1 AND revision = ?2",
                      receipt.row, receipt.revision);
}

StoreResult<void> drop_pending_receipts(ChatVault& vault, std::string_view peer_id) {
  return sql::execute(vault.connection(), "DELETE FROM pending_receipts WHERE peer_id = ?1", peer_id);
}

}  // namespace quorvane::store
