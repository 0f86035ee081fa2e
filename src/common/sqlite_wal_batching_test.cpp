#include "common/sqlite_wal_batching.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "common/sqlite.hpp"

namespace quorvane::sqlite {
namespace {

namespace fs = std::filesystem;

class WalBatchingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quorvane_wal_batching_" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path path() const { return dir_ / "test.db"; }

  fs::path dir_;
};

// Opens `path` in write-ahead-log mode, as the vault and the relay do. A
// small page cache makes large transactions spill frames before they commit.
Database open_logged(const fs::path& path, std::string_view extra_pragmas = "") {
  auto opened = Database::open(path);
  if (!opened) {
    ADD_FAILURE() << opened.error().to_string();
    std::abort();
  }
  const std::string pragmas = std::string(extra_pragmas) +
                              "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA cache_size = 8;"
                              "CREATE TABLE IF NOT EXISTS rows (id INTEGER PRIMARY KEY, data BLOB NOT NULL);";
  if (auto done = opened->exec(pragmas); !done) {
    ADD_FAILURE() << done.error().to_string();
    std::abort();
  }
  return std::move(*opened);
}

std::int64_t single_integer(Database& db, std::string_view sql) {
  auto statement = db.prepare(sql);
  EXPECT_TRUE(statement.has_value());
  EXPECT_EQ(statement->step(), StepResult::Row);
  return statement->column_int64(0).value();
}

// Opens `path` in a child, runs `work` on it and kills the child with its
// connection still open: whatever a commit left unwritten is lost.
void run_then_kill(const fs::path& path, std::string_view pragmas, const std::function<void(Database&)>& work) {
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    Database db = open_logged(path, pragmas);
    work(db);
    ::raise(SIGKILL);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child failed before its kill";
}

bool commit(Database& db, std::string_view sql) {
  auto done = db.exec(sql);
  if (!done) {
    ADD_FAILURE() << done.error().to_string();
  }
  return done.has_value();
}

// In the child a failure ends it before its kill, which the parent reports.
void commit_or_exit(Database& db, std::string_view sql) {
  if (!commit(db, sql)) {
    ::_exit(2);
  }
}

// 600 rows of 3,000 bytes: far beyond the page cache, so the transaction
// writes frames before its commit. Touching every row again rewrites pages
// it has already written, which SQLite does in place and follows with new
// checksums for the frames after them as the commit's last writes.
constexpr std::string_view kSpillingTransaction =
    "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
    "INSERT INTO rows (data) SELECT randomblob(3000) FROM n; UPDATE rows SET data = randomblob(3000); COMMIT;";

TEST_F(WalBatchingTest, EveryCommitIsInTheFileWhenItReturns) {
  struct Case {
    const char* name;
    const char* locking;
    bool spilling_last;
  };
  for (const Case& c : {Case{"small commits last", "", false}, Case{"spilled commit last", "", true},
                        Case{"one connection holding the file", "PRAGMA locking_mode = EXCLUSIVE;", false},
                        Case{"holding the file, spilled last", "PRAGMA locking_mode = EXCLUSIVE;", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove(path());
    fs::remove(fs::path(path()) += "-wal");
    run_then_kill(path(), c.locking, [&](Database& db) {
      for (int i = 0; i < 50; ++i) {
        commit_or_exit(db, "INSERT INTO rows (data) VALUES (randomblob(200))");
      }
      // Spilled and then undone: its frames are in the log but never count.
      commit_or_exit(db, "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
                 "INSERT INTO rows (data) SELECT randomblob(3000) FROM n;");
      commit_or_exit(db, "ROLLBACK");
      commit_or_exit(db, kSpillingTransaction);
      if (!c.spilling_last) {
        commit_or_exit(db, "INSERT INTO rows (data) VALUES (randomblob(200))");
      }
    });
    Database db = open_logged(path());
    EXPECT_EQ(single_integer(db, "SELECT count(*) FROM rows"), c.spilling_last ? 650 : 651);
    auto check = db.prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check.has_value());
    ASSERT_EQ(check->step(), StepResult::Row);
    EXPECT_EQ(check->column_text(0).value(), "ok");
  }
}

TEST_F(WalBatchingTest, AnotherConnectionSeesEachCommitAtOnce) {
  Database writer = open_logged(path());
  Database reader = open_logged(path());
  for (int i = 1; i <= 40; ++i) {
    ASSERT_TRUE(
        commit(writer, i % 10 == 0 ? kSpillingTransaction : "INSERT INTO rows (data) VALUES (randomblob(200))"));
    const std::int64_t expected = (i / 10) * 600 + (i - i / 10);
    ASSERT_EQ(single_integer(reader, "SELECT count(*) FROM rows"), expected) << "after commit " << i;
  }
}

}  // namespace
}  // namespace quorvane::sqlite
