/*
 * Converts between raw Ed25519 signatures and their Base64 text for sign_record and verify_record.
 */
#include "crypto/group/signature.hpp"

#include <algorithm>

#include "common/base64.hpp"

namespace quorvane::crypto::group {

std::string sign_base64(const IdentityKeyPair& identity, std::span<const std::uint8_t> message) {
  return base64::encode(identity.sign(message));
}

CryptoResult<Signature64> decode_signature(std::string_view signature_b64) {
  const auto decoded = base64::decode(signature_b64);
  // The length must be settled before the copy, which writes every decoded byte into a fixed-size
  // array.
  if (!decoded || decoded->size() != kSignatureBytes) {
    return std::unexpected(CryptoError::InvalidSignature{});
  }
  Signature64 signature{};
  std::copy(decoded->begin(), decoded->end(), signature.begin());
  return signature;
}

}  // namespace quorvane::crypto::group
