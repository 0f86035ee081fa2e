#include "relay/wal_checkpointer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "relay/test_fixtures.hpp"

namespace quorvane::relay {
namespace {

using testing::TempDir;
using namespace std::chrono_literals;

constexpr int kRows = 400;

// A database in WAL mode with one table; every insert commits on its own.
class LogDatabase {
 public:
  explicit LogDatabase(const std::filesystem::path& path) : db_(sqlite::Database::open(path).value()) {
    EXPECT_TRUE(db_.exec("PRAGMA journal_mode=WAL").has_value());
    EXPECT_TRUE(db_.exec("CREATE TABLE rows (id INTEGER PRIMARY KEY, body TEXT NOT NULL)").has_value());
    sqlite3_busy_timeout(db_.native_handle(), 5'000);
  }
  sqlite::Database& db() { return db_; }

  void insert_rows(int count) {
    for (int n = 0; n < count; ++n) {
      auto insert = db_.prepare("INSERT INTO rows (body) VALUES (?1)").value();
      ASSERT_TRUE(insert.bind(1, std::string(3'000, static_cast<char>('a' + n % 26))).has_value());
      ASSERT_TRUE(insert.step().has_value());
    }
  }

 private:
  sqlite::Database db_;
};

std::uintmax_t log_bytes(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::file_size(path.string() + "-wal", ignored);
}

TEST(WalCheckpointer, CopiesTheLogBackBesideTheWriter) {
  const TempDir dir;
  const auto path = dir.file("relay.db");
  LogDatabase database(path);
  auto checkpointer =
      WalCheckpointer::start(path, database.db(), {.background_pages = 16, .writer_pages = 1'000'000}).value();
  database.insert_rows(kRows);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (checkpointer->completed_checkpoints() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GT(checkpointer->completed_checkpoints(), 0u);

  checkpointer.reset();
  auto reader = sqlite::Database::open(path).value();
  auto count = reader.prepare("SELECT COUNT(*) FROM rows").value();
  ASSERT_EQ(count.step().value(), sqlite::StepResult::Row);
  EXPECT_EQ(count.column_int64(0).value(), kRows);
}

// A checkpoint beside a writer that never pauses may never reach the end of
// the log; the writer's own bound keeps the log from growing without limit.
TEST(WalCheckpointer, WriterRestartsTheLogPastItsBound) {
  const TempDir dir;
  const auto path = dir.file("relay.db");
  LogDatabase database(path);
  const int bound = 40;
  auto checkpointer =
      WalCheckpointer::start(path, database.db(), {.background_pages = 1'000'000, .writer_pages = bound}).value();
  database.insert_rows(kRows);
  // Each commit adds a page or two; without the bound the log would hold every one.
  EXPECT_LT(log_bytes(path), static_cast<std::uintmax_t>(2 * bound * (4'096 + 24)));
}

TEST(WalCheckpointer, EndingGivesCheckpointsBackToSqlite) {
  const TempDir dir;
  const auto path = dir.file("relay.db");
  LogDatabase database(path);
  const int pages = 50;
  WalCheckpointer::start(path, database.db(), {.background_pages = pages, .writer_pages = 1'000'000})
      .value()
      .reset();
  database.insert_rows(kRows);
  EXPECT_LT(log_bytes(path), static_cast<std::uintmax_t>(4 * pages * (4'096 + 24)));
}

}  // namespace
}  // namespace quorvane::relay
