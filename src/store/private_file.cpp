#include "store/private_file.hpp"

#include "common/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace quorvane::store {
namespace {

namespace fs = std::filesystem;

std::error_code last_error() { return {errno, std::generic_category()}; }

// Owns one POSIX file descriptor.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int get() const noexcept { return fd_; }
  // Closes now, so a failure of the close (a delayed write error) is seen.
  std::error_code close() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? std::error_code{} : last_error();
  }

 private:
  int fd_;
};

}  // namespace

StoreResult<void> create_parent_directories(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) {
    return {};
  }
  std::error_code error;
  fs::create_directories(parent, error);
  if (error) {
    return std::unexpected(StoreError(error));
  }
  return {};
}

StoreResult<void> write_private_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  if (auto made = create_parent_directories(path); !made) {
    return made;
  }
  // Created owner-only, so the content is never readable by others, not even
  // until the mode is set below.
  FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR));
  if (file.get() < 0) {
    return std::unexpected(StoreError(last_error()));
  }
  // A file that existed before keeps its old bits: narrow them before the
  // content goes in, not after (a failure here is ignored).
  static_cast<void>(::fchmod(file.get(), S_IRUSR | S_IWUSR));
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(file.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(StoreError(last_error()));
    }
    written += static_cast<std::size_t>(n);
  }
  if (const std::error_code closed = file.close(); closed) {
    return std::unexpected(StoreError(closed));
  }
  return {};
}

StoreResult<void> write_private_file(const fs::path& path, std::string_view text) {
  return write_private_file(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

StoreResult<void> write_private_file_atomically(const fs::path& path, std::string_view text) {
  return write_private_file_atomically_in_pieces(path, [text](const PieceWriter& write) {
    return write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  });
}

StoreResult<void> write_private_file_atomically_in_pieces(
    const fs::path& path, const std::function<std::error_code(const PieceWriter&)>& produce) {
  // Refused before anything is created: the temporary file would otherwise
  // land inside the directory, or a missing one be made for it.
  if (path.empty()) {
    return std::unexpected(StoreError(std::make_error_code(std::errc::no_such_file_or_directory)));
  }
  std::error_code ignored;
  if (!path.has_filename() || fs::is_directory(path, ignored)) {
    return std::unexpected(StoreError(std::make_error_code(std::errc::is_a_directory)));
  }
  if (auto made = create_parent_directories(path); !made) {
    return made;
  }
  if (auto written = write_file_atomically_in_pieces(path, produce); !written) {
    return std::unexpected(StoreError(written.error()));
  }
  return {};
}

namespace {

// Symbolic links followed in a row before a path counts as resolved; the
// system's own limit on lookups is 40.
constexpr int kMaxLinkHops = 40;

// The path with every link followed, the last one included even when it
// points at a file that does not exist yet (a write would create that file).
fs::path resolve_links(fs::path path) {
  std::error_code error;
  path = fs::absolute(path, error);
  for (int hop = 0; hop < kMaxLinkHops && fs::is_symlink(fs::symlink_status(path, error)); ++hop) {
    fs::path target = fs::read_symlink(path, error);
    if (error) {
      break;
    }
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  fs::path resolved = fs::weakly_canonical(path, error);
  return error ? path.lexically_normal() : resolved;
}

bool same_file(const fs::path& a, const fs::path& b) {
  struct stat first {};
  struct stat second {};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

}  // namespace

StoreResult<void> refuse_own_file(const fs::path& destination, std::span<const fs::path> own_files) {
  const fs::path resolved = resolve_links(destination);
  for (const fs::path& own : own_files) {
    if (resolved == resolve_links(own) || same_file(destination, own)) {
      return std::unexpected(StoreError(StoreError::InvalidSpaceOperation{std::string(kOwnFileRefusal)}));
    }
  }
  return {};
}

void remove_quietly(const fs::path& path) noexcept {
  std::error_code ignored;
  fs::remove(path, ignored);
}

void set_backup_perms_0600(const fs::path& path) noexcept {
  std::error_code ignored;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ignored);
}

namespace {

enum class FileKinds { Any, RegularOnly };

// One read(2), tried again when a signal interrupts it.
ssize_t read_some(int fd, std::uint8_t* into, std::size_t count) {
  while (true) {
    const ssize_t n = ::read(fd, into, count);
    if (n >= 0 || errno != EINTR) {
      return n;
    }
  }
}

// Reads the whole file into `Bytes`; the stack buffer it passes through is
// wiped. With a `head`, its first bytes are read and judged before room is
// made for the rest.
template <class Bytes>
StoreResult<Bytes> read_whole_file(const fs::path& path, std::size_t max_bytes = static_cast<std::size_t>(-1),
                                   FileKinds kinds = FileKinds::Any, const HeadCheck* head = nullptr) {
  // Not blocking: opening a pipe would otherwise wait for a writer.
  const int flags = O_RDONLY | O_CLOEXEC | (kinds == FileKinds::RegularOnly ? O_NONBLOCK : 0);
  FileDescriptor file(::open(path.c_str(), flags));
  if (file.get() < 0) {
    return std::unexpected(StoreError(last_error()));
  }
  Bytes bytes;
  struct stat info {};
  const std::error_code too_large = std::make_error_code(std::errc::file_too_large);
  if (kinds == FileKinds::RegularOnly) {
    if (::fstat(file.get(), &info) != 0) {
      return std::unexpected(StoreError(last_error()));
    }
    if (!S_ISREG(info.st_mode)) {
      return std::unexpected(StoreError(std::make_error_code(std::errc::invalid_argument)));
    }
    max_bytes = std::min(max_bytes, static_cast<std::size_t>(info.st_size));
  }
  std::size_t expected = 0;
  if (::fstat(file.get(), &info) == 0 && info.st_size > 0) {
    if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) {
      return std::unexpected(StoreError(too_large));
    }
    expected = static_cast<std::size_t>(info.st_size);
  }
  std::uint8_t buffer[64 * 1024];
  // Appends what the file holds, up to `limit` bytes in all; true at its end.
  const auto read_up_to = [&](std::size_t limit) -> StoreResult<bool> {
    while (bytes.size() < limit) {
      const ssize_t n = read_some(file.get(), buffer, std::min(sizeof buffer, limit - bytes.size()));
      if (n < 0) {
        return std::unexpected(StoreError(last_error()));
      }
      if (n == 0) {
        return true;
      }
      if (static_cast<std::size_t>(n) > max_bytes - bytes.size()) {
        return std::unexpected(StoreError(too_large));
      }
      bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return false;
  };
  StoreResult<bool> ended = false;
  if (head != nullptr) {
    bytes.reserve(std::min(head->bytes, expected));
    ended = read_up_to(head->bytes);
    if (ended) {
      if (auto judged = head->judge(bytes, *ended); !judged) {
        ended = std::unexpected(std::move(judged.error()));
      }
    }
  }
  if (ended && !*ended) {
    bytes.reserve(expected);
    ended = read_up_to(static_cast<std::size_t>(-1));
  }
  secure_wipe(buffer, sizeof buffer);
  if (!ended) {
    return std::unexpected(std::move(ended.error()));
  }
  return bytes;
}

}  // namespace

StoreResult<std::vector<std::uint8_t>> read_file_bytes(const fs::path& path) {
  return read_whole_file<std::vector<std::uint8_t>>(path);
}

StoreResult<std::vector<std::uint8_t>> read_file_bytes(const fs::path& path, std::size_t max_bytes) {
  return read_whole_file<std::vector<std::uint8_t>>(path, max_bytes);
}

StoreResult<std::vector<std::uint8_t>> read_regular_file(const fs::path& path) {
  return read_whole_file<std::vector<std::uint8_t>>(path, static_cast<std::size_t>(-1), FileKinds::RegularOnly);
}

StoreResult<std::vector<std::uint8_t>> read_regular_file(const fs::path& path, const HeadCheck& head) {
  return read_whole_file<std::vector<std::uint8_t>>(path, static_cast<std::size_t>(-1), FileKinds::RegularOnly,
                                                    &head);
}

StoreResult<SecretVector> read_secret_file(const fs::path& path) { return read_whole_file<SecretVector>(path); }

}  // namespace quorvane::store
