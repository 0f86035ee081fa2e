#pragma once
// Sending a direct message with an attachment handed over as plain bytes:
// the vault keeps its own sealed copy, the message announces the file
// (inline up to 64 KiB, else as chunks) and each chunk follows as a control
// message of its own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret.hpp"
#include "crypto/envelope.hpp"
#include "store/models.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store {

// An attachment as the page uploads it (or forwarding re-reads it); the
// content is wiped when released.
struct RawAttachmentInput {
  std::string attachment_id;
  std::string filename;
  std::string mime_type;
  SecretVector bytes;
};

// One chunk of an outgoing attachment, sealed for the peer.
struct OutgoingChunk {
  std::uint16_t index = 0;
  crypto::WireEnvelope envelope;
};

// A message's envelope (none while it waits for room to be sealed), the
// envelopes of its attachment's chunks to send now in index order (empty
// for an inline attachment or none, and while the message waits) and the
// stored message.
struct OutgoingDmWithChunks {
  std::optional<crypto::WireEnvelope> envelope;
  std::vector<OutgoingChunk> chunk_envelopes;
  StoredMessage message;
};

// Stores the attachment, records the message announcing it through
// `encrypt_outgoing_dm_rich` and records every chunk (none for Note to
// Self) as not yet confirmed, with the envelopes of the chunks there is
// room for (`chunk_envelopes_to_send`). The returned message carries the
// stored attachment's meta, with the preview of an image or audio file. A
// failure keeps what was stored before it (the attachment; for a chunk, the
// message and its unconfirmed chunks too, for a retry). Needs the unlocked
// vault.
StoreResult<OutgoingDmWithChunks> encrypt_outgoing_dm_with_raw_attachment(
    ChatVault& vault, std::string_view peer_id, std::string_view text, std::optional<std::string> reply_to_msg_id,
    std::optional<RawAttachmentInput> attachment, std::string_view transport);

// The `file_chunk` envelope of each of `indexes` (below the number of
// chunks, each a chunk of the message `message_id` not yet confirmed), in
// that order: the one kept for it, else one sealed now (its own ratchet
// step) and kept while the peer has room; it stops at the first chunk that
// must wait. The first failure ends it. Needs the unlocked vault.
StoreResult<std::vector<OutgoingChunk>> chunk_envelopes_to_send(ChatVault& vault, std::string_view peer_id,
                                                                std::string_view message_id,
                                                                std::string_view attachment_id,
                                                                const std::vector<std::vector<std::uint8_t>>& chunks,
                                                                const std::vector<std::uint16_t>& indexes);

}  // namespace quorvane::store
