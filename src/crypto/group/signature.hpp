#pragma once
// The signature every signed workspace record carries: Ed25519 over the
// record's signing input, travelling as padded standard Base64 in
// `signature_b64`, which is never part of the signed bytes.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "crypto/error.hpp"
#include "crypto/identity.hpp"

namespace quorvane::crypto::group {

// Signs `message` with the identity; returns the 88-character Base64 text.
std::string sign_base64(const IdentityKeyPair& identity, std::span<const std::uint8_t> message);

// The 64 signature bytes of canonical padded Base64 text; anything else
// (bad text, another length) is InvalidSignature.
CryptoResult<Signature64> decode_signature(std::string_view signature_b64);

// A record with `signing_bytes()` and `signature_b64`.
template <class R>
concept SignedRecord = requires(const R& r, R& w) {
  { r.signing_bytes() } -> std::same_as<CryptoResult<SecretVector>>;
  { w.signature_b64 } -> std::convertible_to<std::string>;
};

// Fills `signature_b64` over the record's signing input; fails when the
// record has no signing input, and then returns no record.
template <SignedRecord R>
CryptoResult<R> sign_record(const IdentityKeyPair& identity, R record) {
  record.signature_b64.clear();
  auto input = record.signing_bytes();
  if (!input) {
    return std::unexpected(std::move(input.error()));
  }
  record.signature_b64 = sign_base64(identity, *input);
  return record;
}

// The signature text is checked first, then the signing input is rebuilt
// from the fields as they are, then the Ed25519 equation is checked.
template <SignedRecord R>
CryptoResult<void> verify_record(const R& record, const PublicKey32& signer_key) {
  auto signature = decode_signature(record.signature_b64);
  if (!signature) {
    return std::unexpected(std::move(signature.error()));
  }
  auto input = record.signing_bytes();
  if (!input) {
    return std::unexpected(std::move(input.error()));
  }
  return verify_ed25519(signer_key, *input, *signature);
}

}  // namespace quorvane::crypto::group
