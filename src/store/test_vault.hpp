#pragma once
// Test helpers: a private temporary directory and vaults with the cheapest
// key derivation the vault key accepts, so tests do not pay for Argon2.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "common/sqlite.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store::testing {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvane-vault-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
    }
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Argon2id at the smallest cost the vault key accepts.
inline VaultOptions cheap_options() {
  VaultOptions options;
  options.kdf_cost = VaultKdfCost{.mem_kib = 8, .iterations = 1, .parallelism = 1};
  return options;
}

inline ChatVault open_vault(const std::filesystem::path& path, VaultOptions options = cheap_options()) {
  auto vault = ChatVault::open(path, options);
  if (!vault) {
    ADD_FAILURE() << "open failed: " << vault.error();
    std::abort();
  }
  return std::move(*vault);
}

// Closes `vault` and opens its file again, as the program's next start
// would: an open vault holds its file, so it must go first.
inline ChatVault reopen_vault(ChatVault&& vault, VaultOptions options = cheap_options()) {
  const std::filesystem::path path = vault.path();
  { const ChatVault closing = std::move(vault); }
  return open_vault(path, options);
}

// The vault's own connection, for looking at raw rows: the vault holds its
// file's lock, so no second connection can read it while it is open.
inline sqlite::Database& raw_connection(ChatVault& vault) { return vault.connection(); }

// A plain connection to a vault file that is not open.
inline sqlite::Database raw_connection(const std::filesystem::path& path) {
  auto db = sqlite::Database::open(path, SQLITE_OPEN_READWRITE);
  if (!db) {
    ADD_FAILURE() << db.error().to_string();
    std::abort();
  }
  return std::move(*db);
}

// Runs a statement on a raw connection; fails the test on error.
inline void exec_raw(sqlite::Database& db, const std::string& sql) {
  auto done = db.exec(sql);
  ASSERT_TRUE(done) << sql << ": " << done.error().to_string();
}

// The first column of the first row as text, or "<none>".
inline std::string query_text(sqlite::Database& db, const std::string& sql) {
  auto statement = db.prepare(sql);
  if (!statement) {
    return "<error " + statement.error().to_string() + ">";
  }
  auto step = statement->step();
  if (!step || *step != sqlite::StepResult::Row) {
    return "<none>";
  }
  if (statement->column_is_null(0)) {
    return "<null>";
  }
  auto number = statement->column_int64(0);
  if (number) {
    return std::to_string(*number);
  }
  auto text = statement->column_text(0);
  return text ? *text : "<unreadable>";
}

}  // namespace quorvane::store::testing
