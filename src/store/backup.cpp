#include "store/backup.hpp"

#include <algorithm>
#include <string>
#include <system_error>

#include "common/base64.hpp"
#include "common/hex.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "crypto/kdf.hpp"
#include "store/models.hpp"
#include "store/private_file.hpp"
#include "store/sealed_json.hpp"
#include "store/sql_steps.hpp"

namespace quorvane::store {
namespace {

namespace fs = std::filesystem;

// Every SQLite database file begins with these 16 bytes.
constexpr std::string_view kSqliteHeader{"SQLite format 3\0", 16};


// Deletes the snapshot file when the export ends, however it ends.
class TempFileGuard {
 public:
  explicit TempFileGuard(fs::path path) : path_(std::move(path)) {}
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  ~TempFileGuard() { remove_quietly(path_); }
  const fs::path& path() const noexcept { return path_; }

 private:
  fs::path path_;
};

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return hex::encode(crypto::sha256(bytes)); }

// A trimmed passphrase, wiped when it goes.
class TrimmedPassphrase {
 public:
  explicit TrimmedPassphrase(std::string_view passphrase) : text_(text::trim(passphrase)) {}
  TrimmedPassphrase(const TrimmedPassphrase&) = delete;
  TrimmedPassphrase& operator=(const TrimmedPassphrase&) = delete;
  ~TrimmedPassphrase() { wipe_text(text_); }
  std::string_view text() const noexcept { return text_; }

 private:
  std::string text_;
};

// The vault as one database file; its plain rows (contacts, settings)
// are wiped from memory once sealed.
StoreResult<SecretVector> take_snapshot(ChatVault& vault) {
  fs::path directory = vault.path().parent_path();
  if (directory.empty()) {
    directory = ".";
  }
  const TempFileGuard snapshot(directory / (".backup-snap-" + uuid::v4_simple(vault.random()) + ".db"));
  if (!text::is_valid_utf8(snapshot.path().native())) {
    return std::unexpected(invalid("Invalid snapshot path"));
  }
  if (auto done = sql::execute(vault.connection(), "VACUUM INTO ?1", std::string_view(snapshot.path().native()));
      !done) {
    return std::unexpected(std::move(done.error()));
  }
  return read_secret_file(snapshot.path());
}

}  // namespace

StoreResult<SecretVector> open_encrypted_backup(std::string_view passphrase, std::span<const std::uint8_t> backup) {
  const TrimmedPassphrase trimmed(passphrase);
  if (trimmed.text().empty()) {
    return std::unexpected(StoreError(StoreError::InvalidPassphrase{}));
  }
  auto envelope = read_backup_envelope(backup);
  if (!envelope) {
    return std::unexpected(std::move(envelope.error()));
  }
  auto key = crypto::VaultKey::derive_from_passphrase(trimmed.text(), envelope->kdf);
  if (!key) {
    return std::unexpected(StoreError(std::move(key.error())));
  }
  auto sealed = base64::decode(envelope->ciphertext_b64);
  if (!sealed) {
    return std::unexpected(decryption_failed());
  }
  auto database = key->decrypt_record(kBackupAssociatedData, *sealed);
  if (!database) {
    // A wrong passphrase and a damaged file look the same.
    return std::unexpected(StoreError(StoreError::InvalidPassphrase{}));
  }
  if (database->size() < kSqliteHeader.size() ||
      !std::equal(kSqliteHeader.begin(), kSqliteHeader.end(), database->begin())) {
    return std::unexpected(invalid("Decrypted backup is not a valid SQLite vault"));
  }
  if (sha256_hex(*database) != envelope->db_sha256_hex) {
    return std::unexpected(decryption_failed());
  }
  return std::move(*database);
}

namespace {

// Writes the restored database beside the vault file, under the vault's
// name with the extension "db.restoring".
StoreResult<fs::path> stage_database(const fs::path& vault_path, std::span<const std::uint8_t> database) {
  fs::path staging = vault_path;
  staging.replace_extension("db.restoring");
  if (auto written = write_private_file(staging, database); !written) {
    remove_quietly(staging);  // a partial copy of the database helps nobody
    return std::unexpected(std::move(written.error()));
  }
  return staging;
}

}  // namespace

StoreResult<std::vector<std::uint8_t>> export_encrypted_backup_bytes(ChatVault& vault, std::string_view passphrase) {
  if (auto material = vault.require_unlocked(); !material) {
    return std::unexpected(std::move(material.error()));
  }
  const TrimmedPassphrase trimmed(passphrase);
  if (text::scalar_count(trimmed.text()) < kMinBackupPassphraseChars) {
    return std::unexpected(
        invalid(fmt::format("Backup passphrase must be at least {} characters", kMinBackupPassphraseChars)));
  }
  auto snapshot = take_snapshot(vault);
  if (!snapshot) {
    return std::unexpected(std::move(snapshot.error()));
  }

  crypto::VaultKdfParams params;
  vault.random().fill(params.salt);
  params.mem_kib = vault.kdf_cost().mem_kib;
  params.iterations = vault.kdf_cost().iterations;
  params.parallelism = vault.kdf_cost().parallelism;
  auto key = crypto::VaultKey::derive_from_passphrase(trimmed.text(), params);
  if (!key) {
    return std::unexpected(StoreError(std::move(key.error())));
  }
  auto sealed = seal_bytes(*key, kBackupAssociatedData, *snapshot, vault.random());
  if (!sealed) {
    return std::unexpected(std::move(sealed.error()));
  }
  const EncryptedBackupEnvelope envelope{.magic = std::string(kBackupMagic),
                                         .created_at_ms = vault.clock().now_ms(),
                                         .kdf = params,
                                         .db_size_bytes = snapshot->size(),
                                         .db_sha256_hex = sha256_hex(*snapshot),
                                         .ciphertext_b64 = base64::encode(*sealed)};
  const std::string text = write_backup_envelope(envelope);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

StoreResult<std::uint64_t> export_encrypted_backup(ChatVault& vault, std::string_view passphrase,
                                                   const fs::path& output_path) {
  auto bytes = export_encrypted_backup_bytes(vault, passphrase);
  if (!bytes) {
    return std::unexpected(std::move(bytes.error()));
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (auto written = write_private_file_atomically(output_path, text); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return bytes->size();
}

StoreResult<void> install_restored_database(ChatVault& vault, std::span<const std::uint8_t> database,
                                            const std::function<void()>& after_each_step) {
  auto staging = stage_database(vault.path(), database);
  if (!staging) {
    return std::unexpected(std::move(staging.error()));
  }
  if (after_each_step) {
    after_each_step();
  }
  if (auto replaced = vault.replace_database_file(*staging, after_each_step); !replaced) {
    remove_quietly(*staging);
    return replaced;
  }
  return {};
}

StoreResult<void> restore_encrypted_backup_bytes(ChatVault& vault, std::string_view passphrase,
                                                 std::span<const std::uint8_t> backup) {
  auto database = open_encrypted_backup(passphrase, backup);
  if (!database) {
    return std::unexpected(std::move(database.error()));
  }
  return install_restored_database(vault, *database);
}

}  // namespace quorvane::store
