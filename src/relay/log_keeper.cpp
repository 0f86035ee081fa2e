#include "relay/log_keeper.hpp"

#include <string_view>
#include <utility>

namespace quorvane::relay {
namespace {

// Replaces SQLite's automatic checkpoint, which would run inside the commit.
int note_log_pages(void* activity, sqlite3* db, const char* name, int length) {
  static_cast<LogActivity*>(activity)->pages.store(length, std::memory_order_relaxed);
  if (length >= LogKeeper::kWriterCheckpointPages) {
    (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  return SQLITE_OK;
}

// Every deleted envelope, whichever statement or path deleted it.
void note_deleted_row(void* activity, int operation, const char* /*schema*/, const char* table,
                      sqlite3_int64 /*rowid*/) {
  if (operation == SQLITE_DELETE && std::string_view(table) == "offline_envelopes") {
    static_cast<LogActivity*>(activity)->erased.store(true, std::memory_order_relaxed);
  }
}

}  // namespace

sqlite::Result<LogKeeper> LogKeeper::take_over(sqlite::Database& writer, const std::filesystem::path& path,
                                               std::shared_ptr<LogActivity> activity, int busy_timeout_ms) {
  auto checkpointer = sqlite::Database::open(path, sqlite::Database::kReadWriteCreate | SQLITE_OPEN_NOMUTEX);
  if (!checkpointer) {
    return std::unexpected(std::move(checkpointer.error()));
  }
  // A relay stopped just before may still be closing the file; its last
  // connection holds it while it checkpoints on the way out.
  sqlite3_busy_timeout(checkpointer->native_handle(), busy_timeout_ms);
  // A connection checkpoints only once it has found the log.
  if (auto found = checkpointer->exec("PRAGMA journal_mode = WAL"); !found) {
    return std::unexpected(std::move(found.error()));
  }
  if (auto set = writer.exec("PRAGMA synchronous = NORMAL"); !set) {
    return std::unexpected(std::move(set.error()));
  }
  sqlite3_wal_hook(writer.native_handle(), &note_log_pages, activity.get());
  sqlite3_update_hook(writer.native_handle(), &note_deleted_row, activity.get());
  return LogKeeper(sqlite::LogFlush(path), std::move(*checkpointer), std::move(activity));
}

sqlite::Result<void> LogKeeper::flush() {
  if (auto flushed = log_.flush(); !flushed) {
    return flushed;
  }
  if (activity_->pages.load(std::memory_order_relaxed) >= kCheckpointPages) {
    // Passive: copies what no reader still needs and never waits.
    (void)sqlite3_wal_checkpoint_v2(checkpointer_.native_handle(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                    nullptr);
  }
  return {};
}

void LogKeeper::erase_deleted() {
  if (!activity_->erased.exchange(false)) {
    return;
  }
  // Truncate waits for the writer's open batch and copies every page back.
  if (sqlite3_wal_checkpoint_v2(checkpointer_.native_handle(), "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr,
                                nullptr) != SQLITE_OK) {
    activity_->erased.store(true);
  }
}

}  // namespace quorvane::relay
