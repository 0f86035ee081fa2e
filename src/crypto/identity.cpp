/*
 * Implements identity keys and pre-keys on libsodium. An identity stores two secrets; its public
 * keys, peer identifier and expanded signing key are derived on first use and kept in a cache that
 * compares the secrets at each lookup. Accessors and signing go through that lookup. A signed
 * pre-key combines a fresh X25519 pair with a signature over a fixed byte layout.
 */
#include "crypto/identity.hpp"

#include <memory>

#include <sodium.h>

#include "crypto/ed25519_verify.hpp"
#include "crypto/sodium_init.hpp"

namespace quorvane::crypto {

struct DerivedIdentityKeys {
  Key32 sign_seed;  // the secrets these keys belong to
  Key32 dh_secret;
  SecretBytes<crypto_sign_SECRETKEYBYTES> signing_key;  // libsodium's form: seed ‖ public key
  PublicKey32 ik_sign_pub{};
  PublicKey32 ik_dh_pub{};
  std::string peer_id;

  // The peer identifier comes last because it is derived from both public keys: the X25519 one is
  // set in the initializer list, the Ed25519 one by the keypair call.
  DerivedIdentityKeys(const Key32& seed, const Key32& dh)
      : sign_seed(seed), dh_secret(dh), ik_dh_pub(x25519_public_key(dh)) {
    ensure_sodium();
    crypto_sign_seed_keypair(ik_sign_pub.data(), signing_key.data(), seed.data());
    peer_id = derive_peer_id(ik_sign_pub, ik_dh_pub);
  }

  // Both secrets must match, since the peer identifier depends on the two together.
  bool belongs_to(const Key32& seed, const Key32& dh) const { return sign_seed == seed && dh_secret == dh; }
};

namespace {

constexpr std::string_view kSignedPreKeyLabel = "Quorvane-SPK-v1";

}  // namespace

PublicKey32 x25519_public_key(const Key32& secret) {
  ensure_sodium();
  PublicKey32 out{};
  crypto_scalarmult_base(out.data(), secret.data());
  return out;
}

CryptoResult<Key32> x25519_agree(const Key32& secret, const PublicKey32& their_public) {
  ensure_sodium();
  Key32 shared;
  // libsodium refuses (-1) exactly when the result is all zeros.
  if (crypto_scalarmult(shared.data(), secret.data(), their_public.data()) != 0) {
    return std::unexpected(CryptoError::NonContributoryDh{});
  }
  return shared;
}

CryptoResult<void> verify_ed25519(const PublicKey32& public_key, std::span<const std::uint8_t> message,
                                  const Signature64& signature) {
  if (!ed25519::accepts(public_key, message, signature)) {
    return std::unexpected(CryptoError::InvalidSignature{});
  }
  return {};
}

std::vector<std::uint8_t> signed_prekey_message(const PublicKey32& ik_dh_pub, std::uint32_t spk_id,
                                                const PublicKey32& spk_pub) {
  std::vector<std::uint8_t> message(kSignedPreKeyLabel.begin(), kSignedPreKeyLabel.end());
  // 15 label bytes, two 32-byte keys and a 4-byte id make 83.
  message.reserve(kSignedPreKeyLabel.size() + 2 * kKeyBytes + 4);
  message.insert(message.end(), ik_dh_pub.begin(), ik_dh_pub.end());
  // Most significant byte first: id 258 is pushed as 0, 0, 1, 2, the cast keeping the low byte of
  // each shift.
  for (const int shift : {24, 16, 8, 0}) {
    message.push_back(static_cast<std::uint8_t>(spk_id >> shift));
  }
  message.insert(message.end(), spk_pub.begin(), spk_pub.end());
  return message;
}

SignedPreKeyPair::~SignedPreKeyPair() {
  // `secret` is a member whose own destructor runs after this body. Plain stores to an object
  // about to die may be dropped by a compiler, hence secure_wipe.
  secure_wipe(&id, sizeof id);
  secure_wipe(public_key.data(), public_key.size());
}

OneTimePreKeyPair::~OneTimePreKeyPair() {
  secure_wipe(&id, sizeof id);
  secure_wipe(public_key.data(), public_key.size());
}

OneTimePreKeyPair OneTimePreKeyPair::generate(std::uint32_t id, RandomSource& random) {
  OneTimePreKeyPair pair;
  pair.id = id;
  random.fill(pair.secret.span());
  pair.public_key = x25519_public_key(pair.secret);
  return pair;
}

IdentityKeyPair IdentityKeyPair::generate(RandomSource& random) {
  IdentityKeyPair identity;
  // The draw order matters: with a repeatable source, swapping these two lines would yield a
  // different identity.
  random.fill(identity.ik_sign_secret.span());
  random.fill(identity.ik_dh_secret.span());
  return identity;
}

std::shared_ptr<const DerivedIdentityKeys> DerivedIdentityKeyCache::keys_for(const Key32& sign_seed,
                                                                           const Key32& dh_secret) const {
  // Threads that miss together may both derive; equal secrets give equal keys, so it does not
  // matter whose store comes last. The returned pointer keeps its keys alive even after another
  // lookup replaces them.
  auto keys = kept_.load();
  if (!keys || !keys->belongs_to(sign_seed, dh_secret)) {
    keys = std::make_shared<const DerivedIdentityKeys>(sign_seed, dh_secret);
    kept_.store(keys);
  }
  return keys;
}

PublicKey32 IdentityKeyPair::ik_sign_pub() const { return derived.keys_for(ik_sign_secret, ik_dh_secret)->ik_sign_pub; }

PublicKey32 IdentityKeyPair::ik_dh_pub() const { return derived.keys_for(ik_sign_secret, ik_dh_secret)->ik_dh_pub; }

std::string IdentityKeyPair::peer_id() const { return derived.keys_for(ik_sign_secret, ik_dh_secret)->peer_id; }

PublicIdentity IdentityKeyPair::public_identity() const {
  // One lookup, so the three values come from a single derivation.
  const auto keys = derived.keys_for(ik_sign_secret, ik_dh_secret);
  return PublicIdentity{keys->peer_id, keys->ik_sign_pub, keys->ik_dh_pub};
}

Signature64 IdentityKeyPair::sign(std::span<const std::uint8_t> message) const {
  const auto keys = derived.keys_for(ik_sign_secret, ik_dh_secret);
  Signature64 signature{};
  // Deriving the keys has already initialised libsodium. The length output is null because a
  // detached signature has a fixed 64 bytes.
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), keys->signing_key.data());
  return signature;
}

SignedPreKeyPair IdentityKeyPair::generate_signed_prekey(std::uint32_t id, RandomSource& random,
                                                         const Clock& clock) const {
  SignedPreKeyPair prekey;
  prekey.id = id;
  random.fill(prekey.secret.span());
  prekey.public_key = x25519_public_key(prekey.secret);
  // The signature covers the new public key, so this must follow its derivation. The creation time
  // is set afterwards and is not signed.
  const Signature64 signature = sign(signed_prekey_message(ik_dh_pub(), id, prekey.public_key));
  prekey.signature.assign(signature.begin(), signature.end());
  prekey.created_at_ms = clock.now_ms();
  return prekey;
}

}  // namespace quorvane::crypto
