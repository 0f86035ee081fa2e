#include "store/retry_queue.hpp"

#include <optional>
#include <utility>


#include "crypto/attachment.hpp"
#include "crypto/message_body.hpp"
#include "store/attachments.hpp"
#include "store/ciphertext_proof.hpp"
#include "store/dm_sealing.hpp"
#include "store/id_batches.hpp"
#include "store/kept_envelopes.hpp"
#include "store/message_expiry.hpp"
#include "store/message_rows.hpp"
#include "store/message_size.hpp"
#include "store/outgoing_chunks.hpp"
#include "store/reseal_marks.hpp"
#include "store/outgoing_messages.hpp"
#include "store/relay_refusals.hpp"
#include "store/row_reader.hpp"
#include "store/sql_steps.hpp"

namespace quorvane::store {
namespace {

// The body the stored message is sealed in, with `text` for its text.
crypto::DecryptedMessageBody body_to_seal(const StoredMessage& message, std::string text,
                                          const std::optional<crypto::ChunkedAttachment>& attachment) {
  return crypto::DecryptedMessageBody{
      .client_msg_id = message.id,
      .kind = crypto::message_kind::Text{},
      .text = std::move(text),
      .sent_at_ms = message.sent_at_ms,
      .reply_to_msg_id = message.reply_to_msg_id,
      .attachment = attachment ? std::optional<crypto::AttachmentPayload>(attachment->payload) : std::nullopt,
      .expires_at_ms = message.expires_at_ms};
}

StoreResult<std::optional<crypto::ChunkedAttachment>> attachment_as_sent(ChatVault& vault,
                                                                          const std::optional<std::string>& id) {
  if (!id) {
    return std::nullopt;
  }
  auto rebuilt = stored_attachment_as_sent(vault, *id);
  if (!rebuilt) {
    return std::unexpected(std::move(rebuilt.error()));
  }
  return std::optional(std::move(*rebuilt));
}

// The stored message sealed for the peer now, under its own id (a receiver
// that has it already answers "duplicate", and receipts keep naming the
// stored row), with the same text, time and attachment; its proof becomes
// that of the new envelope.
StoreResult<crypto::WireEnvelope> seal_message_again(ChatVault& vault, std::string_view peer_id,
                                                     StoredMessage& message,
                                                     const std::optional<crypto::ChunkedAttachment>& attachment) {
  auto session = obtain_sending_session(vault, peer_id);
  if (!session) {
    return std::unexpected(std::move(session.error()));
  }
  const crypto::DecryptedMessageBody body = body_to_seal(message, message.text, attachment);
  auto sealed = seal_body_for_peer(vault, std::move(*session), body,
                                   EnvelopeAddress{message.id, std::string(peer_id), vault.clock().now_ms()});
  if (!sealed) {
    return std::unexpected(std::move(sealed.error()));
  }
  message.proof = build_ciphertext_proof(sealed->payload, sealed->envelope.payload_b64);
  if (auto recorded = record_message_proof(vault, message.id, message.proof); !recorded) {
    return std::unexpected(std::move(recorded.error()));
  }
  return std::move(sealed->envelope);
}

// A message that can never travel reads failed, for the person to copy or
// delete, and leaves the queue, so no flush looks at it again, with the
// envelope no relay takes; it stays in the conversation, and a retry the
// person asks for answers why.
StoreResult<OutgoingDmWithChunks> give_up_too_long(ChatVault& vault, std::string_view message_id) {
  if (auto marked = mark_given_up(vault, message_id); !marked) {
    return std::unexpected(std::move(marked.error()));
  }
  return std::unexpected(message_too_long());
}

}  // namespace

StoreResult<bool> awaits_delivery(ChatVault& vault, std::string_view peer_id, std::string_view message_id) {
  return sql::exists(vault.connection(),
                     "SELECT 1 FROM messages WHERE id = ?1 AND peer_id = ?2 AND direction = 'outgoing' "
                     "AND is_deleted = 0 AND delivery_state IN ('encrypted_local', 'failed')",
                     message_id, peer_id);
}

namespace {

// Every conversation's when `peer_id` is empty.
StoreResult<std::vector<PendingOutgoingDm>> list_queued(ChatVault& vault, std::string_view peer_id,
                                                        std::uint32_t limit, std::span<const std::string> left_out) {
  auto material = vault.require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  // No contact can give more than `limit` of the answer, so each gives only
  // its oldest `limit` waiting messages, read from the waiting index with
  // the contacts outermost (CROSS JOIN fixes that order): a pass costs what
  // it lists, never the whole backlog.
  return sql::query_rows(
      vault.connection(),
      "SELECT peer_id, id FROM ("
      " SELECT m.peer_id, m.id, m.sent_at_ms, "
      " ROW_NUMBER() OVER (PARTITION BY m.peer_id ORDER BY m.sent_at_ms, m.rowid) AS place "
      " FROM contacts c CROSS JOIN messages m ON m.rowid IN ("
      "  SELECT w.rowid FROM messages w WHERE w.peer_id = c.peer_id AND w.direction = 'outgoing' "
      "  AND w.is_deleted = 0 AND w.delivery_state IN ('encrypted_local', 'failed') AND w.too_long_to_send = 0 "
      "  ORDER BY w.sent_at_ms, w.rowid LIMIT ?2) "
      " WHERE c.peer_id != ?1 AND c.is_blocked = 0 "
      " AND c.peer_id NOT IN (SELECT value FROM json_each(?3)) AND (?4 = 0 OR c.peer_id = ?5)"
      ") ORDER BY place, sent_at_ms, peer_id LIMIT ?2",
      [](RowReader& columns) { return PendingOutgoingDm{columns.text(0), columns.text(1)}; },
      (*material)->peer_id, limit, sql::id_list(left_out), std::int64_t{peer_id.empty() ? 0 : 1}, peer_id);
}

}  // namespace

StoreResult<std::vector<PendingOutgoingDm>> list_pending_outgoing_dms(ChatVault& vault, std::uint32_t limit,
                                                                      std::span<const std::string> left_out) {
  return list_queued(vault, std::string_view(), limit, left_out);
}

StoreResult<std::vector<PendingOutgoingDm>> list_pending_outgoing_dms_to(ChatVault& vault, std::string_view peer_id,
                                                                         std::uint32_t limit) {
  if (peer_id.empty()) {
    return std::vector<PendingOutgoingDm>{};
  }
  return list_queued(vault, peer_id, limit, {});
}

StoreResult<OutgoingDmWithChunks> reencrypt_dm_with_chunks_for_retry(ChatVault& vault, std::string_view peer_id,
                                                                     std::string_view message_id) {
  auto material = vault.require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  if (peer_id == (*material)->peer_id) {
    return std::unexpected(invalid("Local Note to Self does not require network retry"));
  }
  if (auto purged = purge_expired_messages(vault); !purged) {
    return std::unexpected(std::move(purged.error()));
  }
  // Looked up by id: a message late in a long conversation is retried as
  // readily as an early one.
  auto queued = find_live_outgoing_message(vault, peer_id, message_id);
  if (!queued) {
    return std::unexpected(std::move(queued.error()));
  }
  if (!*queued) {
    return std::unexpected(invalid("Message not found for retry"));
  }
  StoredMessage& message = (*queued)->message;
  // A retry looks at a message given up afresh: an edit may have made it
  // fit, and then the queue must see it again until a road confirms it.
  if (auto reopened = reopen_given_up(vault, message.id); !reopened) {
    return std::unexpected(std::move(reopened.error()));
  }

  auto found_attachment = attachment_as_sent(vault, (*queued)->attachment_id);
  if (!found_attachment) {
    return std::unexpected(std::move(found_attachment.error()));
  }
  const std::optional<crypto::ChunkedAttachment> attachment = std::move(*found_attachment);
  // The bytes kept from the first sealing go again; a message never sealed
  // (or sealed in a session that ended) is sealed now if the peer has room.
  auto envelope = kept_or_sealed(vault, KeptEnvelopeSlot::of_message(peer_id, message.id), KeptShare::Messages,
                                 [&]() -> StoreResult<crypto::WireEnvelope> {
                                   return seal_message_again(vault, peer_id, message, attachment);
                                 });
  if (!envelope) {
    if (is_message_too_long(envelope.error())) {
      return give_up_too_long(vault, message.id);
    }
    return std::unexpected(std::move(envelope.error()));
  }
  // An envelope kept by an older build past what any relay takes would be
  // refused at every attempt: the message needs the person instead.
  if (*envelope && (*envelope)->payload_b64.size() > crypto::kMaxEnvelopePayloadB64Bytes) {
    return give_up_too_long(vault, message.id);
  }
  // Only a sealing made now (or kept since the session began) is fresh;
  // a message still waiting for room stays marked.
  if (*envelope) {
    if (auto fresh = clear_reseal_mark(vault, message.id); !fresh) {
      return std::unexpected(std::move(fresh.error()));
    }
  }
  std::vector<OutgoingChunk> chunk_envelopes;
  if (*envelope && attachment && !attachment->chunks.empty()) {
    auto left = outgoing_chunks_left(vault, message.id);
    if (!left) {
      return std::unexpected(std::move(left.error()));
    }
    auto chunks = chunk_envelopes_to_send(vault, peer_id, message.id, *(*queued)->attachment_id, attachment->chunks,
                                          *left);
    if (!chunks) {
      return std::unexpected(std::move(chunks.error()));
    }
    chunk_envelopes = std::move(*chunks);
  }
  return OutgoingDmWithChunks{std::move(*envelope), std::move(chunk_envelopes), std::move(message)};
}

StoreResult<bool> fits_when_sealed_with_text(ChatVault& vault, std::string_view peer_id, std::string_view message_id,
                                             std::string_view text) {
  auto waiting = awaits_delivery(vault, peer_id, message_id);
  if (!waiting) {
    return std::unexpected(std::move(waiting.error()));
  }
  if (!*waiting) {
    return true;
  }
  auto queued = find_live_outgoing_message(vault, peer_id, message_id);
  if (!queued) {
    return std::unexpected(std::move(queued.error()));
  }
  if (!*queued) {
    return true;
  }
  auto attachment = attachment_as_sent(vault, (*queued)->attachment_id);
  if (!attachment) {
    return std::unexpected(std::move(attachment.error()));
  }
  return fits_one_envelope(body_to_seal((*queued)->message, std::string(text), *attachment));
}

}  // namespace quorvane::store
