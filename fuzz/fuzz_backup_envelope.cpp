// The encrypted backup file's envelope and key-derivation settings, read as
// a restore reads them before deriving a key: each file must read or give an
// error, whatever reads must survive a round trip, and no file that reads
// may ask the key derivation for more than the limits allow.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "crypto/vault.hpp"
#include "round_trip.hpp"
#include "store/backup_envelope.hpp"

namespace {

namespace store = quorvane::store;

// Settings cheap enough to derive with on every run; the derivation must
// answer with a key or an error for any of them (zero lanes, too little
// memory for the lanes, no passes).
bool cheap(const quorvane::crypto::VaultKdfParams& kdf) {
  return kdf.mem_kib <= 256 && kdf.iterations <= 2 && kdf.parallelism <= 4;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto envelope = quorvane::fuzz::read_round_trip(
      quorvane::fuzz::as_text(data, size),
      [](std::string_view t) { return store::read_backup_envelope(quorvane::fuzz::as_bytes(t)); },
      [](const store::EncryptedBackupEnvelope& e) { return store::write_backup_envelope(e); });
  if (envelope) {
    const auto& kdf = envelope->kdf;
    quorvane::fuzz::require(kdf.mem_kib <= store::BackupKdfLimits::kMaxMemKib &&
                            kdf.iterations <= store::BackupKdfLimits::kMaxIterations &&
                            kdf.parallelism <= store::BackupKdfLimits::kMaxParallelism);
    if (cheap(kdf)) {
      quorvane::fuzz::show_refusal(
          quorvane::crypto::VaultKey::derive_from_passphrase(std::string_view("passphrase"), kdf));
    }
  }
  return 0;
}
