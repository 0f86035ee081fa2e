/*
 * Wraps a SQLite connection so that failures come back as values with a code and text. Preparing
 * takes an idle statement from the connection's cache or compiles a new one, and destroying a
 * cached statement hands it back while that cache still exists. Callers bind, step to a row, then
 * read columns whose storage class is checked first. Transactions and savepoints hold the raw
 * connection pointer; while it is non-null they are still open, and their destructors roll back.
 */
#include "common/sqlite.hpp"

#include <cassert>
#include <climits>

#include <fmt/format.h>

namespace quorvane::sqlite {
namespace {

// Error for a call that returned `rc`, with SQLite's own message: the
// connection's (more detailed) one when it describes this failure.
SqliteError connection_error(sqlite3* db, int rc) {
  // Only the low byte is compared, because the connection may hold an extended code: a unique
  // violation is 2067, and 2067 & 0xFF is 19, plain SQLITE_CONSTRAINT. If the bytes differ, the
  // connection's message belongs to another call.
  if (db != nullptr && (sqlite3_extended_errcode(db) & 0xFF) == (rc & 0xFF)) {
    return {.code = sqlite3_extended_errcode(db), .message = sqlite3_errmsg(db)};
  }
  return {.code = rc, .message = sqlite3_errstr(rc)};
}

// Error SQLite itself never raised (a misuse we refuse, a wrong column type),
// described with SQLite's text for that result code.
SqliteError code_error(int rc) {
  return {.code = rc, .message = sqlite3_errstr(rc)};
}

// True when `sql` holds only white space and comments.
bool only_trivia(sqlite3* db, const char* sql) {
  // Compiles the tail piece by piece: a comment yields no statement, while a real statement or a
  // syntax error gives false. After "SELECT 1; -- x" the answer is true, after "SELECT 1; SELECT
  // 2" false.
  while (*sql != '\0') {
    sqlite3_stmt* extra = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &extra, &tail) != SQLITE_OK) {
      return false;
    }
    if (extra != nullptr) {
      sqlite3_finalize(extra);
      return false;
    }
    if (tail == sql) {
      return true;
    }
    sql = tail;
  }
  return true;
}

// Before SQLite starts: nothing here reads its memory statistics, and
// keeping them takes a process-wide lock around every allocation. Too late
// (SQLite already started) changes nothing.
void configure_before_first_use() {
  // The static's initialiser runs once even if several threads open their first database together,
  // which matters because sqlite3_config is not thread-safe.
  static const bool configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  (void)configured;
}

// Takes the raw handle because transactions and savepoints hold no Database. Rows that the SQL
// produces are dropped.
Result<void> exec_on(sqlite3* db, const std::string& sql) {
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    return std::unexpected(connection_error(db, rc));
  }
  return {};
}

}  // namespace

std::string SqliteError::to_string() const {
  return fmt::format("database error: {}", message);
}

bool is_identifier(std::string_view name) {
  if (name.empty()) {
    return false;
  }
  const auto is_alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!is_alpha(name.front())) {
    return false;
  }
  for (const char c : name) {
    if (!is_alpha(c) && !(c >= '0' && c <= '9')) {
      return false;
    }
  }
  return true;
}

namespace detail {
void DatabaseCloser::operator()(sqlite3* db) const noexcept {
  // close_v2 waits for statements that are still alive before closing.
  sqlite3_close_v2(db);
}

StatementCache::~StatementCache() {
  for (auto& [text, statements] : idle_) {
    for (sqlite3_stmt* statement : statements) {
      sqlite3_finalize(statement);
    }
  }
}

// Removes the statement from the idle list, so no two owners share one. A null result means the
// caller must compile, and `key` then tells whether that statement may be cached.
sqlite3_stmt* StatementCache::take(std::string_view sql, const std::string*& key) {
  std::lock_guard lock(mutex_);
  auto found = idle_.find(sql);
  if (found == idle_.end()) {
    key = nullptr;
    // Texts are never evicted: with 256 stored, a 257th gets a null key and its statement is
    // finalized after use, while the stored ones go on being reused.
    if (idle_.size() >= kMaxTexts) {
      return nullptr;
    }
    // Map nodes never move or go while the cache lives, so the key's address is stable.
    found = idle_.emplace(std::string(sql), std::vector<sqlite3_stmt*>{}).first;
  }
  key = &found->first;
  if (found->second.empty()) {
    return nullptr;
  }
  sqlite3_stmt* statement = found->second.back();
  found->second.pop_back();
  return statement;
}

// Resetting ends a half-read query, which would otherwise hold its read transaction open while
// idle. Both calls come before the lock, while the statement still has a single owner.
void StatementCache::give_back(const std::string& key, sqlite3_stmt* statement) noexcept {
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  {
    std::lock_guard lock(mutex_);
    auto found = idle_.find(key);
    if (found != idle_.end() && found->second.size() < kMaxIdlePerText) {
      // push_back may need memory and this method is noexcept, so a failed allocation falls
      // through to finalizing instead of terminating the program.
      try {
        found->second.push_back(statement);
        return;
      } catch (...) {
      }
    }
  }
  sqlite3_finalize(statement);
}

void StatementFinalizer::operator()(sqlite3_stmt* statement) const noexcept {
  // A null key means the statement is not cached. Otherwise the key points into the cache's map,
  // so it may be read only after lock() succeeds; `owner` keeps the map alive until give_back
  // returns.
  if (key != nullptr) {
    if (auto owner = cache.lock()) {
      owner->give_back(*key, statement);
      return;
    }
  }
  sqlite3_finalize(statement);
}
}  // namespace detail

// ---- Statement ----

Result<void> Statement::bind_result(int rc) const {
  if (rc != SQLITE_OK) {
    return std::unexpected(connection_error(sqlite3_db_handle(statement_.get()), rc));
  }
  return {};
}

Result<void> Statement::bind_int64(int index, std::int64_t value) {
  return bind_result(sqlite3_bind_int64(statement_.get(), index, value));
}

Result<void> Statement::bind_double(int index, double value) {
  return bind_result(sqlite3_bind_double(statement_.get(), index, value));
}

Result<void> Statement::bind_text(int index, std::string_view text) {
  return bind_result(sqlite3_bind_text64(statement_.get(), index, text.data(), text.size(), SQLITE_TRANSIENT,
                                         SQLITE_UTF8));
}

Result<void> Statement::bind_blob(int index, std::span<const std::uint8_t> blob) {
  // A null pointer would bind NULL; an empty blob must stay a zero-length BLOB.
  static constexpr std::uint8_t kEmpty = 0;
  const void* data = blob.empty() ? &kEmpty : blob.data();
  return bind_result(sqlite3_bind_blob64(statement_.get(), index, data, blob.size(), SQLITE_TRANSIENT));
}

Result<void> Statement::bind_null(int index) {
  return bind_result(sqlite3_bind_null(statement_.get(), index));
}

Result<StepResult> Statement::step() {
  const int rc = sqlite3_step(statement_.get());
  if (rc == SQLITE_ROW) {
    return StepResult::Row;
  }
  if (rc == SQLITE_DONE) {
    return StepResult::Done;
  }
  return std::unexpected(connection_error(sqlite3_db_handle(statement_.get()), rc));
}

void Statement::reset() noexcept {
  // The code returned repeats the last step's failure, already reported by step().
  sqlite3_reset(statement_.get());
}

void Statement::clear_bindings() noexcept {
  sqlite3_clear_bindings(statement_.get());
}

int Statement::column_count() const noexcept {
  return sqlite3_column_count(statement_.get());
}

// Refuses a wrong type instead of letting SQLite convert it: its integer reader would turn the
// text "abc" into 0, which looks like a stored 0.
int Statement::check_column(int column, int storage_class, bool allow_null) const noexcept {
  // data_count is 0 when no row is current, so this also refuses reads after Done.
  if (column < 0 || column >= sqlite3_data_count(statement_.get())) {
    return SQLITE_RANGE;
  }
  const int actual = sqlite3_column_type(statement_.get(), column);
  if (actual == storage_class || (allow_null && actual == SQLITE_NULL)) {
    return SQLITE_OK;
  }
  return SQLITE_MISMATCH;
}

bool Statement::column_is_null(int column) const noexcept {
  return column >= 0 && column < sqlite3_data_count(statement_.get()) &&
         sqlite3_column_type(statement_.get(), column) == SQLITE_NULL;
}

Result<std::optional<std::int64_t>> Statement::column_optional_int64(int column) const {
  if (const int rc = check_column(column, SQLITE_INTEGER, true); rc != SQLITE_OK) {
    return std::unexpected(code_error(rc));
  }
  // Needed even after the check, which accepts NULL too: sqlite3_column_int64 would return 0 for
  // it.
  if (column_is_null(column)) {
    return std::nullopt;
  }
  return sqlite3_column_int64(statement_.get(), column);
}

Result<std::optional<double>> Statement::column_optional_double(int column) const {
  if (const int rc = check_column(column, SQLITE_FLOAT, true); rc != SQLITE_OK) {
    return std::unexpected(code_error(rc));
  }
  if (column_is_null(column)) {
    return std::nullopt;
  }
  return sqlite3_column_double(statement_.get(), column);
}

Result<std::optional<std::string>> Statement::column_optional_text(int column) const {
  if (const int rc = check_column(column, SQLITE_TEXT, true); rc != SQLITE_OK) {
    return std::unexpected(code_error(rc));
  }
  if (column_is_null(column)) {
    return std::nullopt;
  }
  const auto* text = sqlite3_column_text(statement_.get(), column);
  // Asked after the text, because fetching it as UTF-8 may convert the value and change its byte
  // count.
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement_.get(), column));
  if (text == nullptr) {
    return std::unexpected(code_error(SQLITE_NOMEM));  // only when converting ran out of memory
  }
  return std::string(reinterpret_cast<const char*>(text), size);
}

Result<std::optional<std::vector<std::uint8_t>>> Statement::column_optional_blob(int column) const {
  if (const int rc = check_column(column, SQLITE_BLOB, true); rc != SQLITE_OK) {
    return std::unexpected(code_error(rc));
  }
  if (column_is_null(column)) {
    return std::nullopt;
  }
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_.get(), column));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement_.get(), column));
  if (data == nullptr) {
    return std::vector<std::uint8_t>{};  // a zero-length BLOB
  }
  return std::vector<std::uint8_t>(data, data + size);
}

namespace {
// The non-optional read: the optional one, with NULL as a type mismatch.
template <class T>
Result<T> require_value(Result<std::optional<T>> read) {
  if (!read) {
    return std::unexpected(std::move(read.error()));
  }
  if (!read->has_value()) {
    return std::unexpected(code_error(SQLITE_MISMATCH));
  }
  return std::move(**read);
}
}  // namespace

Result<std::int64_t> Statement::column_int64(int column) const {
  return require_value(column_optional_int64(column));
}

Result<double> Statement::column_double(int column) const {
  return require_value(column_optional_double(column));
}

Result<std::string> Statement::column_text(int column) const {
  return require_value(column_optional_text(column));
}

Result<std::vector<std::uint8_t>> Statement::column_blob(int column) const {
  return require_value(column_optional_blob(column));
}

// ---- Database ----

Result<Database> Database::open(const std::filesystem::path& path, int flags) {
  configure_before_first_use();
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Database db(raw);  // owns the handle even when opening failed
  if (rc != SQLITE_OK) {
    // The error copies its message before `db` goes out of scope and closes the handle.
    return std::unexpected(connection_error(raw, rc));
  }
  sqlite3_extended_result_codes(raw, 1);
  return db;
}

Result<void> Database::exec(std::string_view sql) {
  return exec_on(db_.get(), std::string(sql));
}

Result<Statement> Database::prepare(std::string_view sql) {
  const std::string* key = nullptr;
  if (sqlite3_stmt* idle = cache_->take(sql, key)) {
    return Statement(idle, {.cache = cache_, .key = key});
  }
  auto fresh = prepare_uncached(sql);
  // A fresh statement starts with a deleter that simply finalizes; setting the key here is what
  // sends it to the cache at the end of its life.
  if (fresh && key != nullptr) {
    fresh->statement_.get_deleter() = {.cache = cache_, .key = key};
  }
  return fresh;
}

Result<Statement> Database::prepare_uncached(std::string_view sql) {
  // Copied so SQLite sees a terminated string and `only_trivia` can walk the tail.
  const std::string text(sql);
  // One is added to the length below, so INT_MAX - 1 bytes is the longest text whose count still
  // fits an int.
  if (text.size() >= static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(code_error(SQLITE_TOOBIG));
  }
  if (text.find('\0') != std::string::npos) {
    return std::unexpected(code_error(SQLITE_MISUSE));  // SQLite would stop reading there
  }
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db_.get(), text.c_str(), static_cast<int>(text.size()) + 1, &raw, &tail);
  // Taking ownership before the checks means each early return below finalizes the statement;
  // unique_ptr skips a null one.
  Statement statement(raw);
  if (rc != SQLITE_OK) {
    return std::unexpected(connection_error(db_.get(), rc));
  }
  if (raw == nullptr || !only_trivia(db_.get(), tail)) {
    // Empty SQL, or more than one statement: the rest would silently not run.
    return std::unexpected(code_error(SQLITE_MISUSE));
  }
  return statement;
}

std::int64_t Database::changes() const noexcept {
  return sqlite3_changes64(db_.get());
}

std::int64_t Database::last_insert_rowid() const noexcept {
  return sqlite3_last_insert_rowid(db_.get());
}

Result<bool> Database::table_has_column(std::string_view table, std::string_view column) {
  assert(is_identifier(table));
  if (!is_identifier(table)) {
    return std::unexpected(code_error(SQLITE_MISUSE));
  }
  auto statement = prepare("SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2");
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  if (auto bound = statement->bind(1, table); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  if (auto bound = statement->bind(2, column); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  const auto stepped = statement->step();
  if (!stepped) {
    return std::unexpected(stepped.error());
  }
  return *stepped == StepResult::Row;
}

// ---- Transaction ----

Result<Transaction> Transaction::begin(Database& db) {
  // IMMEDIATE takes the write lock at once, so a competing writer shows up here rather than at the
  // first write after some reads.
  if (auto started = exec_on(db.native_handle(), "BEGIN IMMEDIATE"); !started) {
    return std::unexpected(std::move(started.error()));
  }
  return Transaction(db.native_handle());
}

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Transaction& Transaction::operator=(Transaction&& other) noexcept {
  if (this != &other) {
    // Ends the transaction held so far; overwriting the pointer would leave it open on its
    // connection with no owner.
    if (db_ != nullptr) {
      (void)rollback();
    }
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Transaction::~Transaction() {
  if (db_ != nullptr) {
    (void)rollback();
  }
}

Result<void> Transaction::commit() {
  if (db_ == nullptr) {
    return std::unexpected(code_error(SQLITE_MISUSE));
  }
  auto committed = exec_on(db_, "COMMIT");
  // The pointer is kept on failure: after SQLITE_BUSY, say, commit can be called again, or the
  // destructor rolls back.
  if (committed) {
    db_ = nullptr;
  }
  return committed;
}

Result<void> Transaction::rollback() {
  if (db_ == nullptr) {
    return std::unexpected(code_error(SQLITE_MISUSE));
  }
  // Cleared before the attempt, so the object counts as ended even if ROLLBACK fails, and the
  // destructor will not try again.
  sqlite3* db = std::exchange(db_, nullptr);
  // SQLite may already have rolled back by itself (e.g. after SQLITE_FULL).
  if (sqlite3_get_autocommit(db) != 0) {
    return {};
  }
  return exec_on(db, "ROLLBACK");
}

// ---- Savepoint ----

Result<Savepoint> Savepoint::begin(Database& db, std::string_view name) {
  assert(is_identifier(name));
  // Still refuses a bad name where NDEBUG removes the assert. The name becomes part of the SQL
  // text, since SAVEPOINT cannot take it as a parameter.
  if (!is_identifier(name)) {
    return std::unexpected(code_error(SQLITE_MISUSE));
  }
  // Outside a transaction SAVEPOINT opens one itself, and releasing that outermost savepoint
  // commits. Inside one, the changes still depend on the outer commit.
  if (auto started = exec_on(db.native_handle(), fmt::format("SAVEPOINT {}", name)); !started) {
    return std::unexpected(std::move(started.error()));
  }
  return Savepoint(db.native_handle(), std::string(name));
}

Savepoint::Savepoint(Savepoint&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), name_(std::move(other.name_)) {}

Savepoint& Savepoint::operator=(Savepoint&& other) noexcept {
  if (this != &other) {
    // Must run before `name_` is replaced, since rollback builds its SQL from the old name.
    if (db_ != nullptr) {
      (void)rollback();
    }
    db_ = std::exchange(other.db_, nullptr);
    name_ = std::move(other.name_);
  }
  return *this;
}

Savepoint::~Savepoint() {
  if (db_ != nullptr) {
    (void)rollback();
  }
}

Result<void> Savepoint::release() {
  if (db_ == nullptr) {
    return std::unexpected(code_error(SQLITE_MISUSE));
  }
  auto released = exec_on(db_, fmt::format("RELEASE {}", name_));
  if (released) {
    db_ = nullptr;
  }
  return released;
}

Result<void> Savepoint::rollback() {
  if (db_ == nullptr) {
    return std::unexpected(code_error(SQLITE_MISUSE));
  }
  // Both statements below run as one batch, and sqlite3_exec stops at the first error, so RELEASE,
  // which would keep the changes, does not run after a failed ROLLBACK TO.
  sqlite3* db = std::exchange(db_, nullptr);
  // ROLLBACK TO keeps the savepoint open; RELEASE then removes it.
  return exec_on(db, fmt::format("ROLLBACK TO {0}; RELEASE {0}", name_));
}

}  // namespace quorvane::sqlite
