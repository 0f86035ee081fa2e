#pragma once
// The relay's answer that it did not queue the envelope of an outgoing
// direct message, as the sender's record of that message takes it.

#include <string_view>

#include "store/sqlite_store.hpp"

namespace quorvane::store {

// A message still recorded as sent over the relay (or not yet sent) reads
// "failed" over "relay" again, where the retry queue finds it. One the peer
// confirmed, one that failed already and one another road carried keep
// their state and transport. True when the message changed. Needs no key
// material.
StoreResult<bool> mark_refused_by_relay(ChatVault& vault, std::string_view message_id);

}  // namespace quorvane::store
