#pragma once
// The vault key and sealed records. Every secret the vault stores is sealed:
// "QRV1" ‖ 12-byte random nonce ‖ ChaCha20-Poly1305 ciphertext and tag, with
// associated data that names the row, so a record copied to another row does
// not open there.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json/codec.hpp"
#include "common/random.hpp"
#include "common/secret.hpp"
#include "crypto/error.hpp"
#include "crypto/kdf.hpp"

namespace quorvane::crypto {

inline constexpr std::size_t kVaultSaltBytes = 16;

// Argon2id parameters of a passphrase-derived key.
struct VaultKdfParams {
  static constexpr std::uint32_t kDefaultMemKib = 65'536;  // 64 MiB
  static constexpr std::uint32_t kDefaultIterations = 3;
  static constexpr std::uint32_t kDefaultParallelism = 1;

  std::array<std::uint8_t, kVaultSaltBytes> salt{};
  std::uint32_t mem_kib = kDefaultMemKib;
  std::uint32_t iterations = kDefaultIterations;
  std::uint32_t parallelism = kDefaultParallelism;

  // The parameters every new key uses: a fresh salt and the default costs.
  static VaultKdfParams fresh(RandomSource& random = system_random());

  bool operator==(const VaultKdfParams&) const = default;

  static constexpr std::string_view json_name = "VaultKdfParams";
  static constexpr auto json_fields() {
    return std::tuple{json::field("salt", &VaultKdfParams::salt), json::field("mem_kib", &VaultKdfParams::mem_kib),
                      json::field("iterations", &VaultKdfParams::iterations),
                      json::field("parallelism", &VaultKdfParams::parallelism)};
  }
};

// A sealed record is this much longer than its plaintext.
inline constexpr std::size_t kSealedRecordOverhead = 4 + kNonceBytes + kTagBytes;
// Where a sealed record's ciphertext begins, after its magic and nonce.
inline constexpr std::size_t kSealedRecordHeaderBytes = 4 + kNonceBytes;

// The 32-byte key of the vault's sealed records. Immutable once made, so any
// thread may seal and open with it; wiped on destruction. Not copyable:
// there is one live key per unlocked vault.
class VaultKey {
 public:
  // Argon2id of the passphrase bytes. Parameters are checked first
  // ("memory cost is too small", "time cost is too small", "not enough
  // threads", "too many threads"), then libargon2's own failures; all are
  // KeyDerivation. Deterministic; an empty passphrase is valid.
  static CryptoResult<VaultKey> derive_from_passphrase(std::span<const std::uint8_t> passphrase,
                                                       const VaultKdfParams& params);
  static CryptoResult<VaultKey> derive_from_passphrase(std::string_view passphrase, const VaultKdfParams& params);

  // The bytes taken as the key, without derivation (a vault without passphrase).
  static VaultKey from_bytes(const Key32& bytes) { return VaultKey(bytes); }

  VaultKey(VaultKey&&) noexcept = default;
  VaultKey& operator=(VaultKey&&) noexcept = default;
  VaultKey(const VaultKey&) = delete;
  VaultKey& operator=(const VaultKey&) = delete;
  ~VaultKey() = default;

  // Constant-time; lets callers tell whether two derivations gave the same key.
  friend bool operator==(const VaultKey& a, const VaultKey& b) noexcept { return a.key_ == b.key_; }

  // Seals `plaintext` under a fresh nonce from `random`; the record is 32
  // bytes longer than the plaintext. Fails only beyond the cipher's limit.
  CryptoResult<std::vector<std::uint8_t>> encrypt_record(std::span<const std::uint8_t> associated_data,
                                                         std::span<const std::uint8_t> plaintext,
                                                         RandomSource& random = system_random()) const;
  CryptoResult<std::vector<std::uint8_t>> encrypt_record(std::string_view associated_data,
                                                         std::span<const std::uint8_t> plaintext,
                                                         RandomSource& random = system_random()) const;

  // Opens a sealed record with the associated data it was sealed with. Every
  // fault (short, wrong magic, wrong key or data, tampering) is DecryptionFailed.
  CryptoResult<SecretVector> decrypt_record(std::span<const std::uint8_t> associated_data,
                                            std::span<const std::uint8_t> record) const;
  CryptoResult<SecretVector> decrypt_record(std::string_view associated_data,
                                            std::span<const std::uint8_t> record) const;

  // The same two for a record too large to copy. `record` holds the
  // plaintext after `kSealedRecordHeaderBytes` of room and before
  // `kTagBytes` of room; sealing writes the header and tag around it and
  // encrypts it where it lies. Opening checks the tag first and then
  // decrypts the record where it lies: the plaintext is `record` without its
  // header and tag; on failure nothing is written.
  CryptoResult<void> seal_record_in_place(std::string_view associated_data, std::span<std::uint8_t> record,
                                          RandomSource& random = system_random()) const;
  CryptoResult<void> open_record_in_place(std::string_view associated_data, std::span<std::uint8_t> record) const;

 private:
  explicit VaultKey(const Key32& key) : key_(key) {}

  Key32 key_;
};

}  // namespace quorvane::crypto
