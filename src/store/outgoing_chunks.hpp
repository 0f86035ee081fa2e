#pragma once
// The chunks of an own outgoing attachment that no road has confirmed yet.
// A message announcing a chunked file counts as sent only once every chunk
// is confirmed: until then it stays queued, a receipt for it is held back,
// and a retry sends again the announcement with the chunks still missing.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "store/models.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store {

// True when `messages.id` (of the statement's `messages` row) has no chunk
// left to confirm; spliced into the statements that mark a message sent.
inline constexpr std::string_view kUploadComplete =
    "NOT EXISTS (SELECT 1 FROM outgoing_chunks oc WHERE oc.message_id = messages.id)";

// Records chunks 0..count-1 of `message_id` as not yet confirmed. Needs no
// key material.
StoreResult<void> keep_outgoing_chunks(ChatVault& vault, std::string_view message_id, std::uint16_t count);

// The indexes still to confirm, ascending. Needs no key material.
StoreResult<std::vector<std::uint16_t>> outgoing_chunks_left(ChatVault& vault, std::string_view message_id);

// A road took the chunk; true when it was still waiting. With the last one
// the announcement's kept envelope goes (it is sealed afresh for its last
// sending) and a receipt kept until the upload was done takes effect. Needs
// no key material.
StoreResult<bool> confirm_outgoing_chunk(ChatVault& vault, std::string_view message_id, std::uint16_t index);

// A receipt of `peer_id`'s for the own message `message_id` whose chunks
// are not all confirmed yet, from a peer that never says a file is whole:
// it names the message, so the mark follows it once the last chunk is
// confirmed (`is_read` for a read receipt). Needs no key material.
StoreResult<void> keep_receipt_until_uploaded(ChatVault& vault, std::string_view peer_id,
                                              std::string_view message_id, bool is_read);

// The mark a receipt kept until the upload of `message_id` is done gives
// it then, if one is kept. Needs no key material.
StoreResult<std::optional<DeliveryState>> receipt_kept_until_uploaded(ChatVault& vault, std::string_view message_id);

// How many chunks of the chunked file of the own message `message_id` a
// road confirmed, of how many; none for a message without such a file.
// Needs no key material.
StoreResult<std::optional<UploadProgress>> outgoing_upload_progress(ChatVault& vault, std::string_view message_id);

// A file deleted before its upload finished sends nothing more: its chunks
// are forgotten. Needs no key material.
StoreResult<void> forget_outgoing_chunks(ChatVault& vault, std::string_view message_id);

// Forgets the chunks of every message deleted, cleared or expired. Needs no
// key material.
StoreResult<void> forget_chunks_of_gone_messages(ChatVault& vault);

}  // namespace quorvane::store
