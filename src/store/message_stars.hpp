#pragma once
// Whether a message carries the user's star. Stars name a message by scope
// ("dm" or "space") and id only; they need no key material.

#include <string_view>

#include "store/sqlite_store.hpp"

namespace quorvane::store {

inline constexpr std::string_view kDirectScope = "dm";
inline constexpr std::string_view kSpaceScope = "space";

// True when a star row exists for the scope and id; a database failure
// reads as not starred. Never fails.
bool is_message_starred(ChatVault& vault, std::string_view scope, std::string_view message_id);

}  // namespace quorvane::store
