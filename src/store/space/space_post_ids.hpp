#pragma once
// Which stored row a channel post's id names. Ids are chosen by their
// authors, so two members may send the same one; the id then belongs to
// each sender on its own: a later post from another sender is kept under
// its sender-scoped id ("{id}@{sender}") and never takes over or blocks the
// row already stored, and each author's edits and deletions find their own
// row. A received id may not contain '@', so nobody can claim a scoped id.

#include <optional>
#include <string>
#include <string_view>

#include "store/sqlite_store.hpp"

namespace quorvane::store::space {

std::string sender_scoped_message_id(std::string_view message_id, std::string_view sender_peer_id);

// The id a post from `sender_peer_id` is stored under: its own id when that
// is free, else its scoped id. Refused with "Message {} is already stored"
// when the sender already has a row for it, and with "Invalid message id"
// when the id has an '@'.
StoreResult<std::string> row_id_for_incoming_post(ChatVault& vault, std::string_view message_id,
                                                  std::string_view sender_peer_id);

// The row of the workspace channel that `author_peer_id` posted as
// `message_id`, or none.
StoreResult<std::optional<std::string>> authored_row_id(ChatVault& vault, std::string_view message_id,
                                                        std::string_view space_id, std::string_view channel_id,
                                                        std::string_view author_peer_id);

}  // namespace quorvane::store::space

namespace quorvane::store::space {

// Where a reply's thread root stands on this device. A root stored in
// another channel, or one that is itself a reply, can hold no thread here:
// such a reply is refused with "Thread root is not a message of this
// channel". A root not stored yet may still come: its replies are kept and
// appear in its thread once it lands.
enum class ThreadRoot { Stored, NotYetStored };
StoreResult<ThreadRoot> check_thread_root(ChatVault& vault, std::string_view root_id, std::string_view space_id,
                                          std::string_view channel_id);

}  // namespace quorvane::store::space
