#pragma once
// The short account of a direct message's wire form that is stored with the
// message and shown to the page.

#include <string_view>

#include "crypto/ratchet.hpp"
#include "store/models.hpp"

namespace quorvane::store {

// Protocol, ratchet counters, a short ratchet key, the ciphertext's size and
// digest, and a preview of `wire_text` (the envelope's `payload_b64`).
// Cannot fail; reads its arguments only.
CiphertextProof build_ciphertext_proof(const crypto::EncryptedPayload& payload, std::string_view wire_text);

}  // namespace quorvane::store
