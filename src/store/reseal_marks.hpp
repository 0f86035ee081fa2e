#pragma once
// Outgoing messages whose last sealing predates a session started afresh
// with their conversation: the contact may not read it, so no road's
// confirmation of that sealing counts (the relay's answer to an envelope
// still in flight at the start, a LAN peer's) until the message is sealed
// again in the new session.

#include <cstdint>
#include <limits>
#include <string_view>

#include "store/sqlite_store.hpp"

namespace quorvane::store {

// True for a statement's `messages` row sealed in its conversation's
// current session; spliced into the statements that mark a message sent.
inline constexpr std::string_view kSealedInCurrentSession =
    "NOT EXISTS (SELECT 1 FROM messages_to_reseal r WHERE r.message_id = messages.id)";

// Which side started the session that made a sealing old. Only the
// contact's start may come from a vault that lost what it confirmed before
// (an older backup restored); a start of this side's leaves the contact's
// vault, and so its receipts, as they were.
enum class FreshStartBy { ThisSide, Contact };

// Marks every outgoing message of the conversation that the peer never
// confirmed (queued, failed or sent) as sealed before the new session, and
// forgets the marks of messages deleted since; only those written at or
// after `since_ms` when given. A mark the contact's start made stays the
// contact's. Needs no key material.
StoreResult<void> mark_unconfirmed_for_resealing(ChatVault& vault, std::string_view peer_id, FreshStartBy started_by,
                                                 std::int64_t since_ms = std::numeric_limits<std::int64_t>::min());

// True while `peer_id`'s message waits to be sealed again after a start of
// the contact's: a receipt sealed before that start may speak for a vault
// the contact no longer has. Needs no key material.
StoreResult<bool> awaits_resealing_after_contacts_start(ChatVault& vault, std::string_view peer_id,
                                                         std::string_view message_id);

// The message was sealed afresh, or the contact confirmed it: confirmations
// count again and nothing of it needs sealing again. Needs no key material.
StoreResult<void> clear_reseal_mark(ChatVault& vault, std::string_view message_id);

}  // namespace quorvane::store
