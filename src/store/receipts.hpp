#pragma once
// The receiving side's answers: a delivery receipt for each stored message,
// and a read receipt when the user opens the conversation. Until a road
// confirms them they are kept (pending_receipts.hpp); their effect on the
// sender's rows is incoming processing.

#include <optional>
#include <string_view>

#include "crypto/envelope.hpp"
#include "store/pending_receipts.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store {

// The delivery receipt for the peer's message `ack_msg_id`, encrypted with
// the current session, which is saved advanced; it says a file that came
// in chunks is whole, and of any other message names only its id. Without a session it fails
// with `ContactNotFound`: a receipt never opens a conversation. Needs the
// unlocked vault.
StoreResult<crypto::WireEnvelope> encrypt_delivery_receipt(ChatVault& vault, std::string_view peer_id,
                                                           std::string_view ack_msg_id);

// Clears the conversation's unread count (always, even when it then fails)
// and returns the read receipt to send for its newest incoming message
// held whole (one whose file is still arriving is not read yet);
// absent when nothing was unread, read receipts are off, the conversation is
// the user's own, it has no incoming message, or the receipt cannot be built.
StoreResult<std::optional<crypto::WireEnvelope>> mark_conversation_read_and_receipt(ChatVault& vault,
                                                                                     std::string_view peer_id);

// The same, but the read receipt is kept (pending_receipts.hpp) instead of
// encrypted, so it goes out once a road takes it.
StoreResult<std::optional<PendingReceipt>> mark_conversation_read_and_keep_receipt(ChatVault& vault,
                                                                                   std::string_view peer_id);

// Keeps the conversation's read receipt once more, for a session started
// afresh that the last one may not have reached, or for a file just made
// whole that the last one left out: when read receipts are on and nothing
// of the conversation is unread, for its newest incoming message held
// whole. Needs the unlocked vault.
StoreResult<void> keep_read_receipt_again(ChatVault& vault, std::string_view peer_id);

}  // namespace quorvane::store
