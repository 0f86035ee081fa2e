#pragma once
// A sealed channel message as it travels: the clear header the receiver
// needs to find the key, the ChaCha20-Poly1305 output, and the sender's
// signature over the header and a digest of the ciphertext.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json/byte_codecs.hpp"
#include "common/json/codec.hpp"
#include "common/secret.hpp"
#include "crypto/error.hpp"

namespace quorvane::crypto::group {

struct GroupCiphertext {
  std::string space_id;
  std::string channel_id;
  std::uint64_t epoch = 0;
  std::uint32_t generation = 0;  // position in the sender's chain, from 0 in every epoch
  std::string sender_peer_id;
  std::optional<std::string> thread_root_id;  // repeated in clear so it is bound into the associated data
  std::vector<std::uint8_t> ciphertext;       // encrypted payload JSON followed by the 16-byte tag
  std::string signature_b64;
  std::string confirmation_tag_short;  // 16 lower-case hex digits; carried, not checked

  // The member whose key the signature must verify under.
  const std::string& signer_peer_id() const { return sender_peer_id; }

  bool operator==(const GroupCiphertext&) const = default;

  static constexpr std::string_view json_name = "GroupCiphertext";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("space_id", &GroupCiphertext::space_id),
                      field("channel_id", &GroupCiphertext::channel_id),
                      field("epoch", &GroupCiphertext::epoch),
                      field("generation", &GroupCiphertext::generation),
                      field("sender_peer_id", &GroupCiphertext::sender_peer_id),
                      field("thread_root_id", &GroupCiphertext::thread_root_id),
                      field("ciphertext", &GroupCiphertext::ciphertext, json::via<json::CompactBytes>),
                      field("signature_b64", &GroupCiphertext::signature_b64),
                      field("confirmation_tag_short", &GroupCiphertext::confirmation_tag_short)};
  }
};

// "quorvane:mls:msg:v1:" space 00 channel 00 epoch generation sender 00
// thread_root (only when present). Texts holding a zero byte are refused
// (Serialization), since they could shift fields under one signature.
CryptoResult<SecretVector> build_message_aad(std::string_view space_id, std::string_view channel_id,
                                             std::uint64_t epoch, std::uint32_t generation,
                                             std::string_view sender_peer_id,
                                             const std::optional<std::string>& thread_root_id);

// What the sender signs: "quorvane:mls:sig:v1:", the associated data, then
// SHA-256 of the whole ciphertext (tag included).
SecretVector message_signed_text(std::span<const std::uint8_t> associated_data,
                                 std::span<const std::uint8_t> ciphertext);

}  // namespace quorvane::crypto::group
