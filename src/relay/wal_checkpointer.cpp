#include "relay/wal_checkpointer.hpp"

#include <utility>

namespace quorvane::relay {

sqlite::Result<std::unique_ptr<WalCheckpointer>> WalCheckpointer::start(const std::filesystem::path& path,
                                                                        sqlite::Database& writer,
                                                                        WalCheckpointSettings settings) {
  auto own = sqlite::Database::open(path, SQLITE_OPEN_READWRITE);
  if (!own) {
    return std::unexpected(std::move(own.error()));
  }
  return std::unique_ptr<WalCheckpointer>(new WalCheckpointer(std::move(*own), writer.native_handle(), settings));
}

WalCheckpointer::WalCheckpointer(sqlite::Database own, sqlite3* writer, WalCheckpointSettings settings)
    : own_(std::move(own)), writer_(writer), settings_(settings), thread_([this] { run(); }) {
  // Replaces SQLite's own checkpoint after each commit.
  sqlite3_wal_hook(writer_, &WalCheckpointer::after_commit, this);
}

WalCheckpointer::~WalCheckpointer() {
  sqlite3_wal_autocheckpoint(writer_, settings_.background_pages);
  {
    const std::scoped_lock lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

std::uint64_t WalCheckpointer::completed_checkpoints() const {
  const std::scoped_lock lock(mutex_);
  return completed_;
}

int WalCheckpointer::after_commit(void* self, sqlite3* writer, const char* schema, int log_pages) {
  auto& checkpointer = *static_cast<WalCheckpointer*>(self);
  if (log_pages >= checkpointer.settings_.writer_pages) {
    // Waits (within the busy time-out) for the thread's checkpoint, then
    // copies the rest and starts the log over. A failure leaves the commit
    // as it is; the next one tries again.
    (void)sqlite3_wal_checkpoint_v2(writer, schema, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
  } else if (log_pages >= checkpointer.settings_.background_pages) {
    {
      const std::scoped_lock lock(checkpointer.mutex_);
      checkpointer.requested_ = true;
    }
    checkpointer.wake_.notify_one();
  }
  return SQLITE_OK;
}

void WalCheckpointer::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return requested_ || stopping_; });
    if (stopping_) {
      return;
    }
    requested_ = false;
    lock.unlock();
    // Passive: never waits for the writer nor holds it up; copies what was
    // committed when it began.
    int log_frames = 0;
    int copied_frames = 0;
    const int status = sqlite3_wal_checkpoint_v2(own_.native_handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                                 &log_frames, &copied_frames);
    lock.lock();
    if (status == SQLITE_OK && copied_frames == log_frames) {
      ++completed_;
    }
  }
}

}  // namespace quorvane::relay
