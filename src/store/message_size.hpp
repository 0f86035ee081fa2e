#pragma once
// How long a direct message may be: its body, sealed for a peer, must fit
// one envelope a relay or LAN node takes, or it would wait for ever. Checked
// before anything is stored, and again where a body is sealed.

#include <cstddef>
#include <string_view>

#include "crypto/envelope.hpp"
#include "crypto/kdf.hpp"
#include "crypto/message_body.hpp"
#include "store/store_error.hpp"

namespace quorvane::store {

// Room a payload's JSON takes beside its ciphertext's Base64: the version,
// the ratchet header and a first message's X3DH header, with margin.
inline constexpr std::size_t kPayloadFramingBound = 2'048;

// Longest plaintext one ratchet step seals into an envelope within the
// bound, whatever headers the session adds: the payload's Base64 holds
// three bytes in four characters, and so does the ciphertext's inside it.
inline constexpr std::size_t kMaxSealedPlaintextBytes =
    (crypto::kMaxEnvelopePayloadB64Bytes / 4 * 3 - kPayloadFramingBound) / 4 * 3 - crypto::kTagBytes;

// Characters a message text always may hold, whatever they are: a control
// character takes six bytes in the body's JSON, and 24,000 of them with a
// reply and a timer still fit. Plain text of many more fits too.
inline constexpr std::size_t kMessageCharsAlwaysSent = 24'000;

// The refusal of a body past one envelope; it names the length that always fits.
inline constexpr std::string_view kMessageTooLong =
    "Message is too long to send: up to 24,000 characters always fit in one message; send longer text as a file";

inline StoreError message_too_long() { return invalid(kMessageTooLong); }
inline bool is_message_too_long(const StoreError& error) {
  const auto* refusal = error.get_if<StoreError::InvalidSpaceOperation>();
  return refusal != nullptr && refusal->message == kMessageTooLong;
}

// Whether a plaintext of `bytes` seals into one envelope within the bound.
constexpr bool plaintext_fits_one_envelope(std::size_t bytes) { return bytes <= kMaxSealedPlaintextBytes; }

// Whether `body`, written as it travels, seals into one envelope.
bool fits_one_envelope(const crypto::DecryptedMessageBody& body);

}  // namespace quorvane::store
