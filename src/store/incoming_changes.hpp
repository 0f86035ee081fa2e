#pragma once
// Changes a peer makes to messages already stored: reactions, edits and
// deletions. A peer may edit or delete only the messages it sent itself.
// None of these starts a transaction (incoming processing runs them inside its own).

#include <string_view>

#include "store/sqlite_store.hpp"

namespace quorvane::store {

// Longest reaction accepted, in Unicode scalar values (an emoji with modifiers).
inline constexpr std::size_t kMaxEmojiScalars = 8;

// Sets (`active`) or removes the peer's reaction on a message of the scope
// ("dm" or "space"). The emoji is trimmed; empty or longer than 8 scalar
// values is refused with "Invalid emoji". The message is not looked up.
// Needs no key material.
StoreResult<void> apply_reaction_row(ChatVault& vault, std::string_view scope, std::string_view message_id,
                                     std::string_view peer_id, std::string_view emoji, bool active);

// Replaces the text of a message the peer sent (trimmed; empty is accepted)
// and stamps the edit time. A message of the user's own, a deleted one or
// none at all is refused with "Peer can only edit their own sent messages".
// Needs the unlocked vault.
StoreResult<void> apply_incoming_dm_edit(ChatVault& vault, std::string_view peer_id, std::string_view target_msg_id,
                                         std::string_view new_text);

// Turns a message the peer sent into a deletion marker (empty sealed text,
// no attachment) and removes its attachment. An unknown id is no error; the
// user's own message is refused with "Peer cannot delete your own message".
// Needs the unlocked vault.
StoreResult<void> apply_incoming_dm_delete(ChatVault& vault, std::string_view peer_id,
                                           std::string_view target_msg_id);

}  // namespace quorvane::store
