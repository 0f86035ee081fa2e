#pragma once
// The user's own changes to a direct conversation after sending: editing and
// deleting an own message, and adding or removing a reaction. Each change is
// written to the vault first and then returned as one control envelope for
// the peer; when that envelope cannot be built the change stays and the
// error is returned. (The peer's changes arrive through incoming_changes.hpp.)

#include <string_view>

#include "crypto/envelope.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store {

// Replaces the text of an own, not deleted message of the conversation with
// the trimmed new text and returns the `edit_message` envelope. A blank text
// fails with "Edited text cannot be empty" (before the lock is checked); any
// other message (incoming, deleted, another conversation's, unknown) with
// "You can only edit your own messages"; a text whose edit cannot travel in
// one envelope with `message_too_long`, the message unchanged. Needs the
// unlocked vault.
StoreResult<crypto::WireEnvelope> edit_dm_message(ChatVault& vault, std::string_view peer_id,
                                                  std::string_view message_id, std::string_view new_text);

// Turns an own message of the conversation into a tombstone (its attachment
// goes) and returns the `delete_message` envelope; deleting it again sends
// again. "Message not found" for no such message, "You can only delete your
// own 1-1 messages" for an incoming one. Needs the unlocked vault.
StoreResult<crypto::WireEnvelope> delete_dm_message(ChatVault& vault, std::string_view peer_id,
                                                    std::string_view message_id);

struct ReactionToggle {
  bool active = false;  // whether the user's reaction is set afterwards
  crypto::WireEnvelope envelope;
};

// Sets the user's reaction with the emoji (trimmed) on the message, or
// removes it when it is set, and returns the `reaction` envelope. An emoji
// that is blank or longer than 8 characters fails with "Invalid emoji". The
// message is not looked up. Needs the unlocked vault.
StoreResult<ReactionToggle> toggle_dm_reaction(ChatVault& vault, std::string_view peer_id,
                                               std::string_view message_id, std::string_view emoji);

}  // namespace quorvane::store
