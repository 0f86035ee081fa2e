/*
 * Builds the two byte strings that bind a channel message to its place: the associated data from
 * the clear header, and the text to be signed, which wraps that data with a digest of the
 * ciphertext. Distinct labels keep the two apart.
 */
#include "crypto/group/group_ciphertext.hpp"

#include "crypto/group/byte_layout.hpp"
#include "crypto/kdf.hpp"

namespace quorvane::crypto::group {

namespace {
constexpr std::string_view kAadLabel = "quorvane:mls:msg:v1:";
constexpr std::string_view kSignatureLabel = "quorvane:mls:sig:v1:";
}  // namespace

CryptoResult<SecretVector> build_message_aad(std::string_view space_id, std::string_view channel_id,
                                             std::uint64_t epoch, std::uint32_t generation,
                                             std::string_view sender_peer_id,
                                             const std::optional<std::string>& thread_root_id) {
  ByteLayout aad(kAadLabel);
  aad.delimited("space_id", space_id)
      .zero()
      .delimited("channel_id", channel_id)
      .zero()
      .big_endian(epoch)
      .big_endian(generation)
      .delimited("sender_peer_id", sender_peer_id)
      .zero();
  // The thread id comes last and runs to the end, so it needs no closing zero.
  if (thread_root_id) {
    aad.delimited("thread_root_id", *thread_root_id);
  }
  return aad.finish();
}

SecretVector message_signed_text(std::span<const std::uint8_t> associated_data,
                                 std::span<const std::uint8_t> ciphertext) {
  // The digest is always 32 bytes, which fixes where the associated data ends.
  return ByteLayout(kSignatureLabel).bytes(associated_data).bytes(sha256(ciphertext)).take();
}

}  // namespace quorvane::crypto::group
