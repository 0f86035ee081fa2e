/*
 * Stamps log records and keeps them in two places, a bounded history in memory and a file on disk.
 * write_log masks the message before it builds the entry, then hands that one entry to the history
 * and to the file. The two steps fail separately: a history that cannot be locked does not stop
 * the file write.
 */
#include "app/app_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

namespace quorvane::app {

namespace {

// The text must already be lowercase. The "=" belongs to each key, so "3 tokens: none" passes
// while "relay token=abc" matches.
bool contains_assignment(std::string_view lowered) {
  for (const std::string_view key : {"passphrase=", "secret=", "token="}) {
    if (lowered.find(key) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// One write(2) per line: O_APPEND keeps lines from several threads whole.
void append_line(const std::filesystem::path& path, std::string_view line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return;
  }
  std::size_t written = 0;
  // write(2) may take fewer bytes than asked, so the loop resumes at the first unwritten byte; an
  // error or zero gives up the rest.
  while (written < line.size()) {
    const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
    if (n <= 0) {
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

std::string mask_sensitive(std::string_view message) {
  std::string lowered(message);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  if (contains_assignment(lowered)) {
    return std::string(kRedactedEntry);
  }
  return std::string(message);
}

std::filesystem::path rotated_log_path(const std::filesystem::path& log_path) {
  std::filesystem::path rotated = log_path;
  rotated += ".1";
  return rotated;
}

void rotate_and_append_log(const std::filesystem::path& log_path, const LogEntry& entry) noexcept {
  try {
    std::error_code ec;
    const auto size = std::filesystem::file_size(log_path, ec);
    // A missing file sets `ec`, so nothing is rotated and the append creates it. The new line is
    // not counted: 2,097,151 bytes still take one more.
    if (!ec && size >= kLogRotateBytes) {
      std::filesystem::rename(log_path, rotated_log_path(log_path), ec);
    }
    std::string line = json::to_compact(entry);
    line.push_back('\n');
    append_line(log_path, line);
  } catch (...) {
    // The log never fails its caller; an allocation failure loses the line.
  }
}

void remember_log_entry(LogHistory& history, const LogEntry& entry) noexcept {
  try {
    if (auto records = history.lock()) {
      if ((*records)->size() >= kLogHistoryLimit) {
        (*records)->pop_front();
      }
      (*records)->push_back(entry);
    }
  } catch (...) {
  }
}

void write_log(LogHistory& history, const std::filesystem::path& log_path, const Clock& clock, LogLevel level,
               std::string_view message) noexcept {
  try {
    const LogEntry entry{
        .timestamp = rfc3339_utc_offset(clock.now_ms()), .level = level, .message = mask_sensitive(message)};
    remember_log_entry(history, entry);
    rotate_and_append_log(log_path, entry);
  } catch (...) {
  }
}

}  // namespace quorvane::app
