#pragma once
// The five small signed workspace events about channel content: a reaction
// toggle, an edit, a deletion, one chunk of a large attachment and one huddle
// signal. Each signs a fixed label and its fields (raw UTF-8 texts, single
// zero bytes between texts, big-endian integers, one byte per flag);
// `signature_b64` is never signed.
//
// Texts that a zero byte delimits in the signing input may not contain a zero
// byte themselves; building or verifying such a record fails with
// Serialization instead of signing bytes that two different records share.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "common/json/codec.hpp"
#include "common/secret.hpp"
#include "crypto/error.hpp"
#include "crypto/group/model.hpp"
#include "crypto/identity.hpp"

namespace quorvane::crypto::group {

// `verify` on every record checks the signature alone under the key it is
// given; the caller chooses it as the stored key of `signer_peer_id()`.

struct SignedSpaceReaction {
  std::string space_id;
  std::string channel_id;
  std::string target_msg_id;
  std::string actor_peer_id;  // always the signer
  std::string emoji;
  bool active = false;  // true: the actor now has this reaction; false: withdrawn
  std::int64_t timestamp_ms = 0;
  std::string signature_b64;

  static CryptoResult<SignedSpaceReaction> build_and_sign(const IdentityKeyPair& identity, std::string space_id,
                                                          std::string channel_id, std::string target_msg_id,
                                                          std::string emoji, bool active, std::int64_t timestamp_ms);
  // "quorvane:mls:react:v1:" space 00 channel 00 target 00 actor 00 emoji active timestamp.
  CryptoResult<SecretVector> signing_bytes() const;
  CryptoResult<void> verify(const PublicKey32& signer_key) const;
  const std::string& signer_peer_id() const { return actor_peer_id; }

  bool operator==(const SignedSpaceReaction&) const = default;

  static constexpr std::string_view json_name = "SignedSpaceReaction";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("space_id", &SignedSpaceReaction::space_id),
                      field("channel_id", &SignedSpaceReaction::channel_id),
                      field("target_msg_id", &SignedSpaceReaction::target_msg_id),
                      field("actor_peer_id", &SignedSpaceReaction::actor_peer_id),
                      field("emoji", &SignedSpaceReaction::emoji),
                      field("active", &SignedSpaceReaction::active),
                      field("timestamp_ms", &SignedSpaceReaction::timestamp_ms),
                      field("signature_b64", &SignedSpaceReaction::signature_b64)};
  }
};

struct SignedSpaceMessageEdit {
  std::string space_id;
  std::string channel_id;
  std::string target_msg_id;
  std::string actor_peer_id;  // the editor, always the signer
  std::string new_text;       // the whole new text
  std::int64_t timestamp_ms = 0;
  std::string signature_b64;

  static CryptoResult<SignedSpaceMessageEdit> build_and_sign(const IdentityKeyPair& identity, std::string space_id,
                                                             std::string channel_id, std::string target_msg_id,
                                                             std::string new_text, std::int64_t timestamp_ms);
  // "quorvane:mls:edit:v1:" space 00 channel 00 target 00 actor 00 new_text 00 timestamp.
  CryptoResult<SecretVector> signing_bytes() const;
  CryptoResult<void> verify(const PublicKey32& signer_key) const;
  const std::string& signer_peer_id() const { return actor_peer_id; }

  bool operator==(const SignedSpaceMessageEdit&) const = default;

  static constexpr std::string_view json_name = "SignedSpaceMessageEdit";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("space_id", &SignedSpaceMessageEdit::space_id),
                      field("channel_id", &SignedSpaceMessageEdit::channel_id),
                      field("target_msg_id", &SignedSpaceMessageEdit::target_msg_id),
                      field("actor_peer_id", &SignedSpaceMessageEdit::actor_peer_id),
                      field("new_text", &SignedSpaceMessageEdit::new_text),
                      field("timestamp_ms", &SignedSpaceMessageEdit::timestamp_ms),
                      field("signature_b64", &SignedSpaceMessageEdit::signature_b64)};
  }
};

struct SignedSpaceMessageDelete {
  std::string space_id;
  std::string channel_id;
  std::string target_msg_id;
  std::string actor_peer_id;  // the member who deletes, always the signer
  std::int64_t timestamp_ms = 0;
  std::string signature_b64;

  static CryptoResult<SignedSpaceMessageDelete> build_and_sign(const IdentityKeyPair& identity, std::string space_id,
                                                               std::string channel_id, std::string target_msg_id,
                                                               std::int64_t timestamp_ms);
  // "quorvane:mls:delete:v1:" space 00 channel 00 target 00 actor 00 timestamp.
  CryptoResult<SecretVector> signing_bytes() const;
  CryptoResult<void> verify(const PublicKey32& signer_key) const;
  const std::string& signer_peer_id() const { return actor_peer_id; }

  bool operator==(const SignedSpaceMessageDelete&) const = default;

  static constexpr std::string_view json_name = "SignedSpaceMessageDelete";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("space_id", &SignedSpaceMessageDelete::space_id),
                      field("channel_id", &SignedSpaceMessageDelete::channel_id),
                      field("target_msg_id", &SignedSpaceMessageDelete::target_msg_id),
                      field("actor_peer_id", &SignedSpaceMessageDelete::actor_peer_id),
                      field("timestamp_ms", &SignedSpaceMessageDelete::timestamp_ms),
                      field("signature_b64", &SignedSpaceMessageDelete::signature_b64)};
  }
};

struct SignedSpaceFileChunk {
  std::string space_id;
  std::string attachment_id;
  std::uint16_t chunk_index = 0;  // from 0
  std::uint16_t total_chunks = 0;
  std::string data_b64;       // padded standard Base64 of the chunk
  std::string actor_peer_id;  // always the signer
  std::int64_t timestamp_ms = 0;
  std::string signature_b64;

  static CryptoResult<SignedSpaceFileChunk> build_and_sign(const IdentityKeyPair& identity, std::string space_id,
                                                           std::string attachment_id, std::uint16_t chunk_index,
                                                           std::uint16_t total_chunks,
                                                           std::span<const std::uint8_t> chunk,
                                                           std::int64_t timestamp_ms);
  // "quorvane:mls:chunk:v1:" space 00 attachment 00 index total actor 00
  // timestamp SHA-256(the text of data_b64).
  CryptoResult<SecretVector> signing_bytes() const;
  CryptoResult<void> verify(const PublicKey32& signer_key) const;
  const std::string& signer_peer_id() const { return actor_peer_id; }

  bool operator==(const SignedSpaceFileChunk&) const = default;

  static constexpr std::string_view json_name = "SignedSpaceFileChunk";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("space_id", &SignedSpaceFileChunk::space_id),
                      field("attachment_id", &SignedSpaceFileChunk::attachment_id),
                      field("chunk_index", &SignedSpaceFileChunk::chunk_index),
                      field("total_chunks", &SignedSpaceFileChunk::total_chunks),
                      field("data_b64", &SignedSpaceFileChunk::data_b64),
                      field("actor_peer_id", &SignedSpaceFileChunk::actor_peer_id),
                      field("timestamp_ms", &SignedSpaceFileChunk::timestamp_ms),
                      field("signature_b64", &SignedSpaceFileChunk::signature_b64)};
  }
};

struct SignedSpaceHuddleSignal {
  std::string space_id;
  std::string channel_id;
  std::string actor_peer_id;                  // always the signer
  std::optional<std::string> target_peer_id;  // absent: meant for every member
  HuddleSignalKind kind = HuddleSignalKind::Join;
  bool muted = false;
  std::optional<std::string> sdp;
  std::optional<std::string> candidate_json;
  std::int64_t timestamp_ms = 0;
  std::string signature_b64;

  static CryptoResult<SignedSpaceHuddleSignal> build_and_sign(
      const IdentityKeyPair& identity, std::string space_id, std::string channel_id,
      std::optional<std::string> target_peer_id, HuddleSignalKind kind, bool muted, std::optional<std::string> sdp,
      std::optional<std::string> candidate_json, std::int64_t timestamp_ms);
  // "Quorvane-Space-Huddle-v1" space 00 channel 00 actor 00 target 00
  // JSON(kind) muted sdp 00 candidate timestamp; an absent text adds nothing.
  CryptoResult<SecretVector> signing_bytes() const;
  CryptoResult<void> verify(const PublicKey32& signer_key) const;
  const std::string& signer_peer_id() const { return actor_peer_id; }

  bool operator==(const SignedSpaceHuddleSignal&) const = default;

  static constexpr std::string_view json_name = "SignedSpaceHuddleSignal";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("space_id", &SignedSpaceHuddleSignal::space_id),
                      field("channel_id", &SignedSpaceHuddleSignal::channel_id),
                      field("actor_peer_id", &SignedSpaceHuddleSignal::actor_peer_id),
                      field("target_peer_id", &SignedSpaceHuddleSignal::target_peer_id),
                      field("kind", &SignedSpaceHuddleSignal::kind),
                      field("muted", &SignedSpaceHuddleSignal::muted, json::defaulted),
                      field("sdp", &SignedSpaceHuddleSignal::sdp),
                      field("candidate_json", &SignedSpaceHuddleSignal::candidate_json),
                      field("timestamp_ms", &SignedSpaceHuddleSignal::timestamp_ms),
                      field("signature_b64", &SignedSpaceHuddleSignal::signature_b64)};
  }
};

}  // namespace quorvane::crypto::group
