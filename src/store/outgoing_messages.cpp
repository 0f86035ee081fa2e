/*
 * Turns a new direct message into a sealed envelope and a row of `messages`, and later moves that
 * row's delivery state. `encrypt_outgoing_dm_rich` checks first, stores the attachment, seals for
 * the peer if the message need not wait, and ends in `insert_message`, which seals the text a
 * second time under the vault key. A note to self skips the peer's session, and control kinds and
 * call signals yield an envelope without a message row. A queued row inserted without an envelope
 * holds back the messages written after it, which `room_for_new_message` looks for.
 */
#include "store/outgoing_messages.hpp"

#include <utility>

#include <fmt/format.h>

#include "common/base64.hpp"
#include "common/hex.hpp"
#include "common/json/codec.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "crypto/kdf.hpp"
#include "store/attachments.hpp"
#include "store/ciphertext_proof.hpp"
#include "store/contact_blocking.hpp"
#include "store/dm_sealing.hpp"
#include "store/kept_envelopes.hpp"
#include "store/message_expiry.hpp"
#include "store/message_rows.hpp"
#include "store/message_size.hpp"
#include "store/outgoing_chunks.hpp"
#include "store/reseal_marks.hpp"
#include "store/sealed_json.hpp"
#include "store/sql_steps.hpp"

namespace quorvane::store {
namespace {

// The expiry the conversation's timer gives a message sent now; none when
// the timer is off or there is no contact row.
StoreResult<std::optional<std::int64_t>> conversation_expiry(ChatVault& vault, std::string_view peer_id,
                                                             std::int64_t sent_at_ms) {
  auto ttl_secs =
      sql::query_optional(vault.connection(), "SELECT disappearing_ttl_secs FROM contacts WHERE peer_id = ?1",
                          [](RowReader& columns) { return columns.int64(0); }, peer_id);
  if (!ttl_secs) {
    return std::unexpected(std::move(ttl_secs.error()));
  }
  // No contact row, as opposed to a failed query above. A row whose timer is off goes on to
  // `expiry_after_timer`.
  if (!*ttl_secs) {
    return std::optional<std::int64_t>{};
  }
  return expiry_after_timer(sent_at_ms, **ttl_secs);
}

StoreResult<std::optional<std::string>> reply_preview(ChatVault& vault, std::string_view peer_id,
                                                      const std::optional<std::string>& reply_to_msg_id) {
  if (!reply_to_msg_id) {
    return std::optional<std::string>{};
  }
  return load_dm_reply_preview(vault, peer_id, *reply_to_msg_id);
}

// Success with an empty result means there was nothing to attach. Otherwise the attachment is
// already saved when this returns, before the caller has a row that names it.
StoreResult<std::optional<AttachmentMeta>> store_own_attachment(
    ChatVault& vault, std::string_view peer_id, const std::optional<crypto::AttachmentPayload>& attachment) {
  if (!attachment) {
    return std::optional<AttachmentMeta>{};
  }
  auto meta = save_encrypted_attachment(vault, peer_id, *attachment);
  if (!meta) {
    return std::unexpected(std::move(meta.error()));
  }
  return std::optional<AttachmentMeta>{std::move(*meta)};
}

// What a message that never leaves the vault looked like: its sealed record.
CiphertextProof local_vault_proof(std::span<const std::uint8_t> sealed) {
  return CiphertextProof{.protocol = "Local Vault (ChaCha20-Poly1305)",
                         .used_x3dh = false,
                         .ratchet_n = 0,
                         .ratchet_pn = 0,
                         .dh_pub_short = "local-only",
                         .ciphertext_bytes = sealed.size(),
                         .ciphertext_sha256 = hex::encode(crypto::sha256(sealed)),
                         .wire_preview_b64 = base64::encode(sealed)};
}

// The fields every new outgoing message shares.
struct OutgoingDraft {
  // One id serves the row, the envelope, the body's `client_msg_id` and the associated data of the
  // sealed text, so it is drawn once and kept throughout.
  std::string id;
  std::string peer_id;
  std::string text;  // trimmed
  // Read from the clock once, so that the body, the envelope, the row and the expiry counted from
  // it agree.
  std::int64_t sent_at_ms = 0;
  std::optional<std::string> reply_to_msg_id;
};

// Takes the draft by value and empties it, so a caller that hands it over with `std::move` must
// have read what it needs from it before.
StoredMessage outgoing_message(OutgoingDraft draft, DeliveryState state, std::string_view transport,
                               CiphertextProof proof, std::optional<std::string> preview,
                               std::optional<AttachmentMeta> attachment, std::optional<std::int64_t> expires_at_ms) {
  return StoredMessage{.id = std::move(draft.id),
                       .peer_id = std::move(draft.peer_id),
                       .direction = MessageDirection::Outgoing,
                       .text = std::move(draft.text),
                       .sent_at_ms = draft.sent_at_ms,
                       .delivery_state = state,
                       .transport = std::string(transport),
                       .proof = std::move(proof),
                       .reply_to_msg_id = std::move(draft.reply_to_msg_id),
                       .reply_preview = std::move(preview),
                       .attachment = std::move(attachment),
                       .edited_at_ms = std::nullopt,
                       .expires_at_ms = expires_at_ms,
                       .is_deleted = false,
                       .is_starred = false,
                       .reactions = {}};
}

// A message in the user's own conversation: sealed in the vault only.
StoreResult<OutgoingDm> record_note_to_self(ChatVault& vault, const crypto::VaultKey& key, OutgoingDraft draft,
                                            const std::optional<crypto::AttachmentPayload>& attachment) {
  auto meta = store_own_attachment(vault, draft.peer_id, attachment);
  if (!meta) {
    return std::unexpected(std::move(meta.error()));
  }
  auto expiry = conversation_expiry(vault, draft.peer_id, draft.sent_at_ms);
  if (!expiry) {
    return std::unexpected(std::move(expiry.error()));
  }
  auto preview = reply_preview(vault, draft.peer_id, draft.reply_to_msg_id);
  if (!preview) {
    return std::unexpected(std::move(preview.error()));
  }
  auto sealed =
      seal_bytes(key, message_associated_data(draft.id, draft.peer_id), as_bytes(draft.text), vault.random());
  if (!sealed) {
    return std::unexpected(std::move(sealed.error()));
  }
  // Built before the draft is moved away below. The empty payload is what the caller gets for a
  // message with nothing to send.
  crypto::WireEnvelope envelope{.id = draft.id,
                                .from_peer_id = draft.peer_id,
                                .to_peer_id = draft.peer_id,
                                .sent_at_ms = draft.sent_at_ms,
                                .payload_b64 = {}};
  // Delivered from the start: no peer will send a receipt, and `encrypted_local` would put it
  // among the states of messages still waiting.
  StoredMessage message = outgoing_message(std::move(draft), DeliveryState::Delivered, kLocalTransport,
                                           local_vault_proof(*sealed), std::move(*preview), std::move(*meta), *expiry);
  if (auto inserted = insert_message(vault, message); !inserted) {
    return std::unexpected(std::move(inserted.error()));
  }
  return OutgoingDm{std::move(envelope), std::move(message)};
}

// Whether a message written now may be sealed at once: the contact has
// room, and no older message to it waits with no envelope kept (for room,
// or to be sealed afresh in a new session), since the new one goes behind
// it: the retry queue seals them oldest first (one too long to ever travel
// has left it).
StoreResult<bool> room_for_new_message(ChatVault& vault, std::string_view peer_id) {
  // If message A waits without an envelope and B is written after it, B waits too, even when room
  // has come free since, so that A is sealed first. Deleted messages and those too long to send
  // are left out, or one of them would hold back the conversation for good.
  auto behind = sql::exists(vault.connection(),
                            "SELECT 1 FROM messages WHERE peer_id = ?1 AND direction = 'outgoing' AND is_deleted = 0 "
                            "AND delivery_state IN ('encrypted_local', 'failed') AND kept_envelope_ciphertext IS NULL "
                            "AND too_long_to_send = 0",
                            peer_id);
  if (!behind) {
    return std::unexpected(std::move(behind.error()));
  }
  if (*behind) {
    return false;
  }
  return room_to_seal(vault, peer_id, KeptShare::Messages);
}

}  // namespace

// Matches the two names exactly; any other value, an empty one too, becomes `EncryptedLocal`,
// which `encrypt_outgoing_dm_rich` takes as queued.
DeliveryState initial_delivery_state(std::string_view transport) {
  if (transport == "lan") {
    return DeliveryState::SentViaLan;
  }
  if (transport == "relay") {
    return DeliveryState::SentViaRelay;
  }
  return DeliveryState::EncryptedLocal;
}

// Needs the unlocked vault. The order matters: the checks on text, size and session come before
// the attachment is saved, and the row comes last, so a stored message has its attachment saved
// and its proof made. The returned envelope is empty when the message has to wait for room or
// behind an older one; the caller then has nothing to send yet.
StoreResult<OutgoingDm> encrypt_outgoing_dm_rich(ChatVault& vault, std::string_view peer_id, std::string_view text,
                                                 std::optional<std::string> reply_to_msg_id,
                                                 std::optional<crypto::AttachmentPayload> attachment,
                                                 std::string_view transport) {
  std::string trimmed = text::trim(text);
  // Text of blanks alone trims to nothing and is refused, unless an attachment comes with it.
  if (!attachment && trimmed.empty()) {
    return std::unexpected(invalid("Message text or attachment is required"));
  }
  auto material = vault.require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  const std::string local_peer_id = (*material)->peer_id;
  OutgoingDraft draft{.id = uuid::v4(vault.random()),
                      .peer_id = std::string(peer_id),
                      .text = std::move(trimmed),
                      .sent_at_ms = vault.clock().now_ms(),
                      .reply_to_msg_id = std::move(reply_to_msg_id)};
  // Taken before the size and session steps, as a note to self needs no session and has no
  // envelope to fit.
  if (peer_id == local_peer_id) {
    return record_note_to_self(vault, (*material)->vault_key, std::move(draft), attachment);
  }

  // Worked out before the body, which carries it to the peer; the row stores the same value, so
  // both sides are given one expiry.
  auto expiry = conversation_expiry(vault, peer_id, draft.sent_at_ms);
  if (!expiry) {
    return std::unexpected(std::move(expiry.error()));
  }
  const crypto::DecryptedMessageBody body{.client_msg_id = draft.id,
                                          .kind = crypto::message_kind::Text{},
                                          .text = draft.text,
                                          .sent_at_ms = draft.sent_at_ms,
                                          .reply_to_msg_id = draft.reply_to_msg_id,
                                          .attachment = std::move(attachment),
                                          .expires_at_ms = *expiry};
  // Nothing is stored that could never go: a message waiting for room is
  // sealed later, and must fit then.
  if (!fits_one_envelope(body)) {
    return std::unexpected(message_too_long());
  }
  // Obtained before the attachment is saved, so that failing to get a session leaves no attachment
  // without a message.
  auto session = obtain_sending_session(vault, peer_id);
  if (!session) {
    return std::unexpected(std::move(session.error()));
  }
  // The sender's own copy is stored before anything is encrypted.
  auto meta = store_own_attachment(vault, peer_id, body.attachment);
  if (!meta) {
    return std::unexpected(std::move(meta.error()));
  }
  const DeliveryState state = initial_delivery_state(transport);
  // Only a queued message has to ask for room. With `lan` or `relay` as transport it is sealed
  // right away, whatever waits.
  const bool queued = state == DeliveryState::EncryptedLocal;
  auto room = queued ? room_for_new_message(vault, peer_id) : StoreResult<bool>(true);
  if (!room) {
    return std::unexpected(std::move(room.error()));
  }
  std::optional<crypto::WireEnvelope> envelope;
  // Stands for a message left unsealed; sealing below replaces it, and otherwise the row is stored
  // with this proof and no envelope.
  CiphertextProof proof = awaiting_seal_proof();
  if (*room) {
    auto sealed = seal_body_for_peer(vault, std::move(*session), body,
                                     EnvelopeAddress{draft.id, std::string(peer_id), draft.sent_at_ms});
    if (!sealed) {
      return std::unexpected(std::move(sealed.error()));
    }
    // Comes before the envelope is moved out, as the proof reads its payload.
    proof = build_ciphertext_proof(sealed->payload, sealed->envelope.payload_b64);
    envelope = std::move(sealed->envelope);
  }
  auto preview = reply_preview(vault, peer_id, draft.reply_to_msg_id);
  if (!preview) {
    return std::unexpected(std::move(preview.error()));
  }
  StoredMessage message = outgoing_message(std::move(draft), state, transport, std::move(proof), std::move(*preview),
                                           std::move(*meta), *expiry);
  // Kept in the same row: every attempt sends these bytes until one is confirmed.
  const auto kept = queued ? envelope : std::nullopt;
  // `kept` is empty in two cases: the message already has its road, or it was not sealed. In the
  // second the row is `encrypted_local` with a NULL envelope, exactly what `room_for_new_message`
  // finds when the next message is written.
  if (auto inserted = insert_message(vault, message, kept); !inserted) {
    return std::unexpected(std::move(inserted.error()));
  }
  return OutgoingDm{std::move(envelope), std::move(message)};
}

// Seals one control body for the peer and hands it back. It inserts no message row and asks for no
// room, so sending the envelope is up to the caller.
StoreResult<crypto::WireEnvelope> encrypt_dm_control_kind(ChatVault& vault, std::string_view peer_id,
                                                          crypto::MessageKind kind) {
  auto material = vault.require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  const std::string local_peer_id = (*material)->peer_id;
  std::string id = uuid::v4(vault.random());
  const std::int64_t now_ms = vault.clock().now_ms();
  if (peer_id == local_peer_id) {
    // Changes to the user's own conversation have no one to reach.
    return crypto::WireEnvelope{.id = std::move(id),
                                .from_peer_id = local_peer_id,
                                .to_peer_id = local_peer_id,
                                .sent_at_ms = now_ms,
                                .payload_b64 = {}};
  }
  auto session = obtain_sending_session(vault, peer_id);
  if (!session) {
    return std::unexpected(std::move(session.error()));
  }
  // Copies the id, so this must come before the id is moved into the address below.
  const crypto::DecryptedMessageBody body{.client_msg_id = id,
                                          .kind = std::move(kind),
                                          .text = {},
                                          .sent_at_ms = now_ms,
                                          .reply_to_msg_id = std::nullopt,
                                          .attachment = std::nullopt,
                                          .expires_at_ms = std::nullopt};
  auto sealed = seal_body_for_peer(vault, std::move(*session), body,
                                   EnvelopeAddress{std::move(id), std::string(peer_id), now_ms});
  if (!sealed) {
    return std::unexpected(std::move(sealed.error()));
  }
  return std::move(sealed->envelope);
}

StoreResult<crypto::WireEnvelope> encrypt_call_signal(ChatVault& vault, std::string_view peer_id,
                                                      std::string call_id, crypto::CallSignalKind signal_kind,
                                                      crypto::CallMediaKind media, std::optional<std::string> sdp,
                                                      std::optional<std::string> candidate_json) {
  auto material = vault.require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  // `encrypt_dm_control_kind` would answer the own peer id with an empty envelope and no error, so
  // a call to oneself is refused here.
  if (peer_id == (*material)->peer_id) {
    return std::unexpected(invalid("Cannot initiate a call to local Note to Self"));
  }
  if (is_contact_blocked(vault, peer_id)) {
    return std::unexpected(StoreError(StoreError::PermissionDenied{"Unblock this contact before calling"}));
  }
  return encrypt_dm_control_kind(vault, peer_id,
                                 crypto::message_kind::CallSignal{.call_id = std::move(call_id),
                                                                  .signal_kind = signal_kind,
                                                                  .media = media,
                                                                  .sdp = std::move(sdp),
                                                                  .candidate_json = std::move(candidate_json)});
}

// Seals `message.text` under the vault key itself, so callers pass plain text. The reply preview,
// the star and the reactions in `message` are not written.
StoreResult<void> insert_message(ChatVault& vault, const StoredMessage& message,
                                 const std::optional<crypto::WireEnvelope>& kept_envelope) {
  auto material = vault.require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  // Bound to the id and the peer: a row given another id or peer afterwards no longer opens.
  auto sealed = seal_bytes((*material)->vault_key, message_associated_data(message.id, message.peer_id),
                           as_bytes(message.text), vault.random());
  if (!sealed) {
    return std::unexpected(std::move(sealed.error()));
  }
  std::optional<std::vector<std::uint8_t>> kept;
  if (kept_envelope) {
    auto sealed_envelope = KeptEnvelopeSlot::of_message(message.peer_id, message.id).seal(vault, *kept_envelope);
    if (!sealed_envelope) {
      return std::unexpected(std::move(sealed_envelope.error()));
    }
    kept = std::move(*sealed_envelope);
  }
  std::optional<std::string_view> attachment_id;
  if (message.attachment) {
    attachment_id = message.attachment->attachment_id;
  }
  // A view into `kept`, which has to live until the statement has run; left empty, it stores NULL.
  std::optional<std::span<const std::uint8_t>> kept_bytes;
  if (kept) {
    kept_bytes = std::span<const std::uint8_t>(*kept);
  }
  return sql::execute(vault.connection(),
                      "INSERT INTO messages (id, peer_id, direction, body_ciphertext, sent_at_ms, delivery_state, "
                      "transport, proof_json, reply_to_msg_id, attachment_id, edited_at_ms, expires_at_ms, "
                      "is_deleted, kept_envelope_ciphertext) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)",
                      message.id, message.peer_id, to_text(message.direction), std::span<const std::uint8_t>(*sealed),
                      message.sent_at_ms, to_text(message.delivery_state), message.transport,
                      json::to_compact(message.proof), message.reply_to_msg_id, attachment_id, message.edited_at_ms,
                      message.expires_at_ms, std::int64_t{message.is_deleted ? 1 : 0}, kept_bytes);
}

// Sets the protocol text alone and leaves the other fields at their defaults, as there are no
// ciphertext bytes to measure yet. `record_message_proof` can overwrite it once there are.
CiphertextProof awaiting_seal_proof() {
  CiphertextProof proof;
  proof.protocol = std::string(kAwaitingSealProtocol);
  return proof;
}

// Replaces the whole JSON, nothing is merged. An unknown id changes no row and still succeeds.
StoreResult<void> record_message_proof(ChatVault& vault, std::string_view message_id, const CiphertextProof& proof) {
  return sql::execute(vault.connection(), "UPDATE messages SET proof_json = ?2 WHERE id = ?1", message_id,
                      json::to_compact(proof));
}

// The cases are tried in order. A row at `delivered` stays so for `sent_via_relay` or `failed` and
// moves on only for `read`, which still needs the upload complete; a row at `read` keeps its
// state. While chunks are left, `sent_via_relay` falls through to ELSE and the state stays. The
// transport is written for every row the WHERE clause matches, even when the state is kept.
StoreResult<std::uint64_t> update_message_delivery(ChatVault& vault, std::string_view message_id,
                                                   DeliveryState state, std::string_view transport) {
  // Receipts may overtake the sender's own report of the delivery; what the
  // peer confirmed is never taken back. A file whose chunks are not all
  // confirmed is not sent yet, whatever went of it, and a sealing older than
  // the conversation's session counts for nothing.
  auto updated = sql::execute(vault.connection(),
                              fmt::format("UPDATE messages SET delivery_state = CASE "
                                          "WHEN delivery_state = 'read' THEN delivery_state "
                                          "WHEN delivery_state = 'delivered' AND ?2 != 'read' THEN delivery_state "
                                          "WHEN ?2 IN ('encrypted_local', 'failed') OR {} THEN ?2 "
                                          "ELSE delivery_state END, transport = ?3 WHERE id = ?1 "
                                          "AND (?2 IN ('encrypted_local', 'failed') OR {})",
                                          kUploadComplete, kSealedInCurrentSession),
                              message_id, to_text(state), transport);
  if (!updated) {
    return std::unexpected(std::move(updated.error()));
  }
  // Counts matched rows, not changed states: 1 also when the state was kept, 0 for an unknown id
  // or when a sending or receipt is reported for a sealing older than the session.
  // `encrypted_local` and `failed` skip that last test.
  return static_cast<std::uint64_t>(vault.connection().changes());
}

}  // namespace quorvane::store
