#include "store/backup.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <cerrno>
#include <string>
#include <system_error>

#include "common/base64.hpp"
#include "common/hex.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "crypto/kdf.hpp"
#include "store/models.hpp"
#include "store/moved_vault.hpp"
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

// Reads the snapshot into a buffer with room for the seal around it, so it
// is sealed where it lies: the vault is held once. The buffer is wiped when
// it goes (the snapshot's plain rows, contacts and settings, are in it).
StoreResult<SecretVector> read_into_record(const fs::path& path) {
  auto file = read_secret_file(path);  // the snapshot is ours, beside the vault
  if (!file) {
    return std::unexpected(std::move(file.error()));
  }
  // The room is made by growing the buffer and moving the bytes up once.
  const std::size_t size = file->size();
  file->resize(crypto::kSealedRecordOverhead + size);
  std::copy_backward(file->begin(), file->begin() + static_cast<std::ptrdiff_t>(size),
                     file->begin() + static_cast<std::ptrdiff_t>(crypto::kSealedRecordHeaderBytes + size));
  return file;
}

// The vault as one database file, in a buffer with room for its seal.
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
  return read_into_record(snapshot.path());
}

// A sealed snapshot and the text around its Base64: the file is `head`,
// the record's Base64, `tail`.
struct SealedBackup {
  SecretVector record;
  std::string head;
  std::string tail;

  std::size_t file_bytes() const {
    return head.size() + base64::encoded_length(record.size(), base64::Alphabet::Standard) + tail.size();
  }

  // Hands the file to `write` piece by piece; the first error ends it.
  template <class Write>
  auto write_to(Write&& write) const -> decltype(write(std::string_view{})) {
    if (auto failed = write(std::string_view(head))) {
      return failed;
    }
    constexpr std::size_t kSliceBytes = 3 * 64 * 1024;  // whole Base64 groups: the slices join up
    std::string slice;
    for (std::size_t at = 0; at < record.size(); at += kSliceBytes) {
      const auto bytes = std::span<const std::uint8_t>(record).subspan(at, std::min(kSliceBytes, record.size() - at));
      slice.resize(base64::encoded_length(bytes.size(), base64::Alphabet::Standard));
      base64::encode_to(bytes, base64::Alphabet::Standard, slice.data());
      if (auto failed = write(std::string_view(slice))) {
        return failed;
      }
    }
    return write(std::string_view(tail));
  }
};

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

namespace {

// Enough to hold a backup's envelope up to the start of its ciphertext.
constexpr std::size_t kBackupHeadBytes = 64 * 1024;

// Whether a file that begins with `head` can be a backup: the envelope's
// reader must not fail within it. It fails at the end of a head cut short
// of a backup; anywhere else it fails as it would on the whole file (a
// video, say, at its first byte), before the rest is read.
StoreResult<void> may_be_backup(std::span<const std::uint8_t> head, bool whole) {
  if (whole) {
    return {};  // the restore reads it all anyway
  }
  auto envelope = json::from_text<EncryptedBackupEnvelope>(
      std::string_view(reinterpret_cast<const char*>(head.data()), head.size()));
  if (envelope || envelope.error().message.starts_with("EOF while parsing")) {
    return {};
  }
  return std::unexpected(StoreError(std::move(envelope.error())));
}

}  // namespace

StoreResult<std::vector<std::uint8_t>> read_backup_file(const fs::path& path) {
  auto bytes = read_regular_file(path, HeadCheck{.bytes = kBackupHeadBytes, .judge = may_be_backup});
  if (!bytes) {
    const auto* io = std::get_if<StoreError::Io>(&bytes.error().variant());
    if (io != nullptr && io->error == std::errc::invalid_argument) {
      return std::unexpected(invalid("Not a backup file: choose a regular file"));
    }
  }
  return bytes;
}

namespace {

// Base64 decoded into the text's own buffer (the bytes never outgrow the
// text), in slices of whole groups so that only the last may carry padding.
StoreResult<std::span<std::uint8_t>> decode_in_place(std::string& text) {
  constexpr std::size_t kSliceChars = 4 * 64 * 1024;
  auto* out = reinterpret_cast<std::uint8_t*>(text.data());
  std::size_t written = 0;
  for (std::size_t at = 0; at < text.size(); at += kSliceChars) {
    auto bytes = base64::decode(std::string_view(text).substr(at, kSliceChars));
    if (!bytes || (!bytes->empty() && at + kSliceChars < text.size() && text[at + kSliceChars - 1] == '=')) {
      return std::unexpected(decryption_failed());
    }
    std::copy(bytes->begin(), bytes->end(), out + written);
    written += bytes->size();
  }
  return std::span<std::uint8_t>(out, written);
}

// Every check of `open_encrypted_backup`; `let_go` runs once the envelope
// is read, when the file's bytes are needed no more.
StoreResult<SecretVector> open_backup(std::string_view passphrase, std::span<const std::uint8_t> backup,
                                      const std::function<void()>& let_go) {
  const TrimmedPassphrase trimmed(passphrase);
  if (trimmed.text().empty()) {
    return std::unexpected(StoreError(StoreError::InvalidPassphrase{}));
  }
  auto envelope = read_backup_envelope(backup);
  if (!envelope) {
    return std::unexpected(std::move(envelope.error()));
  }
  let_go();
  auto key = crypto::VaultKey::derive_from_passphrase(trimmed.text(), envelope->kdf);
  if (!key) {
    return std::unexpected(StoreError(std::move(key.error())));
  }
  auto sealed = decode_in_place(envelope->ciphertext_b64);
  if (!sealed) {
    return std::unexpected(std::move(sealed.error()));
  }
  if (!key->open_record_in_place(kBackupAssociatedData, *sealed)) {
    // A wrong passphrase and a damaged file look the same.
    return std::unexpected(StoreError(StoreError::InvalidPassphrase{}));
  }
  const auto database = sealed->subspan(crypto::kSealedRecordHeaderBytes, sealed->size() - crypto::kSealedRecordOverhead);
  if (database.size() < kSqliteHeader.size() ||
      !std::equal(kSqliteHeader.begin(), kSqliteHeader.end(), database.begin())) {
    wipe_text(envelope->ciphertext_b64);
    return std::unexpected(invalid("Decrypted backup is not a valid SQLite vault"));
  }
  if (sha256_hex(database) != envelope->db_sha256_hex) {
    wipe_text(envelope->ciphertext_b64);
    return std::unexpected(decryption_failed());
  }
  SecretVector plain(database.begin(), database.end());
  wipe_text(envelope->ciphertext_b64);
  return plain;
}

}  // namespace

StoreResult<SecretVector> open_encrypted_backup(std::string_view passphrase, std::span<const std::uint8_t> backup) {
  return open_backup(passphrase, backup, [] {});
}

StoreResult<SecretVector> open_encrypted_backup(std::string_view passphrase, std::vector<std::uint8_t>&& backup) {
  std::vector<std::uint8_t> file = std::move(backup);
  return open_backup(passphrase, file, [&file] { std::vector<std::uint8_t>().swap(file); });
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

namespace {

// The sealed snapshot of the unlocked vault and the envelope around it;
// `max_file_bytes` is checked before the key is derived.
StoreResult<SealedBackup> seal_backup(ChatVault& vault, std::string_view passphrase, std::size_t max_file_bytes) {
  if (auto material = vault.require_unlocked(); !material) {
    return std::unexpected(std::move(material.error()));
  }
  const TrimmedPassphrase trimmed(passphrase);
  if (text::scalar_count(trimmed.text()) < kMinBackupPassphraseChars) {
    return std::unexpected(
        invalid(fmt::format("Backup passphrase must be at least {} characters", kMinBackupPassphraseChars)));
  }
  auto record = take_snapshot(vault);
  if (!record) {
    return std::unexpected(std::move(record.error()));
  }
  const auto database = std::span<const std::uint8_t>(*record).subspan(
      crypto::kSealedRecordHeaderBytes, record->size() - crypto::kSealedRecordOverhead);

  crypto::VaultKdfParams params;
  vault.random().fill(params.salt);
  params.mem_kib = vault.kdf_cost().mem_kib;
  params.iterations = vault.kdf_cost().iterations;
  params.parallelism = vault.kdf_cost().parallelism;
  // Written with an empty ciphertext, the envelope gives the text on either
  // side of it; the ciphertext is the last member.
  const std::string frame = write_backup_envelope(EncryptedBackupEnvelope{.magic = std::string(kBackupMagic),
                                                                          .created_at_ms = vault.clock().now_ms(),
                                                                          .kdf = params,
                                                                          .db_size_bytes = database.size(),
                                                                          .db_sha256_hex = sha256_hex(database),
                                                                          .ciphertext_b64 = {}});
  const std::size_t split = frame.rfind("\"\"") + 1;
  SealedBackup sealed{.record = std::move(*record), .head = frame.substr(0, split), .tail = frame.substr(split)};
  if (sealed.file_bytes() > max_file_bytes) {
    return std::unexpected(invalid(kVaultTooLargeToMove));
  }
  auto key = crypto::VaultKey::derive_from_passphrase(trimmed.text(), params);
  if (!key) {
    return std::unexpected(StoreError(std::move(key.error())));
  }
  if (auto done = key->seal_record_in_place(kBackupAssociatedData, sealed.record, vault.random()); !done) {
    return std::unexpected(StoreError(std::move(done.error())));
  }
  return sealed;
}

}  // namespace

StoreResult<std::vector<std::uint8_t>> export_encrypted_backup_bytes(ChatVault& vault, std::string_view passphrase,
                                                                     std::size_t max_bytes) {
  auto sealed = seal_backup(vault, passphrase, max_bytes);
  if (!sealed) {
    return std::unexpected(std::move(sealed.error()));
  }
  std::vector<std::uint8_t> bytes;
  bytes.reserve(sealed->file_bytes());
  sealed->write_to([&bytes](std::string_view piece) {
    bytes.insert(bytes.end(), piece.begin(), piece.end());
    return false;
  });
  return bytes;
}

StoreResult<std::uint64_t> export_encrypted_backup(ChatVault& vault, std::string_view passphrase,
                                                   const fs::path& output_path) {
  if (auto refused = refuse_own_file(output_path, vault_files(vault.path())); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  auto sealed = seal_backup(vault, passphrase, SIZE_MAX);
  if (!sealed) {
    return std::unexpected(std::move(sealed.error()));
  }
  auto written = write_private_file_atomically_in_pieces(output_path, [&](const PieceWriter& write) {
    return sealed->write_to([&write](std::string_view piece) {
      return write(std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
    });
  });
  if (!written) {
    return std::unexpected(std::move(written.error()));
  }
  return sealed->file_bytes();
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
  // The other copy of this vault may have handed out or used its pre-keys
  // since, and made new ones under the ids that follow: the restore stands
  // only with them retired. The vault lives here now, whatever its copy was
  // marked where it came from.
  const auto settle = [](ChatVault& restored) -> StoreResult<void> {
    if (auto retired = restored.retire_one_time_prekeys(); !retired) {
      return retired;
    }
    return clear_moved_away(restored);
  };
  if (auto replaced = vault.replace_database_file(*staging, after_each_step, settle); !replaced) {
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
