#pragma once
// Delivery and read receipts made for the peer's messages and not yet
// confirmed by a road (the relay took it, or the peer's LAN node answered).
// A receipt is kept before it goes, so a dead road, a lost session or an
// exit leaves it to go again; the conversation's deletion takes it along.
// Delivery receipts are kept one per message; the read receipt one per
// conversation, for the newest message read, which covers every earlier one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/envelope.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store {

enum class ReceiptKind { Delivered, Read };

struct PendingReceipt {
  std::int64_t row = 0;
  std::int64_t revision = 0;  // grows each time the same receipt is kept again
  std::string peer_id;
  std::string message_id;  // the peer's message it answers
  ReceiptKind kind = ReceiptKind::Delivered;

  bool operator==(const PendingReceipt&) const = default;
};

// Keeps the receipt; a read receipt replaces the conversation's earlier
// one. Returns it as kept now. Needs no key material.
StoreResult<PendingReceipt> keep_receipt(ChatVault& vault, std::string_view peer_id, std::string_view message_id,
                                         ReceiptKind kind);

// Whether the peer's message `message_id` is stored: only a stored message
// is answered with a receipt when it is delivered again.
StoreResult<bool> incoming_message_stored(ChatVault& vault, std::string_view peer_id, std::string_view message_id);

// Up to `limit` kept receipts, oldest first, to contacts that are not
// blocked; only those to `peer_id` when it is given. Needs the unlocked vault.
StoreResult<std::vector<PendingReceipt>> list_pending_receipts(ChatVault& vault, std::uint32_t limit,
                                                               std::optional<std::string_view> peer_id = std::nullopt);

// The receipt's envelope: the one kept for its revision, else one sealed
// now with the current session and kept, when the peer has room for it.
// None while it waits for room, and for a read receipt whose message is
// gone (the receipt is then dropped). Needs the unlocked vault.
StoreResult<std::optional<crypto::WireEnvelope>> encrypt_pending_receipt(ChatVault& vault,
                                                                         const PendingReceipt& receipt);

// Drops the receipt once a road confirmed it, unless it was kept again
// since it was listed.
StoreResult<void> settle_pending_receipt(ChatVault& vault, const PendingReceipt& receipt);

// Every kept receipt of the conversation goes again, for a session started
// afresh: listings made so far settle none of them. Needs no key material.
StoreResult<void> keep_pending_receipts_again(ChatVault& vault, std::string_view peer_id);

// Drops every kept receipt of the conversation (cleared or deleted).
StoreResult<void> drop_pending_receipts(ChatVault& vault, std::string_view peer_id);

}  // namespace quorvane::store
