#pragma once
// The relay's answers about the envelope of an outgoing direct message, as
// the sender's record of that message takes them, and the marks a send
// attempt leaves before any answer: waiting while a road has it, failed
// when none took it.

#include <string_view>

#include "store/sqlite_store.hpp"

namespace quorvane::store {

// A message waiting for its first confirmation reads "failed" over "relay",
// where the retry queue finds it. One a road confirmed (recorded as sent or
// confirmed by the peer, or queued again with the road it went after a new
// session began) and one that failed already keep their state and
// transport. True when the message changed. Needs no key material.
StoreResult<bool> mark_refused_by_relay(ChatVault& vault, std::string_view message_id);

// The relay took the envelope: a message of `peer_id` still waiting or
// failed reads sent over "relay", unless chunks of its attachment are still
// unconfirmed. One the peer confirmed keeps its state, and takes the road
// "relay" when it named none yet.
// True when the message changed. Needs no key material.
StoreResult<bool> mark_confirmed_by_relay(ChatVault& vault, std::string_view peer_id, std::string_view message_id);

// A send attempt begins: a message that failed before reads waiting
// ("encrypted_local" over "local") again. True when the message changed.
// Needs no key material.
StoreResult<bool> mark_sending_again(ChatVault& vault, std::string_view message_id);

// No road took the message: one still waiting reads "failed", where the
// retry queue keeps it; its transport stays. True when the message changed.
// Needs no key material.
StoreResult<bool> mark_not_handed_over(ChatVault& vault, std::string_view message_id);

}  // namespace quorvane::store
