#pragma once
// Outgoing messages whose last sealing predates a session started afresh
// with their conversation: the contact may not read it, so no road's
// confirmation of that sealing counts (the relay's answer to an envelope
// still in flight at the start, a LAN peer's) until the message is sealed
// again in the new session.

#include <string_view>

#include "store/sqlite_store.hpp"

namespace quorvane::store {

// True for a statement's `messages` row sealed in its conversation's
// current session; spliced into the statements that mark a message sent.
inline constexpr std::string_view kSealedInCurrentSession =
    "NOT EXISTS (SELECT 1 FROM messages_to_reseal r WHERE r.message_id = messages.id)";

// Marks every outgoing message of the conversation that the peer never
// confirmed (queued, failed or sent) as sealed before the new session, and
// forgets the marks of messages deleted since. Needs no key material.
StoreResult<void> mark_unconfirmed_for_resealing(ChatVault& vault, std::string_view peer_id);

// True while `peer_id`'s message waits to be sealed in the new session. Needs no key material.
StoreResult<bool> awaits_resealing(ChatVault& vault, std::string_view peer_id, std::string_view message_id);

// The message was sealed afresh; confirmations count again. Needs no key material.
StoreResult<void> note_fresh_sealing(ChatVault& vault, std::string_view message_id);

}  // namespace quorvane::store
