#include "store/incoming_envelopes.hpp"

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "crypto/message_body.hpp"
#include "store/attachment_chunks.hpp"
#include "store/attachments.hpp"
#include "store/ciphertext_proof.hpp"
#include "store/contact_blocking.hpp"
#include "store/file_arrival.hpp"
#include "store/incoming_changes.hpp"
#include "store/incoming_decryption.hpp"
#include "store/incoming_space_events.hpp"
#include "store/message_rows.hpp"
#include "store/message_stars.hpp"
#include "store/one_way_breaks.hpp"
#include "store/outgoing_chunks.hpp"
#include "store/outgoing_messages.hpp"
#include "store/reseal_marks.hpp"
#include "store/session_requeue.hpp"
#include "store/session_restart.hpp"
#include "store/unreadable_envelopes.hpp"
#include "store/sql_steps.hpp"

namespace quorvane::store {
namespace {

namespace kind = crypto::message_kind;

StoreResult<bool> envelope_already_processed(ChatVault& vault, std::string_view envelope_id) {
  return sql::exists(vault.connection(), "SELECT 1 FROM processed_envelopes WHERE envelope_id = ?1", envelope_id);
}

// A timer arrives as an unsigned number and is stored signed; one beyond
// the signed range is held at its largest value rather than turned negative
// (which would switch the timer off).
std::int64_t stored_timer_secs(std::uint64_t ttl_secs) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(ttl_secs > kMax ? kMax : ttl_secs);
}

// Applies what one decrypted body carries; each kind gives one outcome.
class BodyApplier {
 public:
  BodyApplier(ChatVault& vault, const crypto::WireEnvelope& envelope, crypto::DecryptedMessageBody& body,
              CiphertextProof& proof, std::string_view transport, bool sealed_in_older_session)
      : vault_(vault), envelope_(envelope), sender_(envelope.from_peer_id), body_(body), proof_(proof),
        transport_(transport), sealed_in_older_session_(sealed_in_older_session) {}

  StoreResult<IncomingEnvelopeOutcome> operator()(const kind::Text&) {
    if (body_.expires_at_ms && *body_.expires_at_ms <= vault_.clock().now_ms()) {
      return expired_on_arrival();
    }
    std::optional<AttachmentMeta> attachment;
    if (body_.attachment) {
      auto meta = save_encrypted_attachment(vault_, sender_, *body_.attachment);
      if (!meta) {
        return std::unexpected(std::move(meta.error()));
      }
      attachment = std::move(*meta);
    }
    std::optional<std::string> preview;
    if (body_.reply_to_msg_id) {
      auto loaded = load_dm_reply_preview(vault_, sender_, *body_.reply_to_msg_id);
      if (!loaded) {
        return std::unexpected(std::move(loaded.error()));
      }
      preview = std::move(*loaded);
    }
    // Senders use one id for the envelope, the body and their own row, so
    // receipts name the same message on both sides.
    StoredMessage message{.id = envelope_.id,
                          .peer_id = sender_,
                          .direction = MessageDirection::Incoming,
                          .text = std::move(body_.text),
                          .sent_at_ms = body_.sent_at_ms,
                          .delivery_state = DeliveryState::Delivered,
                          .transport = std::string(transport_),
                          .proof = std::move(proof_),
                          .reply_to_msg_id = std::move(body_.reply_to_msg_id),
                          .reply_preview = std::move(preview),
                          .attachment = std::move(attachment),
                          .edited_at_ms = std::nullopt,
                          .expires_at_ms = body_.expires_at_ms,
                          .is_deleted = false,
                          .is_starred = false,
                          .reactions = {}};
    if (auto inserted = insert_message(vault_, message); !inserted) {
      return std::unexpected(std::move(inserted.error()));
    }
    if (auto counted = sql::execute(vault_.connection(),
                                    "UPDATE contacts SET unread_count = unread_count + 1 WHERE peer_id = ?1", sender_);
        !counted) {
      return std::unexpected(std::move(counted.error()));
    }
    return incoming::DirectMessageStored{std::move(message)};
  }

  StoreResult<IncomingEnvelopeOutcome> operator()(const kind::DeliveryReceipt& receipt) {
    if (auto crossed = crossed_a_session_start(receipt.ack_msg_id); !crossed || *crossed) {
      return crossed ? StoreResult<IncomingEnvelopeOutcome>(changed(receipt.ack_msg_id, std::string(incoming::kReceiptHeld)))
                     : std::unexpected(std::move(crossed.error()));
    }
    std::optional<UploadProgress> upload_whole;
    if (receipt.whole) {
      if (auto noted = note_writes_whole_receipts(vault_, sender_); !noted) {
        return std::unexpected(std::move(noted.error()));
      }
      // The peer has the file whole, so every chunk of it arrived.
      auto settled = settle_upload_held_whole(vault_, sender_, receipt.ack_msg_id);
      if (!settled) {
        return std::unexpected(std::move(settled.error()));
      }
      upload_whole = *settled;
    } else if (auto held = holds_file_back(receipt.ack_msg_id); !held || *held) {
      return held ? StoreResult<IncomingEnvelopeOutcome>(changed(receipt.ack_msg_id, std::string(incoming::kReceiptHeld)))
                  : std::unexpected(std::move(held.error()));
    }
    if (auto held = upload_unfinished_keeping(receipt.ack_msg_id, /*is_read=*/false); !held || *held) {
      return held ? StoreResult<IncomingEnvelopeOutcome>(changed(receipt.ack_msg_id, std::string(incoming::kReceiptHeld)))
                  : std::unexpected(std::move(held.error()));
    }
    // A message the peer has read stays read.
    if (auto updated = sql::execute(vault_.connection(),
                                    "UPDATE messages SET delivery_state = 'delivered' "
                                    "WHERE id = ?1 AND peer_id = ?2 AND delivery_state != 'read'",
                                    receipt.ack_msg_id, sender_);
        !updated) {
      return std::unexpected(std::move(updated.error()));
    }
    if (auto settled = confirmed_by_peer(receipt.ack_msg_id); !settled) {
      return std::unexpected(std::move(settled.error()));
    }
    return incoming::DeliveryReceiptApplied{sender_, receipt.ack_msg_id, upload_whole};
  }

  StoreResult<IncomingEnvelopeOutcome> operator()(const kind::ReadReceipt& receipt) {
    if (auto crossed = crossed_a_session_start(receipt.ack_msg_id); !crossed || *crossed) {
      return crossed ? StoreResult<IncomingEnvelopeOutcome>(changed(receipt.ack_msg_id, std::string(incoming::kReceiptHeld)))
                     : std::unexpected(std::move(crossed.error()));
    }
    auto sent_at_ms =
        sql::query_optional(vault_.connection(), "SELECT sent_at_ms FROM messages WHERE id = ?1 AND peer_id = ?2",
                            [](RowReader& columns) { return columns.int64(0); }, receipt.ack_msg_id, sender_);
    if (!sent_at_ms) {
      return std::unexpected(std::move(sent_at_ms.error()));
    }
    if (auto held = upload_unfinished_keeping(receipt.ack_msg_id, /*is_read=*/true); !held || *held) {
      return held ? StoreResult<IncomingEnvelopeOutcome>(changed(receipt.ack_msg_id, std::string(incoming::kReceiptHeld)))
                  : std::unexpected(std::move(held.error()));
    }
    auto whole_said = writes_whole_receipts(vault_, sender_);
    if (!whole_said) {
      return std::unexpected(std::move(whole_said.error()));
    }
    if (*sent_at_ms) {
      // One read receipt covers the message it names and every earlier one
      // the peer can have. One still waiting or failed keeps its state, and
      // so its place in the retry queue. From a peer that writes whole-file
      // receipts a file sent in chunks is read only once it said it holds
      // it whole: until then the receipt (from a release that named a file
      // still arriving) claims too much of it.
      if (auto updated = sql::execute(vault_.connection(),
                                      fmt::format("UPDATE messages SET delivery_state = 'read' "
                                                  "WHERE peer_id = ?1 AND direction = 'outgoing' AND (id = ?3 OR "
                                                  "(sent_at_ms <= ?2 AND delivery_state IN "
                                                  "('sent_via_relay', 'sent_via_lan', 'delivered'))) "
                                                  "AND (?4 = 0 OR {})",
                                                  kHeldWholeIfInChunks),
                                      sender_, **sent_at_ms, receipt.ack_msg_id, std::int64_t{*whole_said ? 1 : 0});
          !updated) {
        return std::unexpected(std::move(updated.error()));
      }
      if (auto settled = confirmed_by_peer(receipt.ack_msg_id); !settled) {
        return std::unexpected(std::move(settled.error()));
      }
    }
    return incoming::ReadReceiptApplied{sender_, receipt.ack_msg_id};
  }

  StoreResult<IncomingEnvelopeOutcome> operator()(const kind::Reaction& reaction) {
    if (auto applied = apply_reaction_row(vault_, kDirectScope, reaction.target_msg_id, sender_, reaction.emoji,
                                          reaction.active);
        !applied) {
      return std::unexpected(std::move(applied.error()));
    }
    return changed(reaction.target_msg_id, "reaction");
  }

  StoreResult<IncomingEnvelopeOutcome> operator()(const kind::EditMessage& edit) {
    if (auto applied = apply_incoming_dm_edit(vault_, sender_, edit.target_msg_id, edit.new_text); !applied) {
      return std::unexpected(std::move(applied.error()));
    }
    return changed(edit.target_msg_id, "edit");
  }

  StoreResult<IncomingEnvelopeOutcome> operator()(const kind::DeleteMessage& deletion) {
    if (auto applied = apply_incoming_dm_delete(vault_, sender_, deletion.target_msg_id); !applied) {
      return std::unexpected(std::move(applied.error()));
    }
    return changed(deletion.target_msg_id, "delete");
  }

  StoreResult<IncomingEnvelopeOutcome> operator()(const kind::SetDisappearingTimer& timer) {
    // Stored messages keep their expiry; the timer applies to what the user sends next.
    if (auto updated = sql::execute(vault_.connection(),
                                    "UPDATE contacts SET disappearing_ttl_secs = ?2 WHERE peer_id = ?1", sender_,
                                    stored_timer_secs(timer.ttl_secs));
        !updated) {
      return std::unexpected(std::move(updated.error()));
    }
    return changed(envelope_.id, "timer");
  }

  StoreResult<IncomingEnvelopeOutcome> operator()(const kind::FileChunk& chunk) {
    // Whether this chunk completed the attachment does not change the
    // outcome; chunks that do not join to the announced file do, and the
    // envelope is still processed (a redelivery is a duplicate).
    auto arrival = receive_incoming_file_chunk(vault_, sender_, chunk.attachment_id, chunk.chunk_index,
                                               chunk.total_chunks, chunk.data_b64);
    if (!arrival) {
      return std::unexpected(std::move(arrival.error()));
    }
    incoming::DirectMessageChanged outcome{
        sender_, chunk.attachment_id, *arrival == ChunkArrival::Unassemblable ? "file_chunk_failed" : "file_chunk"};
    if (*arrival == ChunkArrival::Completed) {
      auto message = message_with_incoming_file(vault_, sender_, chunk.attachment_id);
      if (!message) {
        return std::unexpected(std::move(message.error()));
      }
      outcome.made_whole = std::move(*message);
    }
    return outcome;
  }

  StoreResult<IncomingEnvelopeOutcome> operator()(const kind::CallSignal& signal) {
    return incoming::CallSignalReceived{CallSignalEvent{.peer_id = sender_,
                                                        .call_id = signal.call_id,
                                                        .signal_kind = signal.signal_kind,
                                                        .media = signal.media,
                                                        .sdp = signal.sdp,
                                                        .candidate_json = signal.candidate_json,
                                                        .sent_at_ms = body_.sent_at_ms}};
  }

  // Told apart before any kind is applied (`is_session_start`).
  StoreResult<IncomingEnvelopeOutcome> operator()(const kind::SessionRestart&) {
    return incoming::SessionRestarted{sender_};
  }

  StoreResult<IncomingEnvelopeOutcome> operator()(const kind::SpaceEvent& space_event) {
    return route_incoming_space_event(vault_, sender_, space_event.event, transport_);
  }

 private:
  StoreResult<IncomingEnvelopeOutcome> expired_on_arrival() {
    if (body_.attachment && body_.attachment->chunk_count > 0 && body_.attachment->data_b64.empty()) {
      if (auto refused = refuse_transfer(vault_, sender_, body_.attachment->attachment_id); !refused) {
        return std::unexpected(std::move(refused.error()));
      }
    }
    return incoming::DirectMessageExpired{sender_, envelope_.id};
  }

  // A receipt without the whole-file word for an own file sent in chunks,
  // from a peer that said that word before: it answers the announcement
  // only (kept by an older release), and the file may not be there yet.
  StoreResult<bool> holds_file_back(std::string_view message_id) const {
    auto chunked = sends_file_in_chunks(vault_, sender_, message_id);
    if (!chunked || !*chunked) {
      return chunked;
    }
    return writes_whole_receipts(vault_, sender_);
  }

  // An own file whose chunks are not all confirmed: a receipt of a peer that
  // writes whole-file receipts says nothing about the file, so it waits for
  // the announcement's last sending, which the peer answers again. One of a
  // peer that never does names what it took, and counts once the last chunk
  // went, as the peer answers no sending twice.
  StoreResult<bool> upload_unfinished_keeping(std::string_view message_id, bool is_read) const {
    auto unfinished = sql::exists(vault_.connection(),
                                  "SELECT 1 FROM outgoing_chunks oc INNER JOIN messages m ON m.id = oc.message_id "
                                  "WHERE oc.message_id = ?1 AND m.peer_id = ?2 AND m.direction = 'outgoing'",
                                  message_id, sender_);
    if (!unfinished || !*unfinished) {
      return unfinished;
    }
    auto whole_said = writes_whole_receipts(vault_, sender_);
    if (!whole_said) {
      return std::unexpected(std::move(whole_said.error()));
    }
    if (!*whole_said) {
      if (auto kept = keep_receipt_until_uploaded(vault_, sender_, message_id, is_read); !kept) {
        return std::unexpected(std::move(kept.error()));
      }
    }
    return true;
  }

  // A receipt sealed before the contact's start that queued its message
  // again may come from a vault that no longer holds the message (a contact
  // who restored an older backup): only a receipt of the new sealing counts.
  // Before a start of this side's, the contact's vault is the one that took
  // the message, so its receipt counts however late it comes.
  StoreResult<bool> crossed_a_session_start(std::string_view message_id) const {
    if (!sealed_in_older_session_) {
      return false;
    }
    return awaits_resealing_after_contacts_start(vault_, sender_, message_id);
  }

  // The peer holds the message: whatever a start of this side's queued of
  // it need not go again.
  StoreResult<void> confirmed_by_peer(std::string_view message_id) const {
    auto confirmed = sql::exists(vault_.connection(),
                                 "SELECT 1 FROM messages WHERE id = ?1 AND peer_id = ?2 AND direction = 'outgoing' "
                                 "AND delivery_state IN ('delivered', 'read')",
                                 message_id, sender_);
    if (!confirmed || !*confirmed) {
      return confirmed ? StoreResult<void>{} : std::unexpected(std::move(confirmed.error()));
    }
    return clear_reseal_mark(vault_, message_id);
  }

  IncomingEnvelopeOutcome changed(std::string message_id, std::string change) const {
    return incoming::DirectMessageChanged{sender_, std::move(message_id), std::move(change)};
  }

  ChatVault& vault_;
  const crypto::WireEnvelope& envelope_;
  const std::string& sender_;
  crypto::DecryptedMessageBody& body_;
  CiphertextProof& proof_;
  std::string_view transport_;
  bool sealed_in_older_session_;
};

// A receipt shows the sender reads what this side sends; an envelope sealed
// in an older session than this side's may show that it cannot (see
// one_way_breaks.hpp). A start the check fails to make is left for the
// sender's next envelope: the envelope at hand was taken all the same.
StoreResult<void> watch_for_one_way_break(ChatVault& vault, const crypto::WireEnvelope& envelope,
                                          const crypto::DecryptedMessageBody& body, bool sealed_in_older_session) {
  const bool receipt = std::holds_alternative<kind::DeliveryReceipt>(body.kind) ||
                       std::holds_alternative<kind::ReadReceipt>(body.kind);
  if (receipt && !is_session_start(body, envelope)) {
    return note_receipt_from(vault, envelope.from_peer_id);
  }
  if (sealed_in_older_session) {
    (void)heal_one_way_break(vault, envelope.from_peer_id);
  }
  return {};
}

// A payload that did not open: the sender's own fault (`Crypto`) may be
// answered with a notice and a fresh session; anything else (a duplicate, a
// vault failure) is returned as it is.
StoreResult<IncomingEnvelopeOutcome> unreadable(ChatVault& vault, sqlite::Savepoint& savepoint,
                                                const crypto::WireEnvelope& envelope, StoreError error) {
  if (!std::holds_alternative<StoreError::Crypto>(error.variant())) {
    return std::unexpected(std::move(error));
  }
  auto answered = answer_unreadable_envelope(vault, envelope);
  if (!answered) {
    return std::unexpected(std::move(answered.error()));
  }
  if (!*answered) {
    return std::unexpected(std::move(error));
  }
  if (auto released = sql::lift(savepoint.release()); !released) {
    return std::unexpected(std::move(released.error()));
  }
  return std::move(**answered);
}

}  // namespace

StoreResult<IncomingEnvelopeOutcome> process_incoming_envelope(ChatVault& vault, const crypto::WireEnvelope& envelope,
                                                               std::string_view transport) {
  auto material = vault.require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  if (envelope.to_peer_id != (*material)->peer_id) {
    return std::unexpected(StoreError(crypto::CryptoError(crypto::CryptoError::PeerIdMismatch{})));
  }
  // One savepoint around every read and write: a failure anywhere below
  // leaves the session, the pre-keys, the contact and the processed record
  // as they were, so the envelope is neither lost for good nor able to
  // strand the session. The reads share its transaction instead of each
  // taking the database's read lock on its own.
  auto savepoint = sql::lift(sqlite::Savepoint::begin(vault.connection(), "process_incoming_envelope"));
  if (!savepoint) {
    return std::unexpected(std::move(savepoint.error()));
  }
  const bool blocked = is_contact_blocked(vault, envelope.from_peer_id);
  auto seen = envelope_already_processed(vault, envelope.id);
  if (!seen) {
    return std::unexpected(std::move(seen.error()));
  }
  if (*seen) {
    return std::unexpected(StoreError(StoreError::DuplicateEnvelope{envelope.id}));
  }
  auto payload = envelope.decode_payload();
  if (!payload) {
    return unreadable(vault, *savepoint, envelope, StoreError(std::move(payload.error())));
  }
  CiphertextProof proof = build_ciphertext_proof(*payload, envelope.payload_b64);

  auto decrypted = decrypt_incoming_payload(vault, envelope, *payload);
  if (!decrypted) {
    return unreadable(vault, *savepoint, envelope, std::move(decrypted.error()));
  }
  auto body = crypto::DecryptedMessageBody::from_json(std::span<const std::uint8_t>(decrypted->plaintext));
  if (!body) {
    return std::unexpected(StoreError(std::move(body.error())));
  }
  // Senders seal the envelope's id into the body: an envelope relabelled on
  // its way would be stored under an id its sender never confirms, and again
  // under the right one once it is sent again.
  if (body->client_msg_id != envelope.id) {
    return std::unexpected(StoreError(StoreError::PermissionDenied{std::string(kRelabelledEnvelope)}));
  }
  if (auto saved = save_decryption_sessions(vault, envelope.from_peer_id, *decrypted); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  if (auto recorded = sql::execute(vault.connection(),
                                   "INSERT INTO processed_envelopes (envelope_id, received_at_ms) VALUES (?1, ?2)",
                                   envelope.id, vault.clock().now_ms());
      !recorded) {
    return std::unexpected(std::move(recorded.error()));
  }
  if (decrypted->restarted_by_peer) {
    if (auto requeued = requeue_for_fresh_session(vault, envelope.from_peer_id, FreshStartBy::Contact); !requeued) {
      return std::unexpected(std::move(requeued.error()));
    }
  }
  if (decrypted->started_by_peer) {
    if (auto taken = take_peer_session_start(vault, envelope.from_peer_id); !taken) {
      return std::unexpected(std::move(taken.error()));
    }
  }
  if (blocked && !passes_contact_block(body->kind)) {
    // Refused unread, but the session keeps pace, so the workspace changes
    // this contact still brings open after any number of refusals.
    if (auto released = sql::lift(savepoint->release()); !released) {
      return std::unexpected(std::move(released.error()));
    }
    return std::unexpected(StoreError(StoreError::PermissionDenied{"Sender is blocked"}));
  }
  auto outcome = is_session_start(*body, envelope)
                     ? StoreResult<IncomingEnvelopeOutcome>(incoming::SessionRestarted{envelope.from_peer_id})
                     : std::visit(BodyApplier(vault, envelope, *body, proof, transport, decrypted->sealed_in_older_session),
                                  body->kind);
  if (!outcome) {
    return outcome;
  }
  if (!blocked) {
    if (auto watched = watch_for_one_way_break(vault, envelope, *body, decrypted->sealed_in_older_session);
        !watched) {
      return std::unexpected(std::move(watched.error()));
    }
  }
  if (auto released = sql::lift(savepoint->release()); !released) {
    return std::unexpected(std::move(released.error()));
  }
  return outcome;
}

}  // namespace quorvane::store
