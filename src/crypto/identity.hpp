#pragma once
// A user's long-term identity (independent Ed25519 and X25519 keys), the
// peer identifier derived from it, Ed25519 signing and verification, and the
// pre-keys others use to open a conversation. Records carry their JSON form:
// every byte field is an array of byte integers.
//
// Secret-holding records wipe their key bytes when destroyed. An identity
// computes its expanded signing key, public keys and peer identifier once and
// keeps them, wiped likewise, next to the secrets they came from.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/clock.hpp"
#include "common/json/codec.hpp"
#include "common/random.hpp"
#include "crypto/error.hpp"
#include "crypto/kdf.hpp"

namespace quorvane::crypto {

inline constexpr std::size_t kSignatureBytes = 64;
using Signature64 = std::array<std::uint8_t, kSignatureBytes>;

// ---- primitives on raw keys ----

// The X25519 public key of a secret (clamped on use, never stored clamped).
PublicKey32 x25519_public_key(const Key32& secret);

// X25519 of our secret and their public key. An all-zero result (their key
// has small order) is NonContributoryDh.
CryptoResult<Key32> x25519_agree(const Key32& secret, const PublicKey32& their_public);

// Checks a pure Ed25519 signature (RFC 8032). A key that does not decode to a
// curve point fails; small-order keys are not refused on that ground. Every
// failure is InvalidSignature.
CryptoResult<void> verify_ed25519(const PublicKey32& public_key, std::span<const std::uint8_t> message,
                                  const Signature64& signature);

// The 83-byte text a signed pre-key's signature covers: "Quorvane-SPK-v1",
// the identity's X25519 key, the id (big-endian), the pre-key's public key.
std::vector<std::uint8_t> signed_prekey_message(const PublicKey32& ik_dh_pub, std::uint32_t spk_id,
                                                const PublicKey32& spk_pub);

// ---- records ----

// The public side of an identity; in memory only.
struct PublicIdentity {
  std::string peer_id;
  PublicKey32 ik_sign_pub{};
  PublicKey32 ik_dh_pub{};
  bool operator==(const PublicIdentity&) const = default;
};

// The public half of a one-time pre-key, as published in bundles.
// (`public_key` is written as "public", a reserved word here.)
struct PublicOneTimePreKey {
  std::uint32_t id = 0;
  PublicKey32 public_key{};
  bool operator==(const PublicOneTimePreKey&) const = default;

  static constexpr std::string_view json_name = "PublicOneTimePreKey";
  static constexpr auto json_fields() {
    return std::tuple{json::field("id", &PublicOneTimePreKey::id),
                      json::field("public", &PublicOneTimePreKey::public_key)};
  }
};

// The local signed pre-key. Destruction wipes `id`, `secret` and `public_key`.
struct SignedPreKeyPair {
  std::uint32_t id = 0;
  Key32 secret;                          // X25519 secret as drawn (unclamped)
  PublicKey32 public_key{};              // written as "public"
  std::vector<std::uint8_t> signature;   // 64 bytes when generated; any length when read
  std::int64_t created_at_ms = 0;

  SignedPreKeyPair() = default;
  SignedPreKeyPair(const SignedPreKeyPair&) = default;
  SignedPreKeyPair(SignedPreKeyPair&&) = default;
  SignedPreKeyPair& operator=(const SignedPreKeyPair&) = default;
  SignedPreKeyPair& operator=(SignedPreKeyPair&&) = default;
  ~SignedPreKeyPair();

  static constexpr std::string_view json_name = "SignedPreKeyPair";
  static constexpr auto json_fields() {
    return std::tuple{json::field("id", &SignedPreKeyPair::id), json::field("secret", &SignedPreKeyPair::secret),
                      json::field("public", &SignedPreKeyPair::public_key),
                      json::field("signature", &SignedPreKeyPair::signature),
                      json::field("created_at_ms", &SignedPreKeyPair::created_at_ms)};
  }
};

// One one-time pre-key. Destruction wipes all three fields.
struct OneTimePreKeyPair {
  std::uint32_t id = 0;
  Key32 secret;              // X25519 secret as drawn (unclamped)
  PublicKey32 public_key{};  // written as "public"

  OneTimePreKeyPair() = default;
  OneTimePreKeyPair(const OneTimePreKeyPair&) = default;
  OneTimePreKeyPair(OneTimePreKeyPair&&) = default;
  OneTimePreKeyPair& operator=(const OneTimePreKeyPair&) = default;
  OneTimePreKeyPair& operator=(OneTimePreKeyPair&&) = default;
  ~OneTimePreKeyPair();

  // A fresh pre-key: one 32-byte draw for the secret.
  static OneTimePreKeyPair generate(std::uint32_t id, RandomSource& random = system_random());

  // The form published in bundles.
  PublicOneTimePreKey to_public() const { return {id, public_key}; }

  static constexpr std::string_view json_name = "OneTimePreKeyPair";
  static constexpr auto json_fields() {
    return std::tuple{json::field("id", &OneTimePreKeyPair::id), json::field("secret", &OneTimePreKeyPair::secret),
                      json::field("public", &OneTimePreKeyPair::public_key)};
  }
};

// What an identity's two secrets stand for, computed once: the expanded
// signing key, both public keys and the peer identifier.
struct DerivedIdentityKeys;

// Keeps the derived keys of the secrets last asked about. A lookup with other
// secrets (a record read or assigned afresh) computes and keeps theirs, so the
// keys never go stale; copies share what was computed. Safe to use from
// several threads at once.
class DerivedIdentityKeyCache {
 public:
  DerivedIdentityKeyCache() noexcept = default;
  DerivedIdentityKeyCache(const DerivedIdentityKeyCache& other) noexcept : kept_(other.kept_.load()) {}
  DerivedIdentityKeyCache& operator=(const DerivedIdentityKeyCache& other) noexcept {
    kept_.store(other.kept_.load());
    return *this;
  }
  ~DerivedIdentityKeyCache() = default;

  std::shared_ptr<const DerivedIdentityKeys> keys_for(const Key32& sign_seed, const Key32& dh_secret) const;

 private:
  mutable std::atomic<std::shared_ptr<const DerivedIdentityKeys>> kept_;
};

// The long-term identity: two independent secrets, and the keys they stand for.
struct IdentityKeyPair {
  Key32 ik_sign_secret;  // Ed25519 seed (RFC 8032), not the expanded 64-byte form
  Key32 ik_dh_secret;    // X25519 secret as drawn (unclamped)
  DerivedIdentityKeyCache derived{};  // not part of the record's JSON form

  // Two draws from `random`: the Ed25519 seed first, then the X25519 secret.
  static IdentityKeyPair generate(RandomSource& random = system_random());

  PublicKey32 ik_sign_pub() const;
  PublicKey32 ik_dh_pub() const;
  // `derive_peer_id` of the two public keys.
  std::string peer_id() const;
  PublicIdentity public_identity() const;

  // Deterministic pure Ed25519 signature of `message`.
  Signature64 sign(std::span<const std::uint8_t> message) const;

  // A fresh signed pre-key with the caller's id, signed over
  // `signed_prekey_message`, stamped with `clock`'s time.
  SignedPreKeyPair generate_signed_prekey(std::uint32_t id, RandomSource& random = system_random(),
                                          const Clock& clock = system_clock()) const;

  static constexpr std::string_view json_name = "IdentityKeyPair";
  static constexpr auto json_fields() {
    return std::tuple{json::field("ik_sign_secret", &IdentityKeyPair::ik_sign_secret),
                      json::field("ik_dh_secret", &IdentityKeyPair::ik_dh_secret)};
  }
};

}  // namespace quorvane::crypto
