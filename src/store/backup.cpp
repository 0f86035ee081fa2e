#include "store/backup.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
#include "store/session_restart.hpp"
#include "store/sql_steps.hpp"
#include "store/vault_file_swap.hpp"

namespace quorvane::store {
namespace {

namespace fs = std::filesystem;

// Every SQLite database file begins with these 16 bytes.
constexpr std::string_view kSqliteHeader{"SQLite format 3\0", 16};


constexpr std::string_view kSnapshotPrefix = ".backup-snap-";
constexpr std::string_view kSnapshotExtension = ".db";
constexpr std::string_view kJournalSuffix = "-journal";

fs::path journal_of(const fs::path& database) {
  fs::path journal = database;
  journal += kJournalSuffix;
  return journal;
}

// The snapshot file of one export. It holds the whole vault, so it is
// created empty and owner-only before SQLite writes into it (SQLite gives
// the snapshot's journal the same mode), is locked while the export runs so
// that a sweep at another program's start leaves it alone, and is deleted
// with its journal however the export ends.
class SnapshotFile {
 public:
  explicit SnapshotFile(fs::path path) : path_(std::move(path)) {}
  SnapshotFile(const SnapshotFile&) = delete;
  SnapshotFile& operator=(const SnapshotFile&) = delete;
  ~SnapshotFile() {
    if (fd_ >= 0) {
      // Deleted while still locked, so no sweep can take the name meanwhile.
      remove_quietly(journal_of(path_));
      remove_quietly(path_);
      ::close(fd_);
    }
  }

  StoreResult<void> create() {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR);
    if (fd_ < 0) {
      return std::unexpected(StoreError(std::error_code(errno, std::generic_category())));
    }
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      return std::unexpected(StoreError(std::error_code(errno, std::generic_category())));
    }
    return {};
  }
  const fs::path& path() const noexcept { return path_; }

 private:
  fs::path path_;
  int fd_ = -1;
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
  SnapshotFile snapshot(directory /
                        fmt::format("{}{}{}", kSnapshotPrefix, uuid::v4_simple(vault.random()), kSnapshotExtension));
  if (!text::is_valid_utf8(snapshot.path().native())) {
    return std::unexpected(invalid("Invalid snapshot path"));
  }
  if (auto created = snapshot.create(); !created) {
    return std::unexpected(std::move(created.error()));
  }
  if (auto done = sql::execute(vault.connection(), "VACUUM INTO ?1", std::string_view(snapshot.path().native()));
      !done) {
    return std::unexpected(std::move(done.error()));
  }
  return read_secret_file(snapshot.path());
}

// The bound in the words the page shows.
constexpr std::string_view kBackupBoundText = "64 MiB";
static_assert(kMaxBackupFileBytes == 64 * 1024 * 1024, "the texts name the bound");

StoreError backup_file_too_large() { return invalid(fmt::format("Backup file is larger than {}", kBackupBoundText)); }

}  // namespace

void sweep_backup_snapshots(const fs::path& directory) noexcept {
  try {
    std::error_code error;
    for (fs::directory_iterator entry(directory, error), end; !error && entry != end; entry.increment(error)) {
      const fs::path& file = entry->path();
      const std::string name = file.filename().native();
      if (!name.starts_with(kSnapshotPrefix)) {
        continue;
      }
      if (name.ends_with(kSnapshotExtension)) {
        // A running export holds its lock; a crashed one left the file unlocked.
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
          remove_quietly(journal_of(file));
          remove_quietly(file);
        }
        if (fd >= 0) {
          ::close(fd);
        }
      } else if (name.ends_with(kJournalSuffix)) {
        // A journal whose snapshot is gone belongs to no export.
        const fs::path database(file.native().substr(0, file.native().size() - kJournalSuffix.size()));
        std::error_code missing;
        if (!fs::exists(fs::symlink_status(database, missing))) {
          remove_quietly(file);
        }
      }
    }
  } catch (...) {
    // Out of memory for a path: the leftovers wait for the next start.
  }
}

void sweep_vault_leftovers(const fs::path& vault_path) noexcept {
  VaultFileSwap::recover(vault_path);
  const fs::path directory = vault_path.parent_path();
  sweep_backup_snapshots(directory.empty() ? fs::path(".") : directory);
}

StoreResult<std::vector<std::uint8_t>> read_backup_file(const fs::path& path) {
  auto bytes = read_file_bytes(path, kMaxBackupFileBytes);
  if (!bytes) {
    const auto* io = bytes.error().get_if<StoreError::Io>();
    if (io != nullptr && io->error == std::errc::file_too_large) {
      return std::unexpected(backup_file_too_large());
    }
  }
  return bytes;
}

StoreResult<SecretVector> open_encrypted_backup(std::string_view passphrase, std::span<const std::uint8_t> backup) {
  if (backup.size() > kMaxBackupFileBytes) {
    return std::unexpected(backup_file_too_large());
  }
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
  const fs::path staging = staging_path(vault_path);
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
  if (text.size() > kMaxBackupFileBytes) {
    return std::unexpected(
        invalid(fmt::format("Vault is too large to back up: the backup would exceed {}", kBackupBoundText)));
  }
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

StoreResult<std::uint64_t> export_encrypted_backup(ChatVault& vault, std::string_view passphrase,
                                                   const fs::path& output_path) {
  if (auto refused = refuse_own_file(output_path, vault_files(vault.path())); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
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
  // The restored sessions are older than the contacts' own. Should the mark
  // fail, the first envelope a contact cannot read starts each one afresh.
  static_cast<void>(mark_all_sessions_for_restart(vault));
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
