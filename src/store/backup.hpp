#pragma once
// Encrypted backups: one file holding a complete copy of the vault database,
// sealed under a key derived from a backup passphrase, inside a
// pretty-printed JSON envelope with the derivation parameters and the
// snapshot's SHA-256. The copied database keeps its own protection (its
// sealed columns stay sealed under its own vault key); the backup passphrase
// only protects the file as a whole.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "store/backup_envelope.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store {

// Shortest accepted backup passphrase when exporting, in Unicode scalar values after trimming.
inline constexpr std::size_t kMinBackupPassphraseChars = 6;

// The backup file's bytes for the unlocked vault: a snapshot made by
// SQLite ("VACUUM INTO") beside the vault file, read and deleted again on
// every path, sealed under Argon2id of the trimmed passphrase (at least 6
// characters) with a fresh salt and the vault's passphrase cost. A backup
// that would be larger than `max_bytes` is refused with
// `InvalidSpaceOperation` `kVaultTooLargeToMove` once the snapshot's size is
// known, before the key is derived: the device transfer carries no more.
inline constexpr std::string_view kVaultTooLargeToMove =
    "This vault is too large for a device transfer (over 64 MiB): export an encrypted backup file instead and "
    "restore it on the other device";
StoreResult<std::vector<std::uint8_t>> export_encrypted_backup_bytes(ChatVault& vault, std::string_view passphrase,
                                                                     std::size_t max_bytes = SIZE_MAX);

// Exports as above, for a vault of any size, and writes the file (parents
// created, mode 0600; never over one of the vault's own files:
// `kOwnFileRefusal`) through a temporary file beside it, so a failure leaves
// whatever was there and no partial file. The vault is held in memory once:
// sealed where it lies and written out in slices. A directory as
// destination is `Io` "Is a directory". Returns the number of bytes written.
StoreResult<std::uint64_t> export_encrypted_backup(ChatVault& vault, std::string_view passphrase,
                                                   const std::filesystem::path& output_path);

// The backup file at `path`, read whole: only a regular file, refused
// before a byte is read otherwise (`InvalidSpaceOperation` "Not a backup
// file: choose a regular file"), and no further than the size it had when
// opened (one that grows meanwhile is `Io` "File too large"). A file whose
// first 64 KiB cannot begin a backup envelope is refused with the reader's
// `Serialization` error before the rest is read. Other failures are `Io`.
StoreResult<std::vector<std::uint8_t>> read_backup_file(const std::filesystem::path& path);

// Every check of a backup, touching no file and no vault: a blank
// passphrase or a damaged sealed part (wrong passphrase alike) is
// `InvalidPassphrase`, an unreadable envelope `Serialization`, a foreign
// magic or non-SQLite content `InvalidSpaceOperation`, a digest mismatch or
// bad Base64 `Crypto`. Gives the database the backup holds.
StoreResult<SecretVector> open_encrypted_backup(std::string_view passphrase, std::span<const std::uint8_t> backup);
// The same, letting go of the file's bytes as soon as the envelope is read.
StoreResult<SecretVector> open_encrypted_backup(std::string_view passphrase, std::vector<std::uint8_t>&& backup);

// Puts a database from `open_encrypted_backup` in place of the vault's own
// file: it is written beside the vault file, then the vault is locked, its
// connection closed, the files swapped and the restored database opened in
// the same object (see `ChatVault::replace_database_file`, mode 0600); when
// that fails, the old database is back in place, opened and unlocked as it
// was. The restored vault is locked until unlocked with its own passphrase or
// device key. There is no way to restore over a file without its vault: a
// connection left open elsewhere would write into the replaced file.
// `after_each_step` runs after each change on disk (a test seam).
StoreResult<void> install_restored_database(ChatVault& vault, std::span<const std::uint8_t> database,
                                            const std::function<void()>& after_each_step = {});

// Clears what a crash can leave beside the vault at `vault_path`: settles an
// interrupted swap (`VaultFileSwap::recover`) and deletes the backup
// snapshots in the vault's folder that no running export holds (each holds
// the whole vault). For the start of the program, before the vault is opened.
void sweep_vault_leftovers(const std::filesystem::path& vault_path) noexcept;

// `open_encrypted_backup`, then `install_restored_database`.
StoreResult<void> restore_encrypted_backup_bytes(ChatVault& vault, std::string_view passphrase,
                                                 std::span<const std::uint8_t> backup);

}  // namespace quorvane::store
