// Databases on a disk that fails: whatever call fails, and whether it keeps
// failing, the file stays whole and every commit answered as done is in it.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/sqlite.hpp"
#include "common/sqlite_fault_testkit.hpp"

namespace quorvane::sqlite {
namespace {

namespace fs = std::filesystem;
using testing::FailingFileLayer;
using testing::integrity_of;
using testing::Ledger;

class ScratchDir {
 public:
  ScratchDir()
      : path_(fs::temp_directory_path() / ("quorvane_sqlite_fault_" + std::to_string(std::random_device{}()))) {
    fs::create_directories(path_);
  }
  ~ScratchDir() { fs::remove_all(path_); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  fs::path file(std::string_view name) const { return path_ / name; }
  void empty() const {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }

 private:
  fs::path path_;
};

// A connection in write-ahead-log mode as the program runs them; the small
// page cache makes a large transaction write log frames before its commit.
// None when the file cannot be opened.
std::optional<Database> open_logged(const fs::path& path) {
  auto opened = Database::open(path);
  if (!opened) {
    return std::nullopt;
  }
  sqlite3_busy_timeout(opened->native_handle(), 5'000);
  if (!opened->exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA cache_size = 8;"
                    "CREATE TABLE IF NOT EXISTS rows (id INTEGER PRIMARY KEY, unit TEXT NOT NULL, data BLOB NOT NULL);"
                    "CREATE INDEX IF NOT EXISTS rows_by_unit ON rows (unit);")) {
    return std::nullopt;
  }
  return std::move(*opened);
}

bool succeeded(Database& db, std::string_view sql) { return db.exec(sql).has_value(); }

// The rows of one unit: `count` rows of `bytes` random bytes each.
struct UnitSize {
  int rows = 1;
  int bytes = 200;
};
constexpr UnitSize kSmall{};
// Far beyond the page cache; it rewrites its own rows too, so pages already
// in the log are written again.
constexpr UnitSize kSpilling{.rows = 120, .bytes = 3000};

bool write_unit(Database& db, const std::string& unit, UnitSize size) {
  auto insert = db.prepare(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?2) "
      "INSERT INTO rows (unit, data) SELECT ?1, randomblob(?3) FROM n");
  if (!insert || !insert->bind(1, unit) || !insert->bind(2, size.rows) || !insert->bind(3, size.bytes) ||
      !insert->step()) {
    return false;
  }
  if (size.rows == 1) {
    return true;
  }
  auto rewrite = db.prepare("UPDATE rows SET data = randomblob(?2) WHERE unit = ?1");
  return rewrite && rewrite->bind(1, unit) && rewrite->bind(2, size.bytes) && rewrite->step();
}

// The work and what it must leave. Units are named in order of writing.
class Work {
 public:
  Work(Database& writer, Ledger& ledger) : writer_(writer), ledger_(ledger) {}

  // One unit committed by itself.
  void alone(Database& db, UnitSize size = kSmall) {
    const std::string unit = next_unit(size);
    if (write_unit(db, unit, size)) {
      ledger_.kept(unit);
    } else {
      ledger_.together(unit, ++commits_);  // a commit may fail after it is in the log
    }
  }

  // Units in one transaction, each under its own savepoint, committed
  // together: as a batch of the relay's writes is.
  void batch(std::initializer_list<UnitSize> sizes) {
    if (!succeeded(writer_, "BEGIN IMMEDIATE")) {
      return;
    }
    std::vector<std::string> written;
    bool lost = false;
    for (const UnitSize size : sizes) {
      const std::string unit = next_unit(size);
      if (sqlite3_get_autocommit(writer_.native_handle()) != 0) {
        lost = true;  // SQLite rolled the whole transaction back by itself
        break;
      }
      (void)writer_.exec("SAVEPOINT unit");
      if (write_unit(writer_, unit, size)) {
        (void)writer_.exec("RELEASE unit");
        written.push_back(unit);
      } else {
        (void)writer_.exec("ROLLBACK TO unit; RELEASE unit");
        ledger_.gone(unit);
      }
    }
    lost = lost || sqlite3_get_autocommit(writer_.native_handle()) != 0;
    const bool committed = !lost && succeeded(writer_, "COMMIT");
    if (!committed && sqlite3_get_autocommit(writer_.native_handle()) == 0) {
      (void)writer_.exec("ROLLBACK");
    }
    ++commits_;
    for (const std::string& unit : written) {
      if (committed) {
        ledger_.kept(unit);
      } else if (lost) {
        ledger_.gone(unit);
      } else {
        ledger_.together(unit, commits_);
      }
    }
  }

  // A transaction that writes log frames and is then undone.
  void undone() {
    if (!succeeded(writer_, "BEGIN IMMEDIATE")) {
      return;
    }
    const std::string unit = next_unit(kSpilling);
    (void)write_unit(writer_, unit, kSpilling);
    ledger_.gone(unit);
    (void)writer_.exec("ROLLBACK");
  }

  void read(Database& db) { (void)db.exec("SELECT count(*), sum(length(data)) FROM rows"); }

 private:
  std::string next_unit(UnitSize size) { return std::to_string(size.rows) + "-rows-" + std::to_string(++units_); }

  Database& writer_;
  Ledger& ledger_;
  int units_ = 0;
  int commits_ = 0;
};

// A unit's name starts with its number of rows.
std::optional<bool> unit_presence(Database& db, const std::string& unit) {
  const int rows = std::stoi(unit);
  auto count = db.prepare("SELECT count(*) FROM rows WHERE unit = ?1");
  if (!count || !count->bind(1, unit) || count->step() != StepResult::Row) {
    ADD_FAILURE() << "the rows of " << unit << " cannot be counted";
    return std::nullopt;
  }
  const std::int64_t found = count->column_int64(0).value_or(-1);
  if (found == 0 || found == rows) {
    return found != 0;
  }
  return std::nullopt;
}

void check_units(Database& db, const Ledger& ledger) {
  ledger.check([&](const std::string& unit) { return unit_presence(db, unit); });
}

// The disk fills up in the middle of a transaction that has already
// written part of itself to the log: whichever statement sees the failure,
// the transaction never commits with a part of it missing.
TEST(DatabaseOnAFailingDisk, ATransactionWhoseLogWriteFailedNeverCommitsWithoutIt) {
  const ScratchDir dir;
  FailingFileLayer layer;
  const fs::path path = dir.file("test.db");
  Ledger ledger;
  {
    std::optional<Database> writer = open_logged(path);
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE(succeeded(*writer, "BEGIN IMMEDIATE"));
    // A little more than the page cache holds, appended: part of it goes to
    // the log now, in one run.
    ASSERT_TRUE(succeeded(*writer,
                          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20) "
                          "INSERT INTO rows (unit, data) SELECT '20-rows-spilled', randomblob(3000) FROM n"));
    layer.set({.call = testing::FileCall::Write, .nth = 1, .code = SQLITE_FULL, .log_only = true});
    // The next statement reads pages the cache has let go of.
    (void)writer->exec("SAVEPOINT unit");
    if (succeeded(*writer,
                  "INSERT INTO rows (unit, data) SELECT '2-rows-copied', data FROM rows ORDER BY id LIMIT 2")) {
      (void)writer->exec("RELEASE unit");
      ledger.together("2-rows-copied", 1);
    } else {
      (void)writer->exec("ROLLBACK TO unit; RELEASE unit");
      ledger.gone("2-rows-copied");
    }
    if (succeeded(*writer, "COMMIT")) {
      ledger.kept("20-rows-spilled");
    } else {
      (void)writer->exec("ROLLBACK");
      ledger.gone("20-rows-spilled");
    }
    EXPECT_TRUE(layer.fired());
    layer.clear();
    EXPECT_EQ(integrity_of(*writer), "ok");
    check_units(*writer, ledger);
  }
  std::optional<Database> reopened = open_logged(path);
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(integrity_of(*reopened), "ok");
  check_units(*reopened, ledger);
}

TEST(DatabaseOnAFailingDisk, EveryFaultLeavesAWholeFileWithEveryCommitAnsweredAsDone) {
  const ScratchDir dir;
  FailingFileLayer layer;
  testing::run_under_faults(layer, [&] {
    dir.empty();
    const fs::path path = dir.file("test.db");
    Ledger ledger;
    std::optional<Database> writer = open_logged(path);
    std::optional<Database> other = open_logged(path);
    if (writer && other) {
      Work work(*writer, ledger);
      for (int i = 0; i < 5; ++i) work.alone(*writer);
      work.batch({kSmall, kSpilling, kSmall, kSpilling});
      work.alone(*other);
      // The undone frames stay in the log, where the other connection's
      // next commit goes; the writer then reads the log again.
      work.undone();
      work.alone(*other);
      work.read(*other);
      work.read(*writer);
      work.batch({kSmall, kSmall});
      (void)other->exec("PRAGMA wal_checkpoint(TRUNCATE)");
      work.batch({kSpilling, kSmall});
      work.alone(*writer, kSpilling);
      (void)writer->exec("PRAGMA wal_checkpoint(PASSIVE)");
      work.alone(*writer);
    }
    layer.clear();
    if (writer) {
      SCOPED_TRACE("the open connection");
      EXPECT_EQ(integrity_of(*writer), "ok");
      check_units(*writer, ledger);
    }
    writer.reset();
    other.reset();
    std::optional<Database> reopened = open_logged(path);
    ASSERT_TRUE(reopened.has_value());
    SCOPED_TRACE("reopened");
    EXPECT_EQ(integrity_of(*reopened), "ok");
    check_units(*reopened, ledger);
  });
}

}  // namespace
}  // namespace quorvane::sqlite
