/*
 * Asks libsodium and OpenSSL, each on its own, whether an Ed25519 signature holds, and boils the
 * library's return code down to a bool. On the OpenSSL path a false covers a bad signature, an
 * unusable key and a failed setup alike.
 */
#include "crypto/ed25519_verify.hpp"

#include <memory>

#include <openssl/evp.h>
#include <sodium.h>

#include "crypto/sodium_init.hpp"

namespace quorvane::crypto::ed25519 {
namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct MdContextDeleter {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

// A valid pointer for an empty message.
const std::uint8_t* message_data(std::span<const std::uint8_t> message) {
  static constexpr std::uint8_t kEmpty = 0;
  return message.empty() ? &kEmpty : message.data();
}

}  // namespace

bool sodium_accepts(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 64> signature) {
  ensure_sodium();
  return crypto_sign_verify_detached(signature.data(), message_data(message), message.size(), public_key.data()) == 0;
}

bool openssl_accepts(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                     std::span<const std::uint8_t, 64> signature) {
  const std::unique_ptr<EVP_PKEY, PkeyDeleter> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  const std::unique_ptr<EVP_MD_CTX, MdContextDeleter> ctx(EVP_MD_CTX_new());
  // Init uses both pointers, so the null tests must stay to its left. The digest argument is null
  // because Ed25519 does its own hashing.
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  // Only 1 means verified; errors can come back negative, which a plain truth test would take for
  // success.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message_data(message), message.size()) == 1;
}

}  // namespace quorvane::crypto::ed25519
