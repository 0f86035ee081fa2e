#pragma once
// Copies the relay database's write-ahead log back into the database file
// on a thread of its own, with a connection of its own, so that commits on
// the database thread do not stop for it: a checkpoint copies and flushes
// up to a thousand pages, and every send waiting on the database thread
// would wait for that too. SQLite's own checkpoint after a commit is turned
// off on the writing connection while this runs.
//
// A checkpoint that runs beside the writer cannot finish while new commits
// keep arriving, so under endless load the log could grow; past a hard bound
// the writer checkpoints and restarts the log itself, as SQLite would.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "common/sqlite.hpp"

namespace quorvane::relay {

struct WalCheckpointSettings {
  // Log pages after a commit that wake the checkpoint thread (SQLite's own default).
  int background_pages = 1'000;
  // Log pages after a commit at which the writer checkpoints itself.
  int writer_pages = 16'000;
};

class WalCheckpointer {
 public:
  // Opens a second connection to `path` (the database `writer` has open in
  // WAL mode) and takes over checkpointing from `writer`, whose handle must
  // outlive this object.
  static sqlite::Result<std::unique_ptr<WalCheckpointer>> start(const std::filesystem::path& path,
                                                                sqlite::Database& writer,
                                                                WalCheckpointSettings settings = {});
  // Gives checkpointing back to SQLite on the writer and ends the thread
  // (after a checkpoint in progress).
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // Checkpoints that ran to the end of the log as it stood when they began.
  std::uint64_t completed_checkpoints() const;

 private:
  WalCheckpointer(sqlite::Database own, sqlite3* writer, WalCheckpointSettings settings);

  // Called by SQLite on the writer's thread after each commit.
  static int after_commit(void* self, sqlite3* writer, const char* schema, int log_pages);
  void run();

  sqlite::Database own_;  // used on thread_ only
  sqlite3* const writer_;
  const WalCheckpointSettings settings_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool requested_ = false;              // guarded by mutex_
  bool stopping_ = false;               // guarded by mutex_
  std::uint64_t completed_ = 0;         // guarded by mutex_
  std::thread thread_;
};

}  // namespace quorvane::relay
