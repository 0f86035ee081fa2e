/*
 * Keeps read and delivery receipts that still have to go to a peer, until they are settled. A
 * receipt is kept, listed with its row and revision, sealed into an envelope, then settled with
 * the values it was listed with; a read receipt whose message is gone is dropped instead of
 * sealed. Read receipts replace one another per peer, while delivery receipts are kept for each
 * message. The rows live in pending_receipts and mostly go through the shared outbox helpers.
 */
#include "store/pending_receipts.hpp"

#include <utility>

#include <fmt/format.h>

#include "crypto/message_body.hpp"
#include "store/kept_envelopes.hpp"
#include "store/kept_outbox.hpp"
#include "store/outgoing_messages.hpp"
#include "store/receipts.hpp"
#include "store/sql_steps.hpp"

namespace quorvane::store {
namespace {

// Kind comes before the message id here, so the reader in list_pending_receipts takes the kind
// from column 3 and the id from column 4.
constexpr KeptOutbox kReceipts{.table = "pending_receipts", .key_columns = "peer_id, kind, message_id"};

std::string_view kind_text(ReceiptKind kind) { return kind == ReceiptKind::Read ? "read" : "delivered"; }

// Any text but "read" counts as delivered.
ReceiptKind parse_kind(std::string_view text) { return text == "read" ? ReceiptKind::Read : ReceiptKind::Delivered; }

}  // namespace

// All three conditions must hold, so the id of an outgoing message, or of one from another peer,
// gives false.
StoreResult<bool> incoming_message_stored(ChatVault& vault, std::string_view peer_id, std::string_view message_id) {
  return sql::exists(vault.connection(),
                     "SELECT 1 FROM messages WHERE id = ?1 AND peer_id = ?2 AND direction = 'incoming'", message_id,
                     peer_id);
}

StoreResult<PendingReceipt> keep_receipt(ChatVault& vault, std::string_view peer_id, std::string_view message_id,
                                         ReceiptKind kind) {
  // Leaves one read receipt per peer: after m1, reading m2 leaves only m2. A row for the same
  // message is spared, so keep_item finds it and keeps it again rather than starting a new one.
  if (kind == ReceiptKind::Read) {
    if (auto replaced = sql::execute(vault.connection(),
                                     "DELETE FROM pending_receipts WHERE peer_id = ?1 AND kind = 'read' "
                                     "AND message_id != ?2",
                                     peer_id, message_id);
        !replaced) {
      return std::unexpected(std::move(replaced.error()));
    }
  }
  auto kept = keep_item(vault, kReceipts, peer_id, kind_text(kind), message_id);
  if (!kept) {
    return std::unexpected(std::move(kept.error()));
  }
  return PendingReceipt{.row = kept->row,
                        .revision = kept->revision,
                        .peer_id = std::string(peer_id),
                        .message_id = std::string(message_id),
                        .kind = kind};
}

StoreResult<std::vector<PendingReceipt>> list_pending_receipts(ChatVault& vault, std::uint32_t limit,
                                                               std::optional<std::string_view> peer_id) {
  return list_items(vault, kReceipts, KeptListing{.limit = limit, .peer_id = peer_id}, [](RowReader& columns) {
    return PendingReceipt{.row = columns.int64(0),
                          .revision = columns.int64(1),
                          .peer_id = columns.text(2),
                          .message_id = columns.text(4),
                          .kind = parse_kind(columns.text(3))};
  });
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
  // Only a read receipt can get in here, as a delivery receipt was given true above.
  if (!*stored) {
    if (auto dropped = drop_item(vault, kReceipts, receipt.row); !dropped) {
      return std::unexpected(std::move(dropped.error()));
    }
    return Envelope{};
  }
  // Kind is part of the text because one message can have both a read and a delivery receipt
  // waiting.
  const auto slot = KeptEnvelopeSlot::of_receipt(
      receipt.peer_id, receipt.row, receipt.revision,
      fmt::format("{}:{}:{}", receipt.peer_id, kind_text(receipt.kind), receipt.message_id));
  return kept_or_sealed(vault, slot, KeptShare::Control, [&] {
    return receipt.kind == ReceiptKind::Read
               ? encrypt_dm_control_kind(vault, receipt.peer_id, crypto::message_kind::ReadReceipt{receipt.message_id})
               : encrypt_delivery_receipt(vault, receipt.peer_id, receipt.message_id);
  });
}

// Passes on the revision from the listing, so a receipt kept again in the meantime is not removed
// by the older one.
StoreResult<void> settle_pending_receipt(ChatVault& vault, const PendingReceipt& receipt) {
  return settle_item(vault, kReceipts, KeptRevision{.row = receipt.row, .revision = receipt.revision});
}

// The rows stay pending; only the listings made so far are outdated, so that settling from one of
// them does not remove a receipt that has to go again.
StoreResult<void> keep_pending_receipts_again(ChatVault& vault, std::string_view peer_id) {
  return outdate_listings_of(vault, kReceipts, peer_id);
}

StoreResult<void> drop_pending_receipts(ChatVault& vault, std::string_view peer_id) {
  return drop_items_of(vault, kReceipts, peer_id);
}

}  // namespace quorvane::store
