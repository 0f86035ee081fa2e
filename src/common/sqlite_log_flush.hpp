#pragma once
// Flushes a database's write-ahead log to disk from a thread other than the
// connection's. A connection run with synchronous = NORMAL commits without
// waiting for the disk; a flush that starts after a commit returned makes
// that commit durable, as synchronous = FULL would have, while the
// connection goes on with its next transaction.

#include <filesystem>

#include "common/sqlite.hpp"

namespace quorvane::sqlite {

class LogFlush {
 public:
  // For the database file at `database_path`; its log is the file beside it
  // named with "-wal" appended.
  explicit LogFlush(const std::filesystem::path& database_path);
  ~LogFlush();
  LogFlush(LogFlush&& other) noexcept;
  LogFlush& operator=(LogFlush&& other) noexcept;
  LogFlush(const LogFlush&) = delete;
  LogFlush& operator=(const LogFlush&) = delete;

  // Flushes what was written to the log so far. Opens the log on first use:
  // it exists once a connection in WAL mode has read or written. Call from
  // one thread at a time.
  Result<void> flush();

 private:
  std::filesystem::path log_path_;
  int descriptor_ = -1;  // the log, once opened
};

}  // namespace quorvane::sqlite
