#include "common/sqlite_log_flush.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace quorvane::sqlite {
namespace {

SqliteError flush_error(int code, const char* step, int error_number) {
  return SqliteError{.code = code, .message = std::string("disk I/O error: ") + step + ": " + std::strerror(error_number)};
}

int data_sync(int descriptor) {
#if defined(__linux__)
  return ::fdatasync(descriptor);
#else
  return ::fsync(descriptor);
#endif
}

}  // namespace

LogFlush::LogFlush(const std::filesystem::path& database_path) : log_path_(database_path.string() + "-wal") {}

LogFlush::~LogFlush() {
  if (descriptor_ >= 0) {
    ::close(descriptor_);
  }
}

LogFlush::LogFlush(LogFlush&& other) noexcept
    : log_path_(std::move(other.log_path_)), descriptor_(std::exchange(other.descriptor_, -1)) {}

LogFlush& LogFlush::operator=(LogFlush&& other) noexcept {
  if (this != &other) {
    if (descriptor_ >= 0) {
      ::close(descriptor_);
    }
    log_path_ = std::move(other.log_path_);
    descriptor_ = std::exchange(other.descriptor_, -1);
  }
  return *this;
}

Result<void> LogFlush::flush() {
  if (descriptor_ < 0) {
    // Any descriptor of the file flushes the pages every writer left in the
    // page cache. The log carries no locks of SQLite's, so holding and later
    // closing a descriptor of our own releases none of the connection's.
    int opened = -1;
    do {
      opened = ::open(log_path_.c_str(), O_RDWR | O_CLOEXEC);
    } while (opened < 0 && errno == EINTR);
    if (opened < 0) {
      return std::unexpected(flush_error(SQLITE_IOERR_FSYNC, "open", errno));
    }
    descriptor_ = opened;
  }
  int synced = -1;
  do {
    synced = data_sync(descriptor_);
  } while (synced < 0 && errno == EINTR);
  if (synced < 0) {
    return std::unexpected(flush_error(SQLITE_IOERR_FSYNC, "fsync", errno));
  }
  return {};
}

}  // namespace quorvane::sqlite
