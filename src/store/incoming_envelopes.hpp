#pragma once
// The receiving side of direct messages: every envelope a transport
// delivers is checked, decrypted with the sender's session (or answers the
// sender's X3DH), recorded as processed and applied, as one outcome.

#include <string_view>

#include "crypto/envelope.hpp"
#include "store/incoming_outcome.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store {

// Why an envelope whose id is not the one its sealed body carries is refused.
inline constexpr std::string_view kRelabelledEnvelope = "The envelope's id is not the one its message carries";

// Processes one envelope that came over `transport` ("relay" or "lan").
// Refused before anything is decrypted: an envelope for another peer
// (`PeerIdMismatch`), from a blocked contact ("Sender is blocked") or seen
// before (`DuplicateEnvelope`); after, one whose id is not its body's
// (`kRelabelledEnvelope`), with nothing written. Everything it writes (the advanced session,
// a consumed one-time pre-key, the sender's contact, the processed record,
// the message or change) commits together or not at all, so after any
// failure the same envelope can be processed again. Needs the unlocked vault.
StoreResult<IncomingEnvelopeOutcome> process_incoming_envelope(ChatVault& vault, const crypto::WireEnvelope& envelope,
                                                               std::string_view transport);

}  // namespace quorvane::store
