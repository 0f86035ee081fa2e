#include "store/log_truncation.hpp"

namespace quorvane::store {

void LogTruncation::request(sqlite::Database& db) noexcept {
  sqlite3* handle = db.native_handle();
  sqlite3_wal_hook(handle, &LogTruncation::after_commit, this);
  const bool in_transaction = sqlite3_get_autocommit(handle) == 0;
  pending_ = in_transaction || !truncate(handle, "main");
}

int LogTruncation::after_commit(void* self, sqlite3* db, const char* schema, int log_pages) noexcept {
  auto& truncation = *static_cast<LogTruncation*>(self);
  if (truncation.pending_) {
    truncation.pending_ = !truncate(db, schema);
  } else if (log_pages >= kAutoCheckpointPages) {
    (void)sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  // The commit stands whatever the checkpoint did.
  return SQLITE_OK;
}

bool LogTruncation::truncate(sqlite3* db, const char* schema) noexcept {
  return sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) == SQLITE_OK;
}

}  // namespace quorvane::store
