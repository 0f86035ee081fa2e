#pragma once
// Backup files around any content, for tests that play a hostile or
// careless sender: sealed exactly as an export seals a snapshot, with a
// cheap key derivation.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/base64.hpp"
#include "common/hex.hpp"
#include "crypto/kdf.hpp"
#include "crypto/vault.hpp"
#include "store/backup_envelope.hpp"

namespace quorvane::store::testing {

inline std::vector<std::uint8_t> seal_as_backup(std::span<const std::uint8_t> content, std::string_view passphrase) {
  crypto::VaultKdfParams params;
  params.salt.fill(7);
  params.mem_kib = 8;
  params.iterations = 1;
  const auto key = crypto::VaultKey::derive_from_passphrase(passphrase, params).value();
  const auto sealed = key.encrypt_record(kBackupAssociatedData, content).value();
  const EncryptedBackupEnvelope envelope{.magic = std::string(kBackupMagic),
                                         .created_at_ms = 1,
                                         .kdf = params,
                                         .db_size_bytes = content.size(),
                                         .db_sha256_hex = hex::encode(crypto::sha256(content)),
                                         .ciphertext_b64 = base64::encode(sealed)};
  const std::string text = write_backup_envelope(envelope);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace quorvane::store::testing
