#pragma once
// Sealing a record's JSON with the vault key and opening it again. The JSON
// text of a secret record is wiped as soon as it is sealed or read.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/codec.hpp"
#include "common/json/secret_json.hpp"
#include "common/random.hpp"
#include "common/secret.hpp"
#include "crypto/vault.hpp"
#include "store/store_error.hpp"

namespace quorvane::store {

// Wipes a text that held secret JSON, then empties it.
inline void wipe_text(std::string& text) noexcept {
  secure_wipe(text.data(), text.size());
  text.clear();
}

inline std::span<const std::uint8_t> as_bytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Seals raw bytes; an AEAD failure becomes `Crypto`.
inline StoreResult<std::vector<std::uint8_t>> seal_bytes(const crypto::VaultKey& key, std::string_view associated_data,
                                                         std::span<const std::uint8_t> plaintext,
                                                         RandomSource& random) {
  auto sealed = key.encrypt_record(associated_data, plaintext, random);
  if (!sealed) {
    return std::unexpected(StoreError(std::move(sealed.error())));
  }
  return std::move(*sealed);
}

// Opens a sealed record; any failure is `Crypto` (DecryptionFailed).
inline StoreResult<SecretVector> open_bytes(const crypto::VaultKey& key, std::string_view associated_data,
                                            std::span<const std::uint8_t> sealed) {
  auto plain = key.decrypt_record(associated_data, sealed);
  if (!plain) {
    return std::unexpected(StoreError(std::move(plain.error())));
  }
  return std::move(*plain);
}

// Writes `record` as compact JSON and seals it; the text and the writer's
// tree are wiped.
template <class T>
StoreResult<std::vector<std::uint8_t>> seal_json(const crypto::VaultKey& key, std::string_view associated_data,
                                                 const T& record, RandomSource& random) {
  const json::SecretChars text = json::to_compact_secret(record);
  return seal_bytes(key, associated_data, as_bytes(std::string_view(text.data(), text.size())), random);
}

// Opens a record sealed by `seal_json` and reads it; a read failure is `Serialization`.
template <class T>
StoreResult<T> open_json(const crypto::VaultKey& key, std::string_view associated_data,
                         std::span<const std::uint8_t> sealed) {
  auto plain = open_bytes(key, associated_data, sealed);
  if (!plain) {
    return std::unexpected(std::move(plain.error()));
  }
  const std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
  auto record = json::from_text<T>(text);
  if (!record) {
    return std::unexpected(StoreError(std::move(record.error())));
  }
  return std::move(*record);
}

}  // namespace quorvane::store
