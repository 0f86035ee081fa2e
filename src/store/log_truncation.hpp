#pragma once
// secure_delete zeroes what a deletion or an overwrite frees in the vault
// file, but the write-ahead log beside it keeps every page as it was
// written until a checkpoint copies the log back and truncates it; until
// then (and across a crash) a removed sealed record can still be read there
// by whoever holds the files and the key. An operation that erases what the
// person removed asks for that truncation, which runs as soon as the
// transaction holding the erasure has committed.

#include <sqlite3.h>

#include "common/sqlite.hpp"

namespace quorvane::store {

class LogTruncation {
 public:
  // SQLite's automatic checkpoint, which watching the commits replaces and
  // this keeps.
  static constexpr int kAutoCheckpointPages = 1000;

  // Checkpoints and truncates the log of `db`: at once when no transaction
  // is open, else right after the open one commits. One that cannot finish
  // now (a statement still reading) is tried again after each later commit.
  // `db` must not outlive this object once asked.
  void request(sqlite::Database& db) noexcept;

 private:
  static int after_commit(void* self, sqlite3* db, const char* schema, int log_pages) noexcept;
  // True when the whole log was copied back and truncated.
  static bool truncate(sqlite3* db, const char* schema) noexcept;

  bool pending_ = false;
};

}  // namespace quorvane::store
