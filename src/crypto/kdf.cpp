/*
 * Builds SHA-256, HMAC, HKDF and ChaCha20-Poly1305 sealing on OpenSSL and libsodium, then derives
 * the protocol's keys from them. The hash side is layered: the digest helpers feed KeyedHmac,
 * KeyedHmac feeds HKDF and the chain step, and HKDF feeds the X3DH, root and message-key
 * derivations under separate labels. Failures split in two: a failing OpenSSL call aborts the
 * process, while bad lengths and failed tag checks come back as CryptoResult errors. The fetched
 * SHA-256 object is shared between calls; hash contexts belong to the call that made them.
 */
#include "crypto/kdf.hpp"

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string_view>

#include <openssl/evp.h>
#include <sodium.h>

#include "common/hex.hpp"
#include "crypto/sodium_init.hpp"

namespace quorvane::crypto {
namespace {

// Borrows the text without copying it, so the text must outlive the span; the labels below are
// constants and do. The terminating NUL of a literal is not included.
std::span<const std::uint8_t> ascii(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Distinct info labels keep the derivations apart even if the same key material reached two of
// them. Changing one character changes every key derived under that label, so both ends need
// identical text.
constexpr std::string_view kX3dhInfo = "Quorvane_X3DH_v1";
constexpr std::string_view kRootInfo = "Quorvane_DR_RK_v1";
constexpr std::string_view kMessageInfo = "Quorvane_DR_MSG_v1";
constexpr std::string_view kPeerIdLabel = "Quorvane-v1-PeerId";
constexpr std::string_view kPeerIdPrefix = "quor_";
constexpr std::size_t kPeerIdDigestBytes = 12;
// The two bytes must differ: they are the whole HMAC input in kdf_ck, so equal values would make
// the message key and the next chain key identical.
constexpr std::uint8_t kMessageKeyByte = 0x01;
constexpr std::uint8_t kChainKeyByte = 0x02;
// HKDF numbers its blocks with one byte starting at 1, which allows 255 blocks of 32 bytes, or
// 8160 bytes.
constexpr std::size_t kHkdfMaxOutput = 255 * 32;

constexpr std::size_t kSha256BlockBytes = 64;
constexpr std::size_t kSha256Bytes = 32;

struct DigestDeleter {
  void operator()(EVP_MD* md) const noexcept { EVP_MD_free(md); }
};
struct DigestContextDeleter {
  // OpenSSL clears the hash state when the context is freed.
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

// Treating a hash failure as fatal is what lets sha256, hmac_sha256 and kdf_ck return plain values
// with no error path.
[[noreturn]] void crypto_library_unusable() {
  std::abort();  // nothing safe can run without the hash
}

// SHA-256, looked up once; the fetched object is immutable. OpenSSL's SHA-256
// uses the CPU's SHA instructions where present.
const EVP_MD* sha256_algorithm() {
  // A local static is initialised once even when the first calls race. It keeps ownership, so
  // callers borrow the pointer and must not free it.
  static const std::unique_ptr<EVP_MD, DigestDeleter> md(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  if (!md) {
    crypto_library_unusable();
  }
  return md.get();
}

DigestContext new_digest_context() {
  DigestContext ctx(EVP_MD_CTX_new());
  if (!ctx) {
    crypto_library_unusable();
  }
  return ctx;
}

void digest_init(EVP_MD_CTX* ctx) {
  if (EVP_DigestInit_ex2(ctx, sha256_algorithm(), nullptr) != 1) {
    crypto_library_unusable();
  }
}

void digest_update(EVP_MD_CTX* ctx, std::span<const std::uint8_t> bytes) {
  // An empty span may carry a null pointer and adds nothing to the hash, so it is skipped; the
  // first HKDF block and an empty info take this path.
  if (!bytes.empty() && EVP_DigestUpdate(ctx, bytes.data(), bytes.size()) != 1) {
    crypto_library_unusable();
  }
}

void digest_final(EVP_MD_CTX* ctx, std::span<std::uint8_t, kSha256Bytes> out) {
  // The span's fixed extent guarantees room for 32 bytes, so no length is asked for. A finished
  // context needs a new init or a state copied over it before its next update.
  if (EVP_DigestFinal_ex(ctx, out.data(), nullptr) != 1) {
    crypto_library_unusable();
  }
}

// HMAC-SHA-256 (RFC 2104) under one key: the padded key's inner and outer
// states are hashed once, so several MACs under the same key (a chain step,
// the blocks of an HKDF expansion) each cost two short hashes.
class KeyedHmac {
 public:
  explicit KeyedHmac(std::span<const std::uint8_t> key)
      : inner_(new_digest_context()), outer_(new_digest_context()), work_(new_digest_context()) {
    // The shorter-key path relies on the block starting out zeroed: a 32-byte key fills the first
    // half and the other 32 bytes serve as HMAC's zero padding.
    SecretBytes<kSha256BlockBytes> block;
    if (key.size() > kSha256BlockBytes) {
      digest_init(work_.get());
      digest_update(work_.get(), key);
      digest_final(work_.get(), block.span().first<kSha256Bytes>());
    } else {
      std::copy(key.begin(), key.end(), block.data());
    }
    for (auto& byte : block.array()) byte ^= 0x36;
    digest_init(inner_.get());
    digest_update(inner_.get(), block.span());
    // One pass removes the inner pad and applies the outer one, so the key need not be kept twice.
    // A padding byte goes from 0x00 to 0x36 and then, XORed with 0x6a, to 0x5c.
    for (auto& byte : block.array()) byte ^= 0x36 ^ 0x5c;
    digest_init(outer_.get());
    digest_update(outer_.get(), block.span());
  }

  // The MAC of the concatenated `parts`.
  void mac(std::initializer_list<std::span<const std::uint8_t>> parts, std::span<std::uint8_t, kSha256Bytes> out) {
    SecretBytes<kSha256Bytes> inner_hash;
    // Working on a copy leaves the keyed state intact for the next MAC. As work_ is overwritten by
    // each call, one object cannot serve two threads at once.
    copy_state(inner_.get());
    for (const auto part : parts) {
      digest_update(work_.get(), part);
    }
    digest_final(work_.get(), inner_hash.span());
    copy_state(outer_.get());
    digest_update(work_.get(), inner_hash.span());
    // The output is written only after all parts are absorbed, so it may overlap one of them; the
    // HKDF loop passes the same block as previous T and as output.
    digest_final(work_.get(), out);
  }

 private:
  void copy_state(const EVP_MD_CTX* from) {
    if (EVP_MD_CTX_copy_ex(work_.get(), from) != 1) {
      crypto_library_unusable();
    }
  }

  DigestContext inner_;
  DigestContext outer_;
  DigestContext work_;
};

}  // namespace

CryptoResult<std::vector<std::uint8_t>> aead_encrypt(const Key32& key, const Nonce12& nonce,
                                                     std::span<const std::uint8_t> plaintext,
                                                     std::span<const std::uint8_t> associated_data) {
  if (plaintext.size() >= kAeadMaxPlaintextBytes) {
    return std::unexpected(CryptoError::DecryptionFailed{});
  }
  ensure_sodium();
  // The ciphertext is as long as the plaintext and the tag is written right behind it, so 100
  // bytes of plaintext need a 116-byte buffer.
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
  // The first test keeps the subtraction from wrapping below zero. Exactly 16 bytes pass and stand
  // for an empty plaintext.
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
  const DigestContext ctx = new_digest_context();
  Digest32 digest{};
  digest_init(ctx.get());
  digest_update(ctx.get(), data);
  digest_final(ctx.get(), digest);
  return digest;
}

Key32 hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  Key32 mac;
  KeyedHmac(key).mac({data}, mac.span());
  return mac;
}

CryptoResult<void> hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> input_key_material,
                               std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  if (out.empty() || out.size() > kHkdfMaxOutput) {
    // Clearing the buffer first means a caller that overlooks the error holds zeros, not old
    // contents that could pass for a key.
    secure_wipe(out.data(), out.size());
    return std::unexpected(CryptoError::KeyDerivation{"invalid HKDF output length"});
  }
  // Extract: PRK = HMAC(salt, IKM); an absent salt is HashLen zero bytes,
  // which pads to the same HMAC key as an empty one.
  Key32 prk;
  KeyedHmac(salt).mac({input_key_material}, prk.span());
  // Expand: T(i) = HMAC(PRK, T(i-1) ‖ info ‖ i), concatenated and cut to length.
  KeyedHmac expand(prk.span());
  Key32 block;
  std::size_t written = 0;
  // For 44 bytes, block 1 supplies 32 and block 2 the remaining 12. At the 8160-byte maximum the
  // counter wraps to 0 only after block 255, when the loop is already done, so 0 is never hashed.
  for (std::uint8_t counter = 1; written < out.size(); ++counter) {
    const std::span<const std::uint8_t> previous =
        counter == 1 ? std::span<const std::uint8_t>() : std::span<const std::uint8_t>(block.span());
    expand.mac({previous, info, std::span(&counter, 1)}, block.span());
    const std::size_t take = std::min(block.size(), out.size() - written);
    std::copy_n(block.data(), take, out.data() + written);
    written += take;
  }
  return {};
}

std::string derive_peer_id(const PublicKey32& ik_sign_pub, const PublicKey32& ik_dh_pub) {
  // The hash input is the 18-byte label followed by two 32-byte keys, 82 bytes in all. With every
  // part of fixed length, no separators are needed to keep the fields unambiguous.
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
  // HKDF fails only on the output length, and 32 bytes is within its bounds, so this branch merely
  // passes the result type along.
  if (auto ok = hkdf_sha256(zero_salt, input_key_material, ascii(kX3dhInfo), secret.span()); !ok) {
    return std::unexpected(ok.error());
  }
  return secret;
}

CryptoResult<RootStep> kdf_rk(const Key32& root_key, const Key32& dh_output) {
  SecretBytes<2 * kKeyBytes> output;
  // The current root key acts as the salt and the DH output as the key material; exchanging them
  // would give different keys.
  if (auto ok = hkdf_sha256(root_key.span(), dh_output.span(), ascii(kRootInfo), output.span()); !ok) {
    return std::unexpected(ok.error());
  }
  // Bytes 0 to 31 become the root key and bytes 32 to 63 the chain key. Both ends must split in
  // this order or their chains diverge.
  return RootStep{Key32(output.span().first<kKeyBytes>()), Key32(output.span().last<kKeyBytes>())};
}

ChainStep kdf_ck(const Key32& chain_key) {
  // Both MACs use the same key, so one KeyedHmac serves them. The caller's chain key is left
  // unchanged; advancing the chain means replacing it with next_chain_key.
  KeyedHmac hmac(chain_key.span());
  ChainStep step;
  hmac.mac({std::span(&kMessageKeyByte, 1)}, step.message_key.span());
  hmac.mac({std::span(&kChainKeyByte, 1)}, step.next_chain_key.span());
  return step;
}

CryptoResult<AeadMaterial> derive_msg_aead_material(const Key32& message_key) {
  // The 44 bytes split into a 32-byte key and a 12-byte nonce. Both follow from the message key
  // alone, so a message key may seal only one message: a second would repeat the nonce under the
  // same key.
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
