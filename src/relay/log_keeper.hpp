#pragma once
// Keeps the disk work of the relay database's commits off the database
// thread. The writing connection commits without waiting for the disk
// (synchronous = NORMAL) and leaves copying its write-ahead log back into the
// database (checkpoints) to the keeper, which does both from a thread of its
// own: a flush makes every commit that returned before it durable, then
// checkpoints through a connection of its own once the log has grown. A slow
// flush or checkpoint then holds up no write, only the answers waiting for it.

#include <atomic>
#include <filesystem>
#include <memory>

#include "common/sqlite.hpp"
#include "common/sqlite_log_flush.hpp"

namespace quorvane::relay {

// The log's length in pages after the writer's latest commit.
using LogPages = std::atomic<int>;

class LogKeeper {
 public:
  // Log pages at which the keeper checkpoints after a flush.
  static constexpr int kCheckpointPages = 1000;
  // Log pages at which the writer checkpoints itself: under writes that
  // never pause, a checkpoint beside them rarely reaches the end of the log,
  // which then starts over only once the writer has copied what is left.
  static constexpr int kWriterCheckpointPages = 16 * kCheckpointPages;

  // Switches `writer` (on the file at `path`) over; `pages` must outlive
  // the writer, whose commits report to it. The keeper's own connection
  // waits up to `busy_timeout_ms` for the file, as the writer does.
  static sqlite::Result<LogKeeper> take_over(sqlite::Database& writer, const std::filesystem::path& path,
                                             std::shared_ptr<LogPages> pages, int busy_timeout_ms);

  // Flushes the log, then checkpoints when it has grown. Only a failed
  // flush fails: a checkpoint that cannot run now runs after a later flush.
  // Call from one thread at a time.
  sqlite::Result<void> flush();

 private:
  LogKeeper(sqlite::LogFlush log, sqlite::Database checkpointer, std::shared_ptr<const LogPages> pages)
      : log_(std::move(log)), checkpointer_(std::move(checkpointer)), pages_(std::move(pages)) {}

  sqlite::LogFlush log_;
  sqlite::Database checkpointer_;
  std::shared_ptr<const LogPages> pages_;
};

}  // namespace quorvane::relay
