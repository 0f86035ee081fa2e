#pragma once
// Sealing one direct-message body for a peer: the sending session (the
// stored one, or one opened by X3DH from the contact's stored bundle), one
// ratchet step, the saved session and the envelope. Shared by every sender
// of direct messages: user messages, control messages, receipts, retries.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "crypto/envelope.hpp"
#include "crypto/message_body.hpp"
#include "crypto/ratchet.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store {

// The session to send with: the stored current one, else a new sender
// session opened by X3DH from the contact's stored bundle (the bundle itself
// is not changed). `MissingContactBundle` without a session and a bundle,
// `Serialization` for an unreadable bundle, `Crypto` when the bundle fails
// verification or X3DH. Needs the unlocked vault; writes nothing.
StoreResult<crypto::RatchetSession> obtain_sending_session(ChatVault& vault, std::string_view peer_id);

// A new sender session by X3DH from the contact's stored bundle, whatever
// session is stored, without the bundle's one-time pre-key (long used, as a
// rule, by the session this one replaces). Errors as above; writes nothing.
StoreResult<crypto::RatchetSession> open_fresh_sending_session(ChatVault& vault, std::string_view peer_id);

// The clear-text fields of the envelope a sealed body travels in; the
// sender is always the local peer.
struct EnvelopeAddress {
  std::string id;
  std::string to_peer_id;
  std::int64_t sent_at_ms = 0;
};

struct SealedDm {
  crypto::WireEnvelope envelope;
  crypto::EncryptedPayload payload;  // what the envelope carries, for the proof
};

// Encrypts `plaintext` with `session`, saves the advanced session for the
// peer (the stored previous session stays) and wraps the payload. A failure
// of the encryption leaves the stored session as it was; a failure of the
// wrapping comes after the save. A plaintext past one envelope is refused
// (`message_too_long`) before anything changes. Needs the unlocked vault.
StoreResult<SealedDm> seal_plaintext_for_peer(ChatVault& vault, crypto::RatchetSession session,
                                              std::span<const std::uint8_t> plaintext,
                                              const EnvelopeAddress& address);

// The same for a message body, written as compact JSON (wiped afterwards).
StoreResult<SealedDm> seal_body_for_peer(ChatVault& vault, crypto::RatchetSession session,
                                         const crypto::DecryptedMessageBody& body, const EnvelopeAddress& address);

}  // namespace quorvane::store
