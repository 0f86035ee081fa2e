#include "crypto/kdf.hpp"

#include <cstdlib>
#include <memory>
#include <string_view>

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include "common/hex.hpp"
#include "crypto/sodium_init.hpp"

namespace quorvane::crypto {
namespace {

std::span<const std::uint8_t> ascii(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

constexpr std::string_view kX3dhInfo = "Quorvane_X3DH_v1";
constexpr std::string_view kRootInfo = "Quorvane_DR_RK_v1";
constexpr std::string_view kMessageInfo = "Quorvane_DR_MSG_v1";
constexpr std::string_view kPeerIdLabel = "Quorvane-v1-PeerId";
constexpr std::string_view kPeerIdPrefix = "quor_";
constexpr std::size_t kPeerIdDigestBytes = 12;
constexpr std::uint8_t kMessageKeyByte = 0x01;
constexpr std::uint8_t kChainKeyByte = 0x02;
constexpr std::size_t kHkdfMaxOutput = 255 * 32;

struct KdfDeleter {
  void operator()(EVP_KDF* kdf) const noexcept { EVP_KDF_free(kdf); }
};
struct KdfContextDeleter {
  // OpenSSL's HKDF clears its key, salt and info copies when the context is freed.
  void operator()(EVP_KDF_CTX* ctx) const noexcept { EVP_KDF_CTX_free(ctx); }
};

// The HKDF implementation, looked up once; the fetched object is immutable.
EVP_KDF* hkdf_algorithm() {
  static const std::unique_ptr<EVP_KDF, KdfDeleter> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
  if (!kdf) {
    std::abort();  // the crypto library is unusable; nothing safe can run
  }
  return kdf.get();
}

}  // namespace

CryptoResult<std::vector<std::uint8_t>> aead_encrypt(const Key32& key, const Nonce12& nonce,
                                                     std::span<const std::uint8_t> plaintext,
                                                     std::span<const std::uint8_t> associated_data) {
  if (plaintext.size() >= kAeadMaxPlaintextBytes) {
    return std::unexpected(CryptoError::DecryptionFailed{});
  }
  ensure_sodium();
  std::vector<std::uint8_t> buffer(plaintext.size() + kTagBytes);
  std::copy(plaintext.begin(), plaintext.end(), buffer.begin());
  unsigned long long written = 0;
  // Encrypts in place; libsodium wipes its cipher state before returning.
  crypto_aead_chacha20poly1305_ietf_encrypt(buffer.data(), &written, buffer.data(), plaintext.size(),
                                            associated_data.data(), associated_data.size(), nullptr,
                                            nonce.data(), key.data());
  buffer.resize(written);
  return buffer;
}

CryptoResult<SecretVector> aead_decrypt(const Key32& key, const Nonce12& nonce,
                                        std::span<const std::uint8_t> ciphertext_and_tag,
                                        std::span<const std::uint8_t> associated_data) {
  if (ciphertext_and_tag.size() < kTagBytes || ciphertext_and_tag.size() - kTagBytes >= kAeadMaxPlaintextBytes) {
    return std::unexpected(CryptoError::DecryptionFailed{});
  }
  ensure_sodium();
  SecretVector plaintext(ciphertext_and_tag.size() - kTagBytes);
  unsigned long long written = 0;
  // libsodium checks the tag in constant time before it decrypts anything.
  if (crypto_aead_chacha20poly1305_ietf_decrypt(plaintext.data(), &written, nullptr, ciphertext_and_tag.data(),
                                                ciphertext_and_tag.size(), associated_data.data(),
                                                associated_data.size(), nonce.data(), key.data()) != 0) {
    return std::unexpected(CryptoError::DecryptionFailed{});
  }
  plaintext.resize(written);
  return plaintext;
}

Digest32 sha256(std::span<const std::uint8_t> data) {
  ensure_sodium();
  Digest32 digest{};
  crypto_hash_sha256(digest.data(), data.data(), data.size());
  return digest;
}

Key32 hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  ensure_sodium();
  crypto_auth_hmacsha256_state state;
  Key32 mac;
  crypto_auth_hmacsha256_init(&state, key.data(), key.size());
  crypto_auth_hmacsha256_update(&state, data.data(), data.size());
  crypto_auth_hmacsha256_final(&state, mac.data());
  sodium_memzero(&state, sizeof state);
  return mac;
}

CryptoResult<void> hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> input_key_material,
                               std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  auto fail = [&](std::string_view why) {
    secure_wipe(out.data(), out.size());
    return std::unexpected(CryptoError::KeyDerivation{std::string(why)});
  };
  if (out.empty() || out.size() > kHkdfMaxOutput) {
    return fail("invalid HKDF output length");
  }
  std::unique_ptr<EVP_KDF_CTX, KdfContextDeleter> ctx(EVP_KDF_CTX_new(hkdf_algorithm()));
  if (!ctx) {
    return fail("HKDF context unavailable");
  }
  // OpenSSL takes non-const pointers but only reads these buffers.
  auto param = [](const char* name, std::span<const std::uint8_t> bytes) {
    return OSSL_PARAM_construct_octet_string(name, const_cast<std::uint8_t*>(bytes.data()), bytes.size());
  };
  char digest_name[] = "SHA256";
  // An empty octet string needs a valid pointer.
  static constexpr std::uint8_t kEmpty = 0;
  const std::span<const std::uint8_t> empty(&kEmpty, 0);
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name, 0),
      param(OSSL_KDF_PARAM_KEY, input_key_material.empty() ? empty : input_key_material),
      param(OSSL_KDF_PARAM_SALT, salt.empty() ? empty : salt),
      param(OSSL_KDF_PARAM_INFO, info.empty() ? empty : info),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    return fail("HKDF derivation failed");
  }
  return {};
}

std::string derive_peer_id(const PublicKey32& ik_sign_pub, const PublicKey32& ik_dh_pub) {
  std::vector<std::uint8_t> input;
  input.reserve(kPeerIdLabel.size() + 2 * kKeyBytes);
  const auto label = ascii(kPeerIdLabel);
  input.insert(input.end(), label.begin(), label.end());
  input.insert(input.end(), ik_sign_pub.begin(), ik_sign_pub.end());
  input.insert(input.end(), ik_dh_pub.begin(), ik_dh_pub.end());
  const Digest32 digest = sha256(input);
  return std::string(kPeerIdPrefix) + hex::encode(std::span(digest).first(kPeerIdDigestBytes));
}

CryptoResult<Key32> kdf_x3dh(std::span<const std::uint8_t> dh_outputs) {
  // 32 bytes of 0xFF before the DH outputs, as X3DH prescribes for X25519.
  SecretVector input_key_material(kKeyBytes, 0xFF);
  input_key_material.insert(input_key_material.end(), dh_outputs.begin(), dh_outputs.end());
  const std::array<std::uint8_t, kKeyBytes> zero_salt{};
  Key32 secret;
  if (auto ok = hkdf_sha256(zero_salt, input_key_material, ascii(kX3dhInfo), secret.span()); !ok) {
    return std::unexpected(ok.error());
  }
  return secret;
}

CryptoResult<RootStep> kdf_rk(const Key32& root_key, const Key32& dh_output) {
  SecretBytes<2 * kKeyBytes> output;
  if (auto ok = hkdf_sha256(root_key.span(), dh_output.span(), ascii(kRootInfo), output.span()); !ok) {
    return std::unexpected(ok.error());
  }
  return RootStep{Key32(output.span().first<kKeyBytes>()), Key32(output.span().last<kKeyBytes>())};
}

ChainStep kdf_ck(const Key32& chain_key) {
  return ChainStep{hmac_sha256(chain_key.span(), std::span(&kMessageKeyByte, 1)),
                   hmac_sha256(chain_key.span(), std::span(&kChainKeyByte, 1))};
}

CryptoResult<AeadMaterial> derive_msg_aead_material(const Key32& message_key) {
  SecretBytes<kKeyBytes + kNonceBytes> output;
  const std::array<std::uint8_t, kKeyBytes> zero_salt{};
  if (auto ok = hkdf_sha256(zero_salt, message_key.span(), ascii(kMessageInfo), output.span()); !ok) {
    return std::unexpected(ok.error());
  }
  AeadMaterial material{Key32(output.span().first<kKeyBytes>()), {}};
  const auto nonce = output.span().last<kNonceBytes>();
  std::copy(nonce.begin(), nonce.end(), material.nonce.begin());
  return material;
}

}  // namespace quorvane::crypto
