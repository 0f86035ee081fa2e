#pragma once
// The two signed workspace events whose signing input holds compact JSON:
// a commit (one administrative change) and a welcome (the package that admits
// an invited member). Each signs a fixed label, then its fields as raw UTF-8
// with single zero bytes between texts, integers big-endian, nested records as
// their canonical compact JSON. `signature_b64` is never signed.
//
// Texts that a zero byte delimits in the signing input may not contain a zero
// byte themselves; building or verifying such a record fails with
// Serialization. Who may sign which change is the workspace store's rule.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json/codec.hpp"
#include "crypto/error.hpp"
#include "crypto/group/commit_action.hpp"
#include "crypto/group/model.hpp"
#include "crypto/group/secret_text.hpp"
#include "crypto/identity.hpp"
#include "crypto/kdf.hpp"

namespace quorvane::crypto::group {

struct SignedSpaceCommit {
  std::string commit_id;
  std::string space_id;
  std::uint64_t base_epoch = 0;  // the epoch the change starts from
  std::string actor_peer_id;     // always the signer
  std::int64_t timestamp_ms = 0;
  SpaceControlAction action;
  std::string signature_b64;

  // Signs as the identity (which becomes the actor).
  static CryptoResult<SignedSpaceCommit> build_and_sign(const IdentityKeyPair& identity, std::string commit_id,
                                                        std::string space_id, std::uint64_t base_epoch,
                                                        std::int64_t timestamp_ms, SpaceControlAction action);

  // "quorvane:mls:commit:v1:" commit_id 00 space_id 00 base_epoch actor 00 timestamp JSON(action).
  CryptoResult<SecretVector> signing_bytes() const;

  // Checks the signature alone under `signer_key`, which the caller chooses
  // as the stored key of `signer_peer_id()`; the two are not compared here.
  CryptoResult<void> verify(const PublicKey32& signer_key) const;
  const std::string& signer_peer_id() const { return actor_peer_id; }

  bool operator==(const SignedSpaceCommit&) const = default;

  static constexpr std::string_view json_name = "SignedSpaceCommit";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("commit_id", &SignedSpaceCommit::commit_id),
                      field("space_id", &SignedSpaceCommit::space_id),
                      field("base_epoch", &SignedSpaceCommit::base_epoch),
                      field("actor_peer_id", &SignedSpaceCommit::actor_peer_id),
                      field("timestamp_ms", &SignedSpaceCommit::timestamp_ms),
                      field("action", &SignedSpaceCommit::action),
                      field("signature_b64", &SignedSpaceCommit::signature_b64)};
  }
};

struct SpaceWelcomeBundle {
  SpaceMetadata metadata;  // its epoch is the one the invitee joins
  std::vector<SpaceChannelMeta> channels;
  std::vector<SpaceMemberRecord> members;
  SecretText epoch_secret_b64;  // padded standard Base64 of that epoch's secret
  std::string inviter_peer_id;  // always the signer
  std::int64_t created_at_ms = 0;
  std::string signature_b64;

  // Signs as the identity (which becomes the inviter).
  static CryptoResult<SpaceWelcomeBundle> build_and_sign(const IdentityKeyPair& identity, SpaceMetadata metadata,
                                                         std::vector<SpaceChannelMeta> channels,
                                                         std::vector<SpaceMemberRecord> members,
                                                         const Key32& epoch_secret, std::int64_t created_at_ms);

  // "quorvane:mls:welcome:v1:" inviter 00 created_at JSON(metadata) 00
  // JSON(channels) 00 JSON(members) 00 epoch_secret_b64.
  CryptoResult<SecretVector> signing_bytes() const;

  // As for the commit; the key is the stored key of `signer_peer_id()`.
  CryptoResult<void> verify(const PublicKey32& signer_key) const;
  const std::string& signer_peer_id() const { return inviter_peer_id; }

  // The 32-byte epoch secret; InvalidKeyLength{32, 0} for text that is not
  // Base64, InvalidKeyLength{32, n} for another length.
  CryptoResult<Key32> decode_epoch_secret() const;

  bool operator==(const SpaceWelcomeBundle&) const = default;

  static constexpr std::string_view json_name = "SpaceWelcomeBundle";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("metadata", &SpaceWelcomeBundle::metadata),
                      field("channels", &SpaceWelcomeBundle::channels),
                      field("members", &SpaceWelcomeBundle::members),
                      field("epoch_secret_b64", &SpaceWelcomeBundle::epoch_secret_b64),
                      field("inviter_peer_id", &SpaceWelcomeBundle::inviter_peer_id),
                      field("created_at_ms", &SpaceWelcomeBundle::created_at_ms),
                      field("signature_b64", &SpaceWelcomeBundle::signature_b64)};
  }
};

}  // namespace quorvane::crypto::group
