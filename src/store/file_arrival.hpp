#pragma once
// When a message with a file counts as delivered. A file sent in chunks is
// announced by its message and follows chunk by chunk, over a road that
// may be slow: the receiver answers with its delivery receipt only once
// the file is whole, and says so in the receipt. From a contact that has
// said so once, a receipt without that word (kept by an older release,
// which answered the announcement) says nothing about the file. A contact
// that never says it (any peer that writes receipts as plain ids) names the
// message it took, and its receipt counts as for any message.

#include <optional>
#include <string>
#include <string_view>

#include "store/models.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store {

// ---- the receiving side ----

// Whether a message just stored is here with all it carries: it has no
// file, or its file is complete.
bool arrived_whole(const StoredMessage& message);

// Whether the peer's message `message_id` is stored with a file that still
// waits for chunks. Needs no key material.
StoreResult<bool> file_outstanding(ChatVault& vault, std::string_view peer_id, std::string_view message_id);

// Whether the peer's message `message_id` carries a file that came in
// chunks and is stored whole. Needs no key material.
StoreResult<bool> holds_chunked_file_whole(ChatVault& vault, std::string_view peer_id, std::string_view message_id);

// The peer's message that carries the file `attachment_id`, if any. Needs
// no key material.
StoreResult<std::optional<std::string>> message_with_incoming_file(ChatVault& vault, std::string_view peer_id,
                                                                   std::string_view attachment_id);

// ---- the sending side ----

// True for a statement's outgoing `messages` row that carries no file sent
// in chunks, or whose file the peer said it holds whole (its whole-file
// receipt made the row delivered); spliced into the statements that mark
// a message read by a contact that writes whole-file receipts.
inline constexpr std::string_view kHeldWholeIfInChunks =
    "(messages.delivery_state IN ('delivered', 'read') OR NOT EXISTS (SELECT 1 FROM attachments a "
    "WHERE a.attachment_id = messages.attachment_id AND a.size_bytes > 65536))";

// The contact said a file is whole: from now on its receipts without that
// word are held for files sent in chunks. Needs no key material.
StoreResult<void> note_writes_whole_receipts(ChatVault& vault, std::string_view peer_id);

// Whether the contact ever said a file is whole. Needs no key material.
StoreResult<bool> writes_whole_receipts(ChatVault& vault, std::string_view peer_id);

// Whether the own message `message_id` to `peer_id` carries a file sent in
// chunks. Needs no key material.
StoreResult<bool> sends_file_in_chunks(ChatVault& vault, std::string_view peer_id, std::string_view message_id);

// `peer_id` holds the file of the own message `message_id` whole: none of
// its chunks needs to go again. A message to anyone else is left alone.
// The whole count when chunks were still waiting, for the page's progress.
// Needs no key material.
StoreResult<std::optional<UploadProgress>> settle_upload_held_whole(ChatVault& vault, std::string_view peer_id,
                                                                    std::string_view message_id);

}  // namespace quorvane::store
