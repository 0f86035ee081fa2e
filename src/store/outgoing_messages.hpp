#pragma once
// The sending side of direct messages. A user message is encrypted for the
// peer, recorded in `messages` and returned with its envelope; a control
// message (receipt, reaction, edit, deletion, timer, chunk, call signal)
// travels the same way but is never recorded. Nothing here touches the
// network: the caller delivers the envelopes and reports the outcome with
// `update_message_delivery`. No operation starts a transaction.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/attachment.hpp"
#include "crypto/envelope.hpp"
#include "crypto/message_body.hpp"
#include "store/models.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store {

// The transport text of a message that never left the vault.
inline constexpr std::string_view kLocalTransport = "local";

// The proof protocol of a queued message not sealed for the peer yet: it
// waits for room among the envelopes kept for the peer.
inline constexpr std::string_view kAwaitingSealProtocol = "Not sealed yet";

struct OutgoingDm {
  // To deliver: an empty payload for Note to Self; none for a queued
  // message that waits for room to be sealed (the retry queue seals it).
  std::optional<crypto::WireEnvelope> envelope;
  StoredMessage message;  // as recorded
};

// The state a new outgoing message starts in: "lan" gives `SentViaLan`,
// "relay" `SentViaRelay`, any other text `EncryptedLocal`.
DeliveryState initial_delivery_state(std::string_view transport);

// Encrypts the trimmed text (with an optional reply target and attachment
// descriptor) for the peer, opening a session by X3DH when there is none,
// and records it. The session is saved before the row is written. A message
// that starts queued (any transport but "lan" and "relay") keeps its
// envelope until a road confirms it, and is sealed only while the peer has
// room for it among the kept envelopes; otherwise it is recorded unsealed,
// with a proof that says so, and no envelope is returned. An empty text
// without an attachment is refused before the lock is checked; a body past
// one envelope (`message_too_long`) before anything is stored. To the local
// peer ("Note to Self") nothing is encrypted: the message is stored
// delivered over "local" and the envelope has an empty payload.
StoreResult<OutgoingDm> encrypt_outgoing_dm_rich(ChatVault& vault, std::string_view peer_id, std::string_view text,
                                                 std::optional<std::string> reply_to_msg_id,
                                                 std::optional<crypto::AttachmentPayload> attachment,
                                                 std::string_view transport);

// Encrypts one control message for the peer and saves the session; writes
// no message row. To the local peer it returns an envelope with an empty
// payload and writes nothing. Needs the unlocked vault.
StoreResult<crypto::WireEnvelope> encrypt_dm_control_kind(ChatVault& vault, std::string_view peer_id,
                                                          crypto::MessageKind kind);

// A call signal for the peer; refused for Note to Self and for a blocked
// contact. Needs the unlocked vault.
StoreResult<crypto::WireEnvelope> encrypt_call_signal(ChatVault& vault, std::string_view peer_id,
                                                      std::string call_id, crypto::CallSignalKind signal_kind,
                                                      crypto::CallMediaKind media, std::optional<std::string> sdp,
                                                      std::optional<std::string> candidate_json);

// The one writer of `messages` rows: seals the text under the message's
// associated data and inserts the row (an existing id fails with `Sql`),
// with the envelope it keeps for the peer when one is given. Needs the
// unlocked vault.
StoreResult<void> insert_message(ChatVault& vault, const StoredMessage& message,
                                 const std::optional<crypto::WireEnvelope>& kept_envelope = std::nullopt);

// The proof a queued message shows until it is sealed.
CiphertextProof awaiting_seal_proof();

// Records the proof of the envelope a queued message was sealed into at
// last. Needs no key material.
StoreResult<void> record_message_proof(ChatVault& vault, std::string_view message_id, const CiphertextProof& proof);

// Records what a delivery attempt achieved; returns the rows changed (0 for
// an unknown id). A message already delivered or read keeps that state (a
// read one also refuses "delivered"), and one whose attachment has chunks
// still unconfirmed is not marked sent, while its transport is updated.
// Needs no key material.
StoreResult<std::uint64_t> update_message_delivery(ChatVault& vault, std::string_view message_id,
                                                   DeliveryState state, std::string_view transport);

}  // namespace quorvane::store
