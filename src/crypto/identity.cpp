#include "crypto/identity.hpp"

#include <memory>

#include <openssl/evp.h>
#include <sodium.h>

#include "crypto/sodium_init.hpp"

namespace quorvane::crypto {
namespace {

constexpr std::string_view kSignedPreKeyLabel = "Quorvane-SPK-v1";

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct MdContextDeleter {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

// The libsodium signing key (seed ‖ public key) for a seed; wiped by its holder.
SecretBytes<crypto_sign_SECRETKEYBYTES> expanded_signing_key(const Key32& seed, PublicKey32& public_key) {
  ensure_sodium();
  SecretBytes<crypto_sign_SECRETKEYBYTES> secret_key;
  crypto_sign_seed_keypair(public_key.data(), secret_key.data(), seed.data());
  return secret_key;
}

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
  // OpenSSL's verifier decodes the key and checks the equation of RFC 8032
  // without refusing small-order keys, which is the rule identities need.
  const std::unique_ptr<EVP_PKEY, PkeyDeleter> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  const std::unique_ptr<EVP_MD_CTX, MdContextDeleter> ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return std::unexpected(CryptoError::InvalidSignature{});
  }
  static constexpr std::uint8_t kEmpty = 0;
  const std::uint8_t* data = message.empty() ? &kEmpty : message.data();
  if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data, message.size()) != 1) {
    return std::unexpected(CryptoError::InvalidSignature{});
  }
  return {};
}

std::vector<std::uint8_t> signed_prekey_message(const PublicKey32& ik_dh_pub, std::uint32_t spk_id,
                                                const PublicKey32& spk_pub) {
  std::vector<std::uint8_t> message(kSignedPreKeyLabel.begin(), kSignedPreKeyLabel.end());
  message.reserve(kSignedPreKeyLabel.size() + 2 * kKeyBytes + 4);
  message.insert(message.end(), ik_dh_pub.begin(), ik_dh_pub.end());
  for (const int shift : {24, 16, 8, 0}) {
    message.push_back(static_cast<std::uint8_t>(spk_id >> shift));
  }
  message.insert(message.end(), spk_pub.begin(), spk_pub.end());
  return message;
}

SignedPreKeyPair::~SignedPreKeyPair() {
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
  random.fill(identity.ik_sign_secret.span());
  random.fill(identity.ik_dh_secret.span());
  return identity;
}

PublicKey32 IdentityKeyPair::ik_sign_pub() const {
  PublicKey32 public_key{};
  (void)expanded_signing_key(ik_sign_secret, public_key);
  return public_key;
}

PublicKey32 IdentityKeyPair::ik_dh_pub() const { return x25519_public_key(ik_dh_secret); }

std::string IdentityKeyPair::peer_id() const { return derive_peer_id(ik_sign_pub(), ik_dh_pub()); }

PublicIdentity IdentityKeyPair::public_identity() const {
  PublicIdentity identity{{}, ik_sign_pub(), ik_dh_pub()};
  identity.peer_id = derive_peer_id(identity.ik_sign_pub, identity.ik_dh_pub);
  return identity;
}

Signature64 IdentityKeyPair::sign(std::span<const std::uint8_t> message) const {
  PublicKey32 public_key{};
  const auto secret_key = expanded_signing_key(ik_sign_secret, public_key);
  Signature64 signature{};
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret_key.data());
  return signature;
}

SignedPreKeyPair IdentityKeyPair::generate_signed_prekey(std::uint32_t id, RandomSource& random,
                                                         const Clock& clock) const {
  SignedPreKeyPair prekey;
  prekey.id = id;
  random.fill(prekey.secret.span());
  prekey.public_key = x25519_public_key(prekey.secret);
  const Signature64 signature = sign(signed_prekey_message(ik_dh_pub(), id, prekey.public_key));
  prekey.signature.assign(signature.begin(), signature.end());
  prekey.created_at_ms = clock.now_ms();
  return prekey;
}

}  // namespace quorvane::crypto
