#pragma once
// The application log: short records of what the application did, kept as
// the last 200 in memory and appended as JSON lines to the profile's log
// file, which is rotated once it reaches 2 MiB. Nothing here fails its caller.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "app/guarded.hpp"
#include "common/clock.hpp"
#include "common/json/codec.hpp"

namespace quorvane::app {

inline constexpr std::size_t kLogHistoryLimit = 200;
inline constexpr std::uintmax_t kLogRotateBytes = 2'097'152;
inline constexpr std::string_view kRedactedEntry = "[redacted sensitive entry]";

enum class LogLevel { Info, Warn };
constexpr std::array<std::string_view, 2> json_enum_names(LogLevel) { return {"info", "warn"}; }

struct LogEntry {
  std::string timestamp;  // RFC 3339 UTC with "+00:00"
  LogLevel level = LogLevel::Info;
  std::string message;  // already masked

  bool operator==(const LogEntry&) const = default;
  static constexpr std::string_view json_name = "LogEntry";
  static constexpr auto json_fields() {
    return std::tuple{json::field("timestamp", &LogEntry::timestamp), json::field("level", &LogEntry::level),
                      json::field("message", &LogEntry::message)};
  }
};

using LogHistory = Guarded<std::deque<LogEntry>>;

// The whole message replaced by kRedactedEntry when it names a passphrase,
// secret or token assignment (ASCII case ignored); else unchanged.
std::string mask_sensitive(std::string_view message);

// "quorvane-x.log" -> "quorvane-x.log.1": where the previous file goes.
std::filesystem::path rotated_log_path(const std::filesystem::path& log_path);

// Moves a file of kLogRotateBytes or more aside (replacing an older one),
// then appends the entry's compact JSON and a line feed in one write to a
// file opened with mode 0600. Every failure skips the record silently.
void rotate_and_append_log(const std::filesystem::path& log_path, const LogEntry& entry) noexcept;

// Appends to the bounded history, dropping the oldest record; a poisoned
// history is left alone.
void remember_log_entry(LogHistory& history, const LogEntry& entry) noexcept;

// Masks the message, remembers it and appends it to the file at `log_path`,
// stamped with `clock`'s time.
void write_log(LogHistory& history, const std::filesystem::path& log_path, const Clock& clock, LogLevel level,
               std::string_view message) noexcept;

// Writes to one profile's log from a task that may outlive the state it
// came from (the clock outlives both).
struct LogWriter {
  std::shared_ptr<LogHistory> history;
  std::filesystem::path log_path;
  const Clock* clock;

  void operator()(LogLevel level, std::string_view message) const noexcept {
    write_log(*history, log_path, *clock, level, message);
  }
};

}  // namespace quorvane::app
