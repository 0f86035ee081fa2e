/*
 * Derives the vault key from a passphrase and seals or opens records with it. Derivation checks
 * the cost parameters before handing them to Argon2id. Each sealing call draws a nonce and stores
 * it in the record, so opening needs only the key, the record and the same associated data. The
 * copying pair builds new buffers, while the in-place pair works inside the caller's buffer; both
 * use the same layout, with the tag last.
 */
#include "crypto/vault.hpp"

#include <algorithm>

#include <sodium.h>

#include "crypto/argon2id.hpp"

namespace quorvane::crypto {
namespace {

constexpr std::array<std::uint8_t, 4> kMagic{'Q', 'R', 'V', '1'};
constexpr std::size_t kNonceOffset = kMagic.size();
constexpr std::size_t kCiphertextOffset = kNonceOffset + kNonceBytes;
// The public header spells this offset out separately as 4 + 12 = 16; the assertion keeps the two
// definitions from drifting apart.
static_assert(kCiphertextOffset == kSealedRecordHeaderBytes);
constexpr std::uint32_t kMinMemKibPerLane = 8;
constexpr std::uint32_t kMaxLanesExclusive = 1U << 24;

// A view, not a copy: the result is valid only while the text's storage lives.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Checked in this order before anything is hashed.
CryptoResult<void> check_params(const VaultKdfParams& params) {
  auto fail = [](const char* why) { return std::unexpected(CryptoError::KeyDerivation{why}); };
  // Widened to 64 bits because the product can exceed 32: 536,870,912 lanes times 8 is
  // 4,294,967,296, which would wrap to 0 and pass any memory cost.
  const std::uint64_t min_memory = std::uint64_t{kMinMemKibPerLane} * params.parallelism;
  // The first test matters when parallelism is 0: min_memory is then 0, and a cost of 7 KiB would
  // otherwise get through to the later checks.
  if (params.mem_kib < kMinMemKibPerLane || params.mem_kib < min_memory) {
    return fail("memory cost is too small");
  }
  if (params.iterations == 0) {
    return fail("time cost is too small");
  }
  if (params.parallelism == 0) {
    return fail("not enough threads");
  }
  // Reached only with enough memory for the lanes: 16,777,216 lanes need at least 134,217,728 KiB,
  // and anything less has already failed above.
  if (params.parallelism >= kMaxLanesExclusive) {
    return fail("too many threads");
  }
  return {};
}

}  // namespace

// Only the salt is drawn from the random source; the costs come from the member defaults.
VaultKdfParams VaultKdfParams::fresh(RandomSource& random) {
  VaultKdfParams params;
  random.fill(params.salt);
  return params;
}

CryptoResult<VaultKey> VaultKey::derive_from_passphrase(std::span<const std::uint8_t> passphrase,
                                                        const VaultKdfParams& params) {
  if (auto ok = check_params(params); !ok) {
    return std::unexpected(ok.error());
  }
  Key32 key;
  const Argon2Cost cost{params.mem_kib, params.iterations, params.parallelism};
  // The two empty arguments are Argon2's optional secret and associated data, so the key depends
  // only on passphrase, salt and costs.
  if (auto ok = argon2id(passphrase, params.salt, {}, {}, cost, key.span()); !ok) {
    return std::unexpected(ok.error());
  }
  return VaultKey(key);
}

CryptoResult<VaultKey> VaultKey::derive_from_passphrase(std::string_view passphrase, const VaultKdfParams& params) {
  return derive_from_passphrase(bytes_of(passphrase), params);
}

CryptoResult<std::vector<std::uint8_t>> VaultKey::encrypt_record(std::span<const std::uint8_t> associated_data,
                                                                 std::span<const std::uint8_t> plaintext,
                                                                 RandomSource& random) const {
  Nonce12 nonce{};
  // A nonce must not repeat under one key, since ChaCha20-Poly1305 loses its protection when it
  // does.
  random.fill(nonce);
  auto sealed = aead_encrypt(key_, nonce, plaintext, associated_data);
  if (!sealed) {
    return std::unexpected(sealed.error());
  }
  std::vector<std::uint8_t> record;
  // The sealed part already includes the tag: 16 bytes of plaintext give 32 sealed bytes and a
  // 48-byte record.
  record.reserve(kCiphertextOffset + sealed->size());
  record.insert(record.end(), kMagic.begin(), kMagic.end());
  record.insert(record.end(), nonce.begin(), nonce.end());
  record.insert(record.end(), sealed->begin(), sealed->end());
  return record;
}

CryptoResult<std::vector<std::uint8_t>> VaultKey::encrypt_record(std::string_view associated_data,
                                                                 std::span<const std::uint8_t> plaintext,
                                                                 RandomSource& random) const {
  return encrypt_record(bytes_of(associated_data), plaintext, random);
}

CryptoResult<SecretVector> VaultKey::decrypt_record(std::span<const std::uint8_t> associated_data,
                                                    std::span<const std::uint8_t> record) const {
  // The length test comes first so that the comparison cannot read past a short record. The magic
  // is not passed to the cipher as associated data, so this comparison is what rejects a changed
  // one.
  if (record.size() < kSealedRecordOverhead || !std::equal(kMagic.begin(), kMagic.end(), record.begin())) {
    return std::unexpected(CryptoError::DecryptionFailed{});
  }
  Nonce12 nonce{};
  std::copy_n(record.begin() + kNonceOffset, kNonceBytes, nonce.begin());
  return aead_decrypt(key_, nonce, record.subspan(kCiphertextOffset), associated_data);
}

CryptoResult<SecretVector> VaultKey::decrypt_record(std::string_view associated_data,
                                                    std::span<const std::uint8_t> record) const {
  return decrypt_record(bytes_of(associated_data), record);
}

CryptoResult<void> VaultKey::seal_record_in_place(std::string_view associated_data, std::span<std::uint8_t> record,
                                                  RandomSource& random) const {
  // The buffer must already include room for header and tag, so 32 bytes is the least, which means
  // an empty plaintext.
  if (record.size() < kSealedRecordOverhead) {
    return std::unexpected(CryptoError::DecryptionFailed{});
  }
  Nonce12 nonce{};
  random.fill(nonce);
  std::copy(kMagic.begin(), kMagic.end(), record.begin());
  std::copy(nonce.begin(), nonce.end(), record.begin() + kNonceOffset);
  // In a 100-byte record the text is the 68 bytes at 16 to 83, and the tag takes 84 to 99.
  const auto text = record.subspan(kCiphertextOffset, record.size() - kSealedRecordOverhead);
  const auto ad = bytes_of(associated_data);
  // Input and output are the same pointer, which libsodium permits; the detached form lets the tag
  // go to its own place at the end.
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(text.data(), record.data() + record.size() - kTagBytes, nullptr,
                                                     text.data(), text.size(), ad.data(), ad.size(), nullptr,
                                                     nonce.data(), key_.data());
  return {};
}

CryptoResult<void> VaultKey::open_record_in_place(std::string_view associated_data,
                                                  std::span<std::uint8_t> record) const {
  if (record.size() < kSealedRecordOverhead || !std::equal(kMagic.begin(), kMagic.end(), record.begin())) {
    return std::unexpected(CryptoError::DecryptionFailed{});
  }
  const auto text = record.subspan(kCiphertextOffset, record.size() - kSealedRecordOverhead);
  const auto ad = bytes_of(associated_data);
  // The nonce is read straight from the record's header, and a nonzero result means the tag did
  // not match.
  if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(text.data(), nullptr, text.data(), text.size(),
                                                         record.data() + record.size() - kTagBytes, ad.data(),
                                                         ad.size(), record.data() + kNonceOffset, key_.data()) != 0) {
    return std::unexpected(CryptoError::DecryptionFailed{});
  }
  return {};
}

}  // namespace quorvane::crypto
