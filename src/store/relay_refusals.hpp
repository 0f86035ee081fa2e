#pragma once
// The relay's answers about the envelope of an outgoing direct message, as
// the sender's record of that message takes them, and the marks a send
// attempt leaves before any answer. A relay's refusal changes no mark, nor
// does a road that took nothing: what waits is sent again by itself by the
// retry queue, so it reads waiting; only what never can go reads failed.

#include <string_view>

#include "store/sqlite_store.hpp"

namespace quorvane::store {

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

// The message can never go (too long to travel): it reads "failed", is
// marked too long so no flush lists it again, and loses the envelope no
// relay takes; its transport stays. True when the message changed. Needs no
// key material.
StoreResult<bool> mark_given_up(ChatVault& vault, std::string_view message_id);

// Lists a given-up message in the queue again, for a retry the person asked
// for; sealing it marks it given up once more if it still cannot go. True
// when the message changed.
StoreResult<bool> reopen_given_up(ChatVault& vault, std::string_view message_id);

}  // namespace quorvane::store
