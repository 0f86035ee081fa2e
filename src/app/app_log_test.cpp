// The log on real files: masking, the bounded history, rotation at exactly
// 2 MiB with one predecessor, files created private.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "app/app_log.hpp"
#include "app/app_testkit.hpp"

namespace quorvane::app {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::filesystem::path& path, std::size_t size, char fill) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << std::string(size, fill);
}

// The fixed timestamp makes the serialised lines predictable byte for byte.
LogEntry entry(std::string message) {
  return LogEntry{.timestamp = "2026-12-13T14:08:02.123+00:00", .level = LogLevel::Info, .message = std::move(message)};
}

// A key counts only when "=" follows it directly: "Tokens:" has a colon and "Pass Phrase=" a space
// inside the key, so both stay as typed. "client_Secret=" is caught because the search accepts a
// key inside a longer word.
TEST(MaskSensitive, RedactsAssignmentsOfSecretsInAnyAsciiCase) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"relay token=abc123 set", "[redacted sensitive entry]"},
      {"PASSPHRASE=hunter2", "[redacted sensitive entry]"},
      {"client_Secret=xyz", "[redacted sensitive entry]"},
      {"found 3 Tokens: none", "found 3 Tokens: none"},
      {"Pass Phrase= typed", "Pass Phrase= typed"},
      {"Relay connected", "Relay connected"},
  };
  for (const auto& [message, stored] : cases) {
    EXPECT_EQ(mask_sensitive(message), stored) << message;
  }
}

TEST(LogFile, AppendsOneCompactJsonLinePerRecordWithMode0600) {
  testing::TempDir dir;
  const auto path = dir.path() / "quorvane-default.log";
  rotate_and_append_log(path, entry("first"));
  rotate_and_append_log(path, LogEntry{.timestamp = "2026-12-13T14:08:02+00:00", .level = LogLevel::Warn,
                                       .message = "LAN \"node\" failed"});
  EXPECT_EQ(read_file(path),
            "{\"timestamp\":\"2026-12-13T14:08:02.123+00:00\",\"level\":\"info\",\"message\":\"first\"}\n"
            "{\"timestamp\":\"2026-12-13T14:08:02+00:00\",\"level\":\"warn\",\"message\":\"LAN \\\"node\\\" failed\"}\n");
  // The mask 0777 leaves just the permission bits, without the file type that st_mode also
  // carries.
  struct stat info{};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(LogFile, RotatesFromExactly2MiBAndKeepsOnePredecessor) {
  testing::TempDir dir;
  const auto path = dir.path() / "quorvane-p.log";
  const auto rotated = dir.path() / "quorvane-p.log.1";
  const std::string line = json::to_compact(entry("next")) + "\n";

  // One byte under the limit: the size is checked before the append, so the file grows past 2 MiB
  // and stays in place.
  write_bytes(path, kLogRotateBytes - 1, 'a');
  rotate_and_append_log(path, entry("next"));
  EXPECT_FALSE(std::filesystem::exists(rotated));
  EXPECT_EQ(std::filesystem::file_size(path), kLogRotateBytes - 1 + line.size());

  // Exactly at the limit the old content moves aside, and the log starts again with the new line
  // alone.
  write_bytes(path, kLogRotateBytes, 'b');
  rotate_and_append_log(path, entry("next"));
  EXPECT_EQ(read_file(path), line);
  EXPECT_EQ(std::filesystem::file_size(rotated), kLogRotateBytes);
  EXPECT_EQ(read_file(rotated).front(), 'b');

  // A second rotation replaces the first predecessor.
  write_bytes(path, kLogRotateBytes + 10, 'c');
  // The rename overwrites the earlier ".1" file. The fill letter and the ten extra bytes show
  // which content survived.
  rotate_and_append_log(path, entry("next"));
  EXPECT_EQ(read_file(path), line);
  EXPECT_EQ(std::filesystem::file_size(rotated), kLogRotateBytes + 10);
  EXPECT_EQ(read_file(rotated).front(), 'c');
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "quorvane-p.log.1.1"));

  // A deleted file comes back with the next record, without a rotation.
  std::filesystem::remove(path);
  // Asking for the size of a missing file gives an error, which skips the rotation, so the
  // predecessor still begins with 'c'.
  rotate_and_append_log(path, entry("next"));
  EXPECT_EQ(read_file(path), line);
  EXPECT_EQ(read_file(rotated).front(), 'c');
}

TEST(LogFile, UnwritablePathIsSkippedSilently) {
  testing::TempDir dir;
  // O_CREAT makes a file but not its parent directory, so the open fails and the record is dropped
  // without a word to the caller.
  rotate_and_append_log(dir.path() / "missing" / "x.log", entry("lost"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

TEST(AppStateLog, KeepsTheLast200RecordsAndMasksBeforeStoringAnywhere) {
  testing::TempDir dir;
  auto app = testing::start_app(dir.path());
  AppState& state = app->state();
  // These 200 records and the warning after them make 201, one over the limit. The history
  // therefore ends with the warning, preceded by the 199 records numbered 3 to 201, which puts
  // "record 3" at the front.
  for (int i = 2; i <= 201; ++i) {
    state.log(fmt::format("record {}", i));
  }
  state.log(LogLevel::Warn, "relay Token=s3cr3t rejected");
  {
    auto history = state.log_history->lock();
    ASSERT_TRUE(history);
    ASSERT_EQ((*history)->size(), kLogHistoryLimit);
    EXPECT_EQ((*history)->front().message, "record 3");
    EXPECT_EQ((*history)->back().message, "[redacted sensitive entry]");
    EXPECT_EQ((*history)->back().level, LogLevel::Warn);
  }
  // The file has no 200-record limit, so the start-up record is still there after the history has
  // dropped it.
  const std::string file = read_file(state.log_path);
  EXPECT_TRUE(file.starts_with("{\"timestamp\":\""));
  EXPECT_NE(file.find("\"message\":\"Quorvane engine initialized\"}\n"), std::string::npos);
  EXPECT_EQ(file.find("s3cr3t"), std::string::npos);
  EXPECT_NE(file.find("\"level\":\"warn\",\"message\":\"[redacted sensitive entry]\""), std::string::npos);
}

TEST(AppStateLog, PoisonedHistoryStillWritesTheFile) {
  testing::TempDir dir;
  auto app = testing::start_app(dir.path());
  AppState& state = app->state();
  try {
    // Unwinding destroys `held` while the exception is in flight, and that is what poisons the
    // guard.
    auto held = state.log_history->lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(state.log_history->poisoned());
  // The history step is skipped for a poisoned guard, but write_log goes on to the file.
  state.log("after the failure");
  EXPECT_NE(read_file(state.log_path).find("after the failure"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::app
