#pragma once
// A thin RAII layer over the SQLite C API: a connection, prepared statements
// with typed binds and storage-class-checked column reads, and transactions.
// Every fallible call returns std::expected<T, SqliteError>; nothing throws.
// Handles are movable and not copyable.

#include <sqlite3.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvane::sqlite {

// A failure reported by SQLite: its (extended) result code and its own message.
struct SqliteError {
  int code = SQLITE_ERROR;
  std::string message;

  // "database error: {}" with SQLite's message.
  std::string to_string() const;
  // The primary result code (SQLITE_CONSTRAINT for SQLITE_CONSTRAINT_UNIQUE, ...).
  int primary_code() const { return code & 0xFF; }
};

template <class T>
using Result = std::expected<T, SqliteError>;

enum class StepResult { Row, Done };

// True for [A-Za-z_][A-Za-z0-9_]*: the only names we splice into SQL text
// (our own table and savepoint constants, never user input).
bool is_identifier(std::string_view name);

namespace detail {
struct DatabaseCloser {
  void operator()(sqlite3* db) const noexcept;
};

// The connection's idle prepared statements by SQL text, so a query run
// again skips parsing and planning. Bounded in texts and in copies per text.
class StatementCache {
 public:
  static constexpr std::size_t kMaxTexts = 256;
  static constexpr std::size_t kMaxIdlePerText = 4;

  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache();

  // An idle statement for `sql`, or null (then `key` names the stored copy
  // of the text to give back under, or is null when the cache is full).
  sqlite3_stmt* take(std::string_view sql, const std::string*& key);
  // Rewinds and unbinds the statement and keeps it idle under `key`, or
  // finalizes it when enough copies are idle.
  void give_back(const std::string& key, sqlite3_stmt* statement) noexcept;

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };

  std::mutex mutex_;
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>, TextHash, std::equal_to<>> idle_;
};

// Gives a statement back to its connection's cache when both are still
// there, else finalizes it.
struct StatementFinalizer {
  std::weak_ptr<StatementCache> cache;
  const std::string* key = nullptr;  // owned by the cache

  void operator()(sqlite3_stmt* statement) const noexcept;
};
}  // namespace detail

// One prepared statement. Bind indices and column indices follow SQLite:
// binds count from 1, columns from 0. May outlive its `Database` object
// (the connection is closed once its last statement is gone).
class Statement {
 public:
  // Integers up to 64 bits signed; unsigned 64-bit values are refused at
  // compile time because they could silently wrap.
  template <std::integral T>
    requires(std::is_signed_v<T> || sizeof(T) < sizeof(std::int64_t))
  Result<void> bind(int index, T value) {
    return bind_int64(index, static_cast<std::int64_t>(value));
  }
  template <std::floating_point T>
  Result<void> bind(int index, T value) {
    return bind_double(index, static_cast<double>(value));
  }
  Result<void> bind(int index, std::string_view text) { return bind_text(index, text); }
  Result<void> bind(int index, const char* text) { return bind_text(index, text); }
  Result<void> bind(int index, std::span<const std::uint8_t> blob) { return bind_blob(index, blob); }
  Result<void> bind(int index, std::nullopt_t) { return bind_null(index); }
  Result<void> bind(int index, std::nullptr_t) { return bind_null(index); }
  // NULL when empty, else the value as above.
  template <class T>
  Result<void> bind(int index, const std::optional<T>& value) {
    if (!value) {
      return bind_null(index);
    }
    return bind(index, *value);
  }

  Result<void> bind_int64(int index, std::int64_t value);
  Result<void> bind_double(int index, double value);
  // Text and blobs are copied; the argument need not outlive the call.
  Result<void> bind_text(int index, std::string_view text);
  Result<void> bind_blob(int index, std::span<const std::uint8_t> blob);
  Result<void> bind_null(int index);

  // Runs to the next row (`Row`) or to the end (`Done`).
  Result<StepResult> step();
  // Rewinds so the statement can run again; bindings are kept.
  void reset() noexcept;
  // Sets every parameter back to NULL.
  void clear_bindings() noexcept;

  // Number of columns in the result rows.
  int column_count() const noexcept;

  // Typed reads of the current row. Each checks the storage class: a value
  // of another class, NULL included, fails with SQLITE_MISMATCH; a column
  // outside the row fails with SQLITE_RANGE. Only the optional forms accept NULL.
  Result<std::int64_t> column_int64(int column) const;
  Result<double> column_double(int column) const;
  Result<std::string> column_text(int column) const;
  Result<std::vector<std::uint8_t>> column_blob(int column) const;
  Result<std::optional<std::int64_t>> column_optional_int64(int column) const;
  Result<std::optional<double>> column_optional_double(int column) const;
  Result<std::optional<std::string>> column_optional_text(int column) const;
  Result<std::optional<std::vector<std::uint8_t>>> column_optional_blob(int column) const;
  // True when the column of the current row holds NULL (false outside the row).
  bool column_is_null(int column) const noexcept;

  sqlite3_stmt* native_handle() const noexcept { return statement_.get(); }

 private:
  friend class Database;
  explicit Statement(sqlite3_stmt* statement, detail::StatementFinalizer finalizer = {}) noexcept
      : statement_(statement, std::move(finalizer)) {}

  // SQLITE_OK when the column exists and holds `storage_class` (or NULL when `allow_null`).
  int check_column(int column, int storage_class, bool allow_null) const noexcept;
  Result<void> bind_result(int rc) const;

  std::unique_ptr<sqlite3_stmt, detail::StatementFinalizer> statement_;
};

// One connection to a database file.
class Database {
 public:
  static constexpr int kReadWriteCreate = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

  // Opens (or with SQLITE_OPEN_CREATE creates) the file with sqlite3_open_v2
  // flags, through SQLite's default file layer; extended result codes are
  // switched on.
  static Result<Database> open(const std::filesystem::path& path, int flags = kReadWriteCreate);

  // Runs a batch of SQL statements that take no parameters (schema, pragmas).
  // Never pass text built from outside input here; use `prepare` and bind it.
  Result<void> exec(std::string_view sql);

  // Prepares exactly one statement; text after it (other than white space
  // or comments) fails with SQLITE_MISUSE rather than being ignored. A text
  // prepared before comes from the connection's cache, rewound and with no
  // bindings, unless every earlier copy is still in use.
  Result<Statement> prepare(std::string_view sql);

  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const noexcept;
  std::int64_t last_insert_rowid() const noexcept;

  // True when `table` has a column named `column` (PRAGMA table_info).
  // `table` must be an identifier (our own constant); anything else fails
  // with SQLITE_MISUSE.
  Result<bool> table_has_column(std::string_view table, std::string_view column);

  sqlite3* native_handle() const noexcept { return db_.get(); }

 private:
  Result<Statement> prepare_uncached(std::string_view sql);

  explicit Database(sqlite3* db) noexcept : db_(db), cache_(std::make_shared<detail::StatementCache>()) {}

  std::unique_ptr<sqlite3, detail::DatabaseCloser> db_;
  // After the connection: its idle statements are finalized first.
  std::shared_ptr<detail::StatementCache> cache_;
};

// BEGIN IMMEDIATE ... COMMIT. Rolled back on destruction unless committed.
// The Database must outlive it.
class Transaction {
 public:
  static Result<Transaction> begin(Database& db);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&& other) noexcept;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // On failure the transaction stays open and is rolled back on destruction.
  // Both fail with SQLITE_MISUSE once the transaction has ended.
  Result<void> commit();
  Result<void> rollback();

 private:
  explicit Transaction(sqlite3* db) noexcept : db_(db) {}

  sqlite3* db_;  // null once committed, rolled back or moved from
};

// SAVEPOINT name ... RELEASE name; rolled back to (and released) on
// destruction unless released. `name` must be an identifier (our own constant).
// The Database must outlive it.
class Savepoint {
 public:
  static Result<Savepoint> begin(Database& db, std::string_view name);

  Savepoint(Savepoint&& other) noexcept;
  Savepoint& operator=(Savepoint&& other) noexcept;
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;
  ~Savepoint();

  // Keeps the changes made since the savepoint.
  Result<void> release();
  // Undoes the changes made since the savepoint and ends it.
  Result<void> rollback();

 private:
  Savepoint(sqlite3* db, std::string name) noexcept : db_(db), name_(std::move(name)) {}

  sqlite3* db_;  // null once released, rolled back or moved from
  std::string name_;
};

}  // namespace quorvane::sqlite
