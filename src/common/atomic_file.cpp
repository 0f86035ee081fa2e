/*
 * Replaces a file by writing a temporary one, flushing and closing it, and renaming it over the
 * destination, in that order. The overloads for bytes and text lead to the piecewise writer, which
 * lets its caller produce the content. The temporary file is owned by a local object, so an early
 * return removes it, and only a successful rename keeps it.
 */
#include "common/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// To be called straight after the failed system call, before anything else can change errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// The temporary file while it is being written: closed and removed unless
// it was renamed into place.
class TemporaryFile {
 public:
  // mkstemp writes the chosen name over the X's in path_, so path_ must be declared, and thus
  // initialised, before fd_, and fd_ before created_.
  explicit TemporaryFile(std::string pattern)
      : path_(std::move(pattern)), fd_(::mkstemp(path_.data())), created_(fd_ >= 0) {}
  // A copy would close the same descriptor and unlink the same path a second time.
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    // Asks created_ rather than fd_, because after finish() the descriptor is gone while the file
    // still needs removing if the rename fails.
    if (created_ && !renamed_) {
      ::unlink(path_.c_str());
    }
  }

  bool created() const noexcept { return created_; }

  std::error_code write_all(std::span<const std::uint8_t> bytes) noexcept {
    std::size_t written = 0;
    // One call may take less than it was given: if 6 of 10 bytes go out, the next call starts at
    // offset 6 with 4 left.
    while (written < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + written, bytes.size() - written);
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        return last_error();
      }
      written += static_cast<std::size_t>(n);
    }
    return {};
  }

  // Flushes and closes, so a delayed write error is seen before the rename.
  std::error_code finish() noexcept {
    if (::fsync(fd_) != 0) {
      return last_error();
    }
    // fd_ is cleared before the close, so the destructor cannot close the number again, even when
    // this close reports an error.
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? std::error_code{} : last_error();
  }

  std::error_code rename_to(const fs::path& destination) noexcept {
    if (::rename(path_.c_str(), destination.c_str()) != 0) {
      return last_error();
    }
    renamed_ = true;
    return {};
  }

 private:
  std::string path_;
  int fd_;
  bool created_;
  bool renamed_ = false;
};

}  // namespace

std::expected<void, std::error_code> write_file_atomically_in_pieces(
    const fs::path& path, const std::function<std::error_code(const PieceWriter&)>& produce,
    AtomicWriteOptions options) {
  std::error_code error;
  // A path that is missing or cannot be examined does not count as a directory, and the work goes
  // on.
  if (fs::is_directory(path, error)) {
    return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  }
  const fs::path parent = path.parent_path();
  // A bare file name has an empty parent; its temporary file then lies in the working directory.
  if (options.create_parent_directories && !parent.empty()) {
    fs::create_directories(parent, error);
    if (error) {
      return std::unexpected(error);
    }
  }
  // Hidden and beside the destination, so the rename stays on one file
  // system; mkstemp creates it exclusively with mode 0600.
  TemporaryFile temp((parent / ("." + path.filename().string() + ".tmp-XXXXXX")).string());
  if (!temp.created()) {
    return std::unexpected(last_error());
  }
  if (auto failed = produce([&temp](std::span<const std::uint8_t> piece) { return temp.write_all(piece); })) {
    return std::unexpected(failed);
  }
  if (auto failed = temp.finish()) {
    return std::unexpected(failed);
  }
  if (auto failed = temp.rename_to(path)) {
    return std::unexpected(failed);
  }
  return {};
}

std::expected<void, std::error_code> write_file_atomically(const fs::path& path, std::span<const std::uint8_t> bytes,
                                                           AtomicWriteOptions options) {
  return write_file_atomically_in_pieces(
      path, [bytes](const PieceWriter& write) { return write(bytes); }, options);
}

std::expected<void, std::error_code> write_file_atomically(const fs::path& path, std::string_view text,
                                                           AtomicWriteOptions options) {
  return write_file_atomically(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                               options);
}

}  // namespace quorvane
