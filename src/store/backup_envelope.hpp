#pragma once
// The outer part of an encrypted backup file, read before any key is
// derived: the strict JSON envelope, its magic and the cost of the key
// derivation it asks for. A backup file comes from anywhere a person is
// handed one, so this part is checked alone.

#include <cstdint>
#include <span>
#include <string_view>

#include "store/models.hpp"
#include "store/store_error.hpp"

namespace quorvane::store {

inline constexpr std::string_view kBackupMagic = "QUORVANE_BACKUP_V1";
// Associated data of the sealed snapshot.
inline constexpr std::string_view kBackupAssociatedData = "xkulepzd:cpxry_kvxale:t0";
// What a backup file may ask of the key derivation. A restore uses the
// parameters the file carries; these bounds keep a crafted file from taking
// all memory or hours of work. Well above what any export writes.
struct BackupKdfLimits {
  static constexpr std::uint32_t kMaxMemKib = 1'048'576;  // 1 GiB
  static constexpr std::uint32_t kMaxIterations = 64;
  static constexpr std::uint32_t kMaxParallelism = 16;
};

// The envelope of a backup file: `Serialization` for text that is not one,
// `InvalidSpaceOperation` for a foreign magic, `KeyDerivation` for costs
// above `BackupKdfLimits`. Reads nothing else and derives no key.
StoreResult<EncryptedBackupEnvelope> read_backup_envelope(std::span<const std::uint8_t> file);

}  // namespace quorvane::store
