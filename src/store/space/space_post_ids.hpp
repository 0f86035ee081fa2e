#pragma once
// Which stored row a channel post's id names. Ids are chosen by their
// authors, so two members may send the same one; the id then belongs to
// each sender on its own: a later post from another sender is kept under
// its sender-scoped id ("{id}@{sender}") and never takes over or blocks the
// row already stored, and each author's edits and deletions find their own
// row. A received id may not contain '@', so nobody can claim a scoped id.
//
// Events that name a post (a reply's root, a reaction, an edit, a deletion,
// a pin) carry only the post's own id. Where several posts of a channel share
// it, every device picks the same one from what they all hold: the sender's
// own post, else the one sent first (ties by author). A copy of an id can
// only be made after its post was read, so the post sent first is the
// original unless its copier claims an earlier time. The local user's
// changes go out under the post's own id, and only where that id picks the
// very row acted on, so every device lands them on the same post.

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

// The row of the workspace channel that `referrer_peer_id`'s event naming
// `message_id` reaches here, or none when no post of the channel has that
// id. An id with an '@' names no post.
StoreResult<std::optional<std::string>> referenced_row_id(ChatVault& vault, std::string_view message_id,
                                                          std::string_view space_id, std::string_view channel_id,
                                                          std::string_view referrer_peer_id);

// After a post with the own id `message_id` is stored in the channel: the
// reactions and replies on the posts sharing that id move to the post their
// senders' events reach now, so what arrived before a post lands where it
// would have landed after it.
StoreResult<void> refile_references(ChatVault& vault, std::string_view message_id, std::string_view space_id,
                                    std::string_view channel_id);

// The id under which a change of the local user (`me`) to stored row
// `row_id` goes out: the post's own id. An id stored nowhere in the channel
// goes out as given. Refused with "This message shares its id with another
// member's message, so other devices cannot tell which one is meant;
// nothing was changed" when the post's own id would reach another row.
StoreResult<std::string> outgoing_reference(ChatVault& vault, std::string_view row_id, std::string_view space_id,
                                            std::string_view channel_id, std::string_view me);

}  // namespace quorvane::store::space

namespace quorvane::store::space {

// Where a reply from `sender_peer_id` naming `root_id` is filed on this
// device. A root stored in another channel, or one that is itself a reply,
// can hold no thread here: such a reply is refused with "Thread root is not a
// message of this channel"; a root with an '@' with "Invalid message id". A
// root not stored yet may still come: its replies are kept under its id and
// appear in its thread once it lands.
enum class ThreadRoot { Stored, NotYetStored };
struct ThreadRootPlace {
  std::string row_id;  // what the reply's row is filed under
  ThreadRoot state = ThreadRoot::NotYetStored;
};
StoreResult<ThreadRootPlace> place_thread_root(ChatVault& vault, std::string_view root_id, std::string_view space_id,
                                               std::string_view channel_id, std::string_view sender_peer_id);

}  // namespace quorvane::store::space
