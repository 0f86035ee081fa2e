/*
 * Sends a direct message with an optional plain attachment and seals the chunks a larger file
 * needs. The order matters: the sender's own copy is stored, the bytes are split, the message is
 * recorded, its chunks are recorded as unconfirmed, and only then are chunks sealed. The sealing
 * loop takes a list of indexes, so it serves a whole file as well as a few chunks of it. The first
 * error is returned at once, and nothing here undoes the steps before it.
 */
#include "store/raw_attachment_send.hpp"

#include <numeric>
#include <utility>

#include "common/base64.hpp"
#include "crypto/attachment.hpp"
#include "crypto/message_body.hpp"
#include "store/attachments.hpp"
#include "store/kept_envelopes.hpp"
#include "store/outgoing_chunks.hpp"
#include "store/outgoing_messages.hpp"

namespace quorvane::store {

StoreResult<OutgoingDmWithChunks> encrypt_outgoing_dm_with_raw_attachment(
    ChatVault& vault, std::string_view peer_id, std::string_view text, std::optional<std::string> reply_to_msg_id,
    std::optional<RawAttachmentInput> attachment, std::string_view transport) {
  // Checked before the input is looked at, so a locked vault is reported as such even when the
  // text is blank too.
  auto material = vault.require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  const std::string local_peer_id = (*material)->peer_id;
  if (!attachment) {
    auto sent = encrypt_outgoing_dm_rich(vault, peer_id, text, std::move(reply_to_msg_id), std::nullopt, transport);
    if (!sent) {
      return std::unexpected(std::move(sent.error()));
    }
    return OutgoingDmWithChunks{std::move(sent->envelope), {}, std::move(sent->message)};
  }

  auto meta = save_raw_encrypted_attachment(vault, attachment->attachment_id, attachment->filename,
                                            attachment->mime_type, attachment->bytes);
  if (!meta) {
    return std::unexpected(std::move(meta.error()));
  }
  // Splits the plain bytes, not the stored copy: 65536 bytes stay in the payload with no chunks,
  // while 65537 give chunks of 65536 and 1 and a payload without data.
  auto split = crypto::AttachmentPayload::split_for_chunked_transfer(
      attachment->attachment_id, attachment->filename, attachment->mime_type, attachment->bytes);
  if (!split) {
    return std::unexpected(StoreError(std::move(split.error())));
  }
  // The attachment is complete already, so the message only names it.
  auto sent = encrypt_outgoing_dm_rich(vault, peer_id, text, std::move(reply_to_msg_id), std::move(split->payload),
                                       transport);
  if (!sent) {
    return std::unexpected(std::move(sent.error()));
  }
  sent->message.attachment = std::move(*meta);

  std::vector<OutgoingChunk> chunk_envelopes;
  // Note to Self has no peer to send to, so its chunks are dropped even when the split made some.
  if (peer_id != local_peer_id && !split->chunks.empty()) {
    // A sender makes at most 64 chunks.
    const auto total = static_cast<std::uint16_t>(split->chunks.size());
    // Recorded even when the message itself must wait, so that chunks not sealed now are still
    // known as unsent.
    if (auto kept = keep_outgoing_chunks(vault, sent->message.id, total); !kept) {
      return std::unexpected(std::move(kept.error()));
    }
    // Chunks follow their announcement: none is sealed before it is.
    if (sent->envelope) {
      std::vector<std::uint16_t> indexes(total);
      // Asks for the whole file in order: 200000 bytes make four chunks, indexes 0 to 3.
      std::iota(indexes.begin(), indexes.end(), std::uint16_t{0});
      auto chunks = chunk_envelopes_to_send(vault, peer_id, sent->message.id, attachment->attachment_id,
                                            split->chunks, indexes);
      if (!chunks) {
        return std::unexpected(std::move(chunks.error()));
      }
      // May hold fewer than `total` envelopes when room ran out, which is no error.
      chunk_envelopes = std::move(*chunks);
    }
  }
  return OutgoingDmWithChunks{std::move(sent->envelope), std::move(chunk_envelopes), std::move(sent->message)};
}

StoreResult<std::vector<OutgoingChunk>> chunk_envelopes_to_send(ChatVault& vault, std::string_view peer_id,
                                                                std::string_view message_id,
                                                                std::string_view attachment_id,
                                                                const std::vector<std::vector<std::uint8_t>>& chunks,
                                                                const std::vector<std::uint16_t>& indexes) {
  // A sender makes at most 64 chunks, so the count fits the wire's 16 bits.
  const auto total = static_cast<std::uint16_t>(chunks.size());
  std::vector<OutgoingChunk> envelopes;
  envelopes.reserve(indexes.size());
  for (const std::uint16_t index : indexes) {
    // Must come before `chunks[index]` is read below: with two chunks, 0 and 1 pass and 2 is
    // refused.
    if (index >= total) {
      return std::unexpected(invalid("Chunk index beyond the attachment"));
    }
    auto envelope = kept_or_sealed(vault, KeptEnvelopeSlot::of_chunk(peer_id, message_id, index),
                                   KeptShare::Messages, [&] {
                                     // `total` counts the whole attachment, not `indexes`, so
                                     // sending chunk 3 of four alone still says four.
                                     return encrypt_dm_control_kind(
                                         vault, peer_id,
                                         crypto::message_kind::FileChunk{.attachment_id = std::string(attachment_id),
                                                                         .chunk_index = index,
                                                                         .total_chunks = total,
                                                                         .data_b64 = base64::encode(chunks[index])});
                                   });
    if (!envelope) {
      return std::unexpected(std::move(envelope.error()));
    }
    // Stops instead of skipping, so the result has no gaps: with room for two of 0 to 3, it holds
    // 0 and 1.
    if (!*envelope) {
      break;
    }
    envelopes.push_back(OutgoingChunk{.index = index, .envelope = std::move(**envelope)});
  }
  return envelopes;
}

}  // namespace quorvane::store
