#pragma once
// A direct conversation read back for the page, and clearing it.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "store/models.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store {

// Messages the page's conversation view shows.
inline constexpr std::uint32_t kConversationPageLimit = 500;

// The conversation's newest `limit` messages, oldest first (equal times in
// the order they were stored), each read as `read_message_row` reads it;
// with `before`, the newest `limit` of those older than that message of the
// conversation (none when it holds no such message), so windows read one
// after another meet exactly. Purges expired messages first, whatever the
// vault's state; then needs the unlocked vault. One row that fails to read
// fails the whole list.
StoreResult<std::vector<StoredMessage>> list_messages(ChatVault& vault, std::string_view peer_id,
                                                      std::uint32_t limit,
                                                      std::optional<std::string_view> before = std::nullopt);

// The conversation's oldest `limit` messages, oldest first, read and
// purged as `list_messages` does; a longer conversation is cut at its
// newest end (what a transcript holds).
StoreResult<std::vector<StoredMessage>> list_oldest_messages(ChatVault& vault, std::string_view peer_id,
                                                             std::uint32_t limit);

// Deletes every message of the conversation on this device only (nothing is
// sent), with the files still to send or arriving and the kept edits and
// reactions, resets its unread count and removes what no message refers to
// any more. The contact and its session stay, and so do a kept deletion and
// timer change. Needs no key material. Returns the
// number of messages deleted.
StoreResult<std::uint64_t> clear_dm_history(ChatVault& vault, std::string_view peer_id);

}  // namespace quorvane::store
