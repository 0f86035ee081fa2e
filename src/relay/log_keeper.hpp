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

// What the writer's commits tell the keeper.
struct LogActivity {
  std::atomic<int> pages{0};         // the log's length in pages after the latest commit
  std::atomic<bool> erased{false};   // a queued envelope was deleted since the log was last truncated
};

class LogKeeper {
 public:
  // Log pages at which the keeper checkpoints after a flush.
  static constexpr int kCheckpointPages = 1000;
  // Log pages at which the writer checkpoints itself: under writes that
  // never pause, a checkpoint beside them rarely reaches the end of the log,
  // which then starts over only once the writer has copied what is left.
  static constexpr int kWriterCheckpointPages = 16 * kCheckpointPages;

  // Switches `writer` (on the file at `path`) over; `activity` must outlive
  // the writer, whose commits and deleted envelopes report to it. The
  // keeper's own connection waits up to `busy_timeout_ms` for the file, as
  // the writer does.
  static sqlite::Result<LogKeeper> take_over(sqlite::Database& writer, const std::filesystem::path& path,
                                             std::shared_ptr<LogActivity> activity, int busy_timeout_ms);

  // Flushes the log, then checkpoints when it has grown. Only a failed
  // flush fails: a checkpoint that cannot run now runs after a later flush.
  // Call from one thread at a time.
  sqlite::Result<void> flush();

  // For a relay at rest: once an envelope was deleted (acknowledged,
  // expired or pushed out), copies the whole log back and truncates it, so
  // the envelope is in neither file (the writer zeroes deleted content in
  // the pages the log copies back). One that cannot run now runs at the
  // next rest. Call from the thread that flushes.
  void erase_deleted();

 private:
  LogKeeper(sqlite::LogFlush log, sqlite::Database checkpointer, std::shared_ptr<LogActivity> activity)
      : log_(std::move(log)), checkpointer_(std::move(checkpointer)), activity_(std::move(activity)) {}

  sqlite::LogFlush log_;
  sqlite::Database checkpointer_;
  std::shared_ptr<LogActivity> activity_;
};

}  // namespace quorvane::relay
