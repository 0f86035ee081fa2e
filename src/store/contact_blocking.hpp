#pragma once
// The block test of the receiving and calling paths: a blocked contact's
// envelopes are refused and it cannot be called.

#include <string_view>

#include "store/sqlite_store.hpp"

namespace quorvane::store {

// True only when the peer's contact row exists and is blocked; a missing row
// or a database failure reads as not blocked. Needs no key material.
bool is_contact_blocked(ChatVault& vault, std::string_view peer_id);

}  // namespace quorvane::store
