#pragma once
// Opening an incoming payload with the sender's sessions: the current one,
// else the previous one, else a new session answering the sender's X3DH.
// Every attempt works on a copy, so a failed one changes nothing.

#include <optional>

#include "common/secret.hpp"
#include "crypto/envelope.hpp"
#include "crypto/ratchet.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store {

// A decrypted payload and the sessions to save for its sender; `previous`
// is empty when the stored previous session stays as it is.
struct DecryptedPayload {
  SecretVector plaintext;
  crypto::RatchetSession current;
  std::optional<crypto::RatchetSession> previous;
  bool started_by_peer = false;    // the sender's X3DH opened a new current session
  bool restarted_by_peer = false;  // the sender's X3DH replaced a stored session
  // A session older than the current one opened it: what it says was
  // written before the sender's newest session start.
  bool sealed_in_older_session = false;
  // A retired session opened it: only that one changed.
  std::optional<crypto::RatchetSession> retired = std::nullopt;
};

// Decrypts the payload of `envelope`. When neither stored session opens it,
// a retired one is tried (see retired_sessions.hpp); when none does either,
// the payload must carry an X3DH header from the envelope's sender
// (`DecryptionFailed` without one, `PeerIdMismatch` for another sender); a
// header already answered once is a replay and fails with
// `DuplicateEnvelope`. A new session becomes the current one and the stored
// current one the previous one.
// Writes, and so belongs inside the caller's transaction: after an X3DH
// answer it consumes the one-time pre-key, records the sender as a contact
// and records the header as answered. The
// sessions are returned, not saved. Needs the unlocked vault.
StoreResult<DecryptedPayload> decrypt_incoming_payload(ChatVault& vault, const crypto::WireEnvelope& envelope,
                                                       const crypto::EncryptedPayload& payload);

// Saves what the decryption changed for `peer_id`: a replaced previous
// session is retired first. Needs the unlocked vault.
StoreResult<void> save_decryption_sessions(ChatVault& vault, std::string_view peer_id,
                                           const DecryptedPayload& decrypted);

}  // namespace quorvane::store
