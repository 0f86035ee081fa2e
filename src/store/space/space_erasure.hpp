#pragma once
// Removing a whole workspace or one of its channels from this device, by
// whichever road (deleting or leaving it, being removed, an incoming channel
// deletion, a newer invitation taking its place): the rows go with
// everything that hangs off their posts (files no other message names,
// reactions, stars, transfers still arriving), and the write-ahead log is
// truncated once the enclosing transaction commits. Every road goes through
// here.

#include <string_view>

#include "store/sqlite_store.hpp"

namespace quorvane::store::space {

// Deletes the workspace: its channels, members, epochs, posts, held events
// and kept invitations go by their foreign keys. No row is no error.
StoreResult<void> erase_space(ChatVault& vault, std::string_view space_id);

// Deletes the channel and its posts (threads included).
StoreResult<void> erase_space_channel(ChatVault& vault, std::string_view space_id, std::string_view channel_id);

}  // namespace quorvane::store::space
