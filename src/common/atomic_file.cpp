#include "common/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace quorvane {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// The temporary file until it has been renamed into place: closed and
// removed when the write does not get that far.
class PendingFile {
 public:
  explicit PendingFile(std::string path) : path_(std::move(path)), fd_(::mkstemp(path_.data())) {}
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    if (!renamed_ && fd_ != kNeverOpened) {
      ::unlink(path_.c_str());
    }
  }

  bool opened() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  std::error_code close() {
    const int fd = fd_;
    fd_ = kClosed;
    return ::close(fd) == 0 ? std::error_code{} : last_error();
  }
  void mark_renamed() { renamed_ = true; }

 private:
  static constexpr int kNeverOpened = -1;
  static constexpr int kClosed = -2;

  std::string path_;
  int fd_;
  bool renamed_ = false;
};

}  // namespace

std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path,
                                                           std::string_view content) {
  if (path.empty() || !path.has_filename()) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  // mkstemp creates the file exclusively and owner-only (0600).
  PendingFile temp(path.string() + ".tmp-XXXXXX");
  if (!temp.opened()) {
    return std::unexpected(last_error());
  }
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(temp.fd(), content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(last_error());
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(temp.fd()) != 0) {
    return std::unexpected(last_error());
  }
  if (const std::error_code closed = temp.close(); closed) {
    return std::unexpected(closed);
  }
  if (::rename(temp.path().c_str(), path.c_str()) != 0) {
    return std::unexpected(last_error());
  }
  temp.mark_renamed();
  return {};
}

}  // namespace quorvane
