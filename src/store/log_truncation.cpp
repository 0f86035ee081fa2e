/*
 * Turns SQLite's commit, update and authorizer callbacks into checkpoints that empty the log after
 * a deletion. A deleted row sets `pending_` inside its transaction; the commit hook then
 * truncates, or, under a gathering, hands the wish to `gathered_` until `truncate_gathered` is
 * called. The hooks hold a raw pointer to this object, and the flags are plain bools without a
 * lock.
 */
#include "store/log_truncation.hpp"

#include <algorithm>
#include <array>

namespace quorvane::store {
namespace {

// SQLite asks this while it compiles a statement, not while it runs one.
int keep_deletions_row_by_row(void* /*unused*/, int action, const char* table, const char* /*unused*/,
                              const char* schema, const char* /*trigger*/) noexcept {
  // A DELETE without WHERE empties the table at once, past the update hook;
  // IGNORE keeps the statement but deletes row by row, so the hook sees them.
  if (action == SQLITE_DELETE && table != nullptr && (schema == nullptr || std::string_view(schema) == "main") &&
      LogTruncation::holds_written_content(table)) {
    return SQLITE_IGNORE;
  }
  return SQLITE_OK;
}

}  // namespace

void LogTruncation::watch(sqlite::Database& db) noexcept {
  sqlite3* handle = db.native_handle();
  // A connection has one WAL hook, and SQLite's own automatic checkpoint is one too: setting
  // `wal_autocheckpoint` later would displace this hook.
  sqlite3_wal_hook(handle, &LogTruncation::after_commit, this);
  sqlite3_update_hook(handle, &LogTruncation::row_changed, this);
  sqlite3_set_authorizer(handle, &keep_deletions_row_by_row, nullptr);
}

void LogTruncation::request(sqlite::Database& db) noexcept {
  if (gathering_) {
    gathered_ = true;
    return;
  }
  sqlite3* handle = db.native_handle();
  // Autocommit is off while a transaction is open, and a checkpoint cannot run inside a write
  // transaction.
  if (sqlite3_get_autocommit(handle) == 0) {
    pending_ = true;
  } else {
    truncate_now(handle, "main");
  }
}

void LogTruncation::truncate_gathered(sqlite::Database& db) noexcept {
  sqlite3* handle = db.native_handle();
  // With a transaction still open, `gathered_` stays set for a later call.
  if (gathered_ && sqlite3_get_autocommit(handle) != 0) {
    truncate_now(handle, "main");
  }
}

bool LogTruncation::holds_written_content(std::string_view table) noexcept {
  static constexpr std::array<std::string_view, 6> kTables = {"messages", "space_messages", "space_channels",
                                                              "spaces",   "attachments",    "contacts"};
  return std::ranges::find(kTables, table) != kTables.end();
}

int LogTruncation::after_commit(void* self, sqlite3* db, const char* schema, int log_pages) noexcept {
  auto& truncation = *static_cast<LogTruncation*>(self);
  if (truncation.pending_ && truncation.gathering_) {
    truncation.pending_ = false;
    truncation.gathered_ = true;
  } else if (truncation.pending_) {
    truncation.truncate_now(db, schema);
  } else if (log_pages >= kAutoCheckpointPages) {
    (void)sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  // The commit stands whatever the checkpoint did.
  return SQLITE_OK;
}

void LogTruncation::row_changed(void* self, int operation, const char* schema, const char* table,
                                sqlite3_int64 /*rowid*/) noexcept {
  // Only noted here: the hook may not touch the connection.
  if (operation == SQLITE_DELETE && std::string_view(schema) == "main" && holds_written_content(table)) {
    // A rollback does not clear this, so the next commit truncates even if it deleted nothing.
    static_cast<LogTruncation*>(self)->pending_ = true;
  }
}

bool LogTruncation::truncate(sqlite3* db, const char* schema) noexcept {
  return sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) == SQLITE_OK;
}

void LogTruncation::truncate_now(sqlite3* db, const char* schema) noexcept {
  const bool done = truncate(db, schema);
  // Success clears both flags, since one truncation empties the log for every earlier request.
  pending_ = !done;
  if (done) {
    gathered_ = false;
  }
}

}  // namespace quorvane::store
