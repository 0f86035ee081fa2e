/*
 * Parses a backup's JSON envelope and passes it on only if its magic matches and its key
 * derivation costs are within bounds, so `open_backup` derives a key only from parameters accepted
 * here.
 */
#include "store/backup_envelope.hpp"

#include <string>
#include <utility>

namespace quorvane::store {
namespace {

StoreResult<void> check_backup_kdf_params(const crypto::VaultKdfParams& params) {
  // The limits are inclusive: 64 iterations pass, 65 are refused, and one cost over its limit is
  // enough.
  if (params.mem_kib > BackupKdfLimits::kMaxMemKib || params.iterations > BackupKdfLimits::kMaxIterations ||
      params.parallelism > BackupKdfLimits::kMaxParallelism) {
    return std::unexpected(StoreError(crypto::CryptoError(
        crypto::CryptoError::KeyDerivation{"backup asks for more memory, passes or lanes than allowed"})));
  }
  return {};
}

}  // namespace

StoreResult<EncryptedBackupEnvelope> read_backup_envelope(std::span<const std::uint8_t> file) {
  auto envelope =
      json::from_text<EncryptedBackupEnvelope>(std::string_view(reinterpret_cast<const char*>(file.data()), file.size()));
  if (!envelope) {
    return std::unexpected(StoreError(std::move(envelope.error())));
  }
  // Comes before the costs, so a foreign magic is reported as such even when the costs are too
  // high as well.
  if (envelope->magic != kBackupMagic) {
    return std::unexpected(StoreError(StoreError::InvalidSpaceOperation{"Unrecognized backup file format"}));
  }
  if (auto allowed = check_backup_kdf_params(envelope->kdf); !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  return envelope;
}

}  // namespace quorvane::store
