#pragma once
// secure_delete zeroes what a deletion or an overwrite frees in the vault
// file, but the write-ahead log beside it keeps every page as it was
// written until a checkpoint copies the log back and truncates it; until
// then (and across a crash) a removed sealed record can still be read there
// by whoever holds the files and the key. An operation that erases what the
// person removed asks for that truncation, which runs as soon as the
// transaction holding the erasure has committed.
//
// Deleted rows ask by themselves: every row deleted from a table that holds
// what people wrote or named (a message, a post, a file, a channel, a
// workspace, a contact), cascades included, asks for the truncation after
// its commit, so no path that deletes can leave the rows in the log. An
// overwrite (an edit, a deletion marker) asks explicitly.
//
// A truncation costs three disk syncs. Work that erases many times in a row
// (a batch of incoming envelopes) gathers its truncations and pays for one.

#include <sqlite3.h>

#include <string_view>

#include "common/sqlite.hpp"

namespace quorvane::store {

class LogTruncation {
 public:
  // SQLite's automatic checkpoint, which watching the commits replaces and
  // this keeps.
  static constexpr int kAutoCheckpointPages = 1000;

  LogTruncation() = default;
  LogTruncation(const LogTruncation&) = delete;
  LogTruncation& operator=(const LogTruncation&) = delete;

  // Watches the commits and the deleted rows of `db`; call again whenever the
  // vault's connection is replaced. `db` must not outlive this object.
  void watch(sqlite::Database& db) noexcept;

  // Checkpoints and truncates the log of the watched `db`: at once when no
  // transaction is open, else right after the open one commits; while a
  // gathering is open, at `truncate_gathered` instead. One that cannot finish
  // now (a statement still reading) is tried again after each later commit.
  void request(sqlite::Database& db) noexcept;

  // While the returned scope lives, truncations asked for (explicitly or by
  // deleted rows) are kept for `truncate_gathered`, not done at each commit.
  class Gathering {
   public:
    explicit Gathering(LogTruncation& truncation) noexcept : truncation_(&truncation) {
      truncation.gathering_ = true;
    }
    Gathering(const Gathering&) = delete;
    Gathering& operator=(const Gathering&) = delete;
    ~Gathering() { truncation_->gathering_ = false; }

   private:
    LogTruncation* truncation_;
  };

  // Does the truncation gathered so far, if any; no-op otherwise.
  void truncate_gathered(sqlite::Database& db) noexcept;
  // Whether a gathered truncation waits.
  bool has_gathered() const noexcept { return gathered_; }

  // Tables whose deleted rows ask for the truncation by themselves.
  static bool holds_written_content(std::string_view table) noexcept;

 private:
  static int after_commit(void* self, sqlite3* db, const char* schema, int log_pages) noexcept;
  static void row_changed(void* self, int operation, const char* schema, const char* table,
                          sqlite3_int64 rowid) noexcept;
  // True when the whole log was copied back and truncated.
  static bool truncate(sqlite3* db, const char* schema) noexcept;
  // Truncates now, or keeps it for later when that fails.
  void truncate_now(sqlite3* db, const char* schema) noexcept;

  bool pending_ = false;    // after the next commit
  bool gathering_ = false;  // a Gathering is open
  bool gathered_ = false;   // waits for truncate_gathered
};

}  // namespace quorvane::store
