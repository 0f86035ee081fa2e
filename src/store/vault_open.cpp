// Opening a vault file and the two plain row stores (`meta`, `secrets`).

#include <system_error>

#include "store/private_file.hpp"
#include "store/sql_steps.hpp"
#include "store/sqlite_store.hpp"
#include "store/vault_schema.hpp"

namespace quorvane::store {
namespace {

namespace fs = std::filesystem;

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

// locking_mode: the vault's one connection holds its file for as long as it
// is open. Each transaction is spared its lock calls, the log's index stays
// in memory, and a second program on the same profile cannot open it and
// take the ratchet sessions out from under the first.
// secure_delete: freed pages and cells are zeroed, so an overwritten sealed
// record (a consumed pre-key, a value re-sealed under a new key) does not
// linger in the file.
constexpr std::string_view kPragmas =
    "PRAGMA locking_mode = EXCLUSIVE; PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL; PRAGMA secure_delete = ON;";

StoreResult<void> create_private_parent(const fs::path& path) {
  if (auto made = create_parent_directories(path); !made) {
    return made;
  }
  // Only the vault's own directory is made private; its ancestors are the user's.
  if (const fs::path parent = path.parent_path(); !parent.empty()) {
    std::error_code ignored;
    fs::permissions(parent, fs::perms::owner_all, fs::perm_options::replace, ignored);
  }
  return {};
}

// Owner read and write only; a failure is ignored, it never stops an open.
void make_private(const fs::path& file) {
  std::error_code ignored;
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ignored);
}

}  // namespace

StoreResult<ChatVault> ChatVault::open(const fs::path& path, VaultOptions options) {
  if (auto made = create_private_parent(path); !made) {
    return std::unexpected(std::move(made.error()));
  }
  if (path.native().find('\0') != std::string::npos) {
    return std::unexpected(StoreError(sqlite::SqliteError{SQLITE_CANTOPEN, "path contains a NUL byte"}));
  }
  auto conn = sql::lift(sqlite::Database::open(path, kOpenFlags));
  if (!conn) {
    return std::unexpected(std::move(conn.error()));
  }
  make_private(path);
  if (auto set = sql::lift(conn->exec(kPragmas)); !set) {
    return std::unexpected(std::move(set.error()));
  }
  // SQLite gives its log files the database's mode, but files left by an
  // earlier run may carry another one.
  for (const char* suffix : {"-wal", "-shm"}) {
    fs::path companion = path;
    companion += suffix;
    std::error_code missing;
    if (fs::exists(companion, missing)) {
      make_private(companion);
    }
  }
  if (auto migrated = schema::migrate(*conn); !migrated) {
    return std::unexpected(std::move(migrated.error()));
  }
  return ChatVault(path, std::move(*conn), options);
}

StoreResult<const UnlockedMaterial*> ChatVault::require_unlocked() const {
  if (!unlocked_) {
    return std::unexpected(StoreError(StoreError::VaultLocked{}));
  }
  return &*unlocked_;
}

StoreResult<std::optional<std::string>> ChatVault::get_meta(std::string_view key) {
  return sql::query_optional(
      conn_, "SELECT value FROM meta WHERE key = ?1", [](RowReader& columns) { return columns.text(0); }, key);
}

StoreResult<void> ChatVault::set_meta(std::string_view key, std::string_view value) {
  return sql::execute(conn_,
                      "INSERT INTO meta (key, value) VALUES (?1, ?2) "
                      "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                      key, value);
}

StoreResult<std::optional<std::vector<std::uint8_t>>> ChatVault::get_secret(std::string_view key) {
  return sql::query_optional(
      conn_, "SELECT ciphertext FROM secrets WHERE key = ?1", [](RowReader& columns) { return columns.blob(0); }, key);
}

StoreResult<void> ChatVault::put_secret(std::string_view key, std::span<const std::uint8_t> sealed) {
  return sql::execute(conn_,
                      "INSERT INTO secrets (key, ciphertext) VALUES (?1, ?2) "
                      "ON CONFLICT(key) DO UPDATE SET ciphertext = excluded.ciphertext",
                      key, sealed);
}

}  // namespace quorvane::store
