/*
 * Condenses an encrypted payload and its wire text into the proof stored with a message,
 * shortening the key, the digest and the preview to fixed lengths.
 */
#include "store/ciphertext_proof.hpp"

#include <span>

#include "common/hex.hpp"
#include "crypto/kdf.hpp"

namespace quorvane::store {
namespace {

constexpr std::size_t kPreviewBytes = 72;
constexpr std::size_t kDhPubShortBytes = 6;
// Sixteen digits stand for the first 8 bytes of the digest.
constexpr std::size_t kDigestHexDigits = 16;

}  // namespace

CiphertextProof build_ciphertext_proof(const crypto::EncryptedPayload& payload, std::string_view wire_text) {
  const bool used_x3dh = payload.x3dh_init.has_value();
  std::string preview(wire_text.substr(0, kPreviewBytes));
  // A text of exactly 72 bytes is kept whole; one of 73 loses its last byte and gains the
  // ellipsis, which adds three bytes in UTF-8.
  if (wire_text.size() > kPreviewBytes) {
    preview += "\u2026";
  }
  return CiphertextProof{
      .protocol = used_x3dh ? "X3DH + Double Ratchet (ChaCha20-Poly1305)" : "Double Ratchet (X25519 + ChaCha20-Poly1305)",
      .used_x3dh = used_x3dh,
      .ratchet_n = payload.header.n,
      .ratchet_pn = payload.header.pn,
      .dh_pub_short = hex::encode(std::span(payload.header.dh_pub).first<kDhPubShortBytes>()),
      .ciphertext_bytes = payload.ciphertext.size(),
      .ciphertext_sha256 = hex::encode(crypto::sha256(payload.ciphertext)).substr(0, kDigestHexDigits),
      .wire_preview_b64 = std::move(preview),
  };
}

}  // namespace quorvane::store
