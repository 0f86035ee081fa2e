// The relay's database on a disk that fails while batches of writes come
// in: whatever call fails, and whether it keeps failing, the file stays
// whole, every write answered as kept is in it, and a batch that failed is
// in it whole or not at all.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/sqlite_fault_testkit.hpp"
#include "relay/relay_database.hpp"
#include "relay/test_fixtures.hpp"

namespace quorvane::relay {
namespace {

namespace fs = std::filesystem;
using sqlite::testing::FailingFileLayer;
using sqlite::testing::integrity_of;
using sqlite::testing::Ledger;
using testing::envelope;
using testing::TempDir;

constexpr int kBatches = 6;
constexpr int kJobsPerBatch = 4;
constexpr std::string_view kRecipient = "quor_recipient";

// Large enough that a batch of them outgrows the page cache, as a batch of
// large envelopes outgrows the default one.
const std::string kPayload(12'000, 'A');

std::string envelope_id(int batch, int job) { return "env-" + std::to_string(batch) + "-" + std::to_string(job); }

// A fresh database file that asks every connection for a small page cache
// (a setting its header keeps), so the relay's batches write log frames
// before their commit.
void make_small_cache_file(const fs::path& path) {
  auto db = sqlite::Database::open(path);
  ASSERT_TRUE(db) << db.error().to_string();
  ASSERT_TRUE(db->exec("PRAGMA default_cache_size = 8; PRAGMA journal_mode = WAL"));
}

// The relay's database thread does the same with each batch: one
// transaction for the jobs, a flush after the commit, and a job is answered
// as done only when it, the commit and the flush all succeeded.
void run_batch(RelayDatabase& db, LogKeeper& keeper, int batch, Ledger& ledger) {
  if (!db.begin_batch()) {
    return;
  }
  std::vector<std::pair<std::string, bool>> jobs;
  for (int job = 0; job < kJobsPerBatch; ++job) {
    const std::string id = envelope_id(batch, job);
    auto queued = db.enqueue(envelope(id, std::string(kRecipient), "quor_sender", 1'000, kPayload), 1'000);
    jobs.emplace_back(id, queued && queued->stored);
  }
  auto committed = db.commit_batch();
  const bool durable = committed && keeper.flush();
  for (const auto& [id, done] : jobs) {
    if (done && durable) {
      ledger.kept(id);
    } else if (done) {
      ledger.together(id, batch);
    } else {
      ledger.gone(id);
    }
  }
}

void check(RelayDatabase& db, const fs::path& path, const Ledger& ledger) {
  auto checker = sqlite::Database::open(path);
  ASSERT_TRUE(checker) << checker.error().to_string();
  EXPECT_EQ(integrity_of(*checker), "ok");
  auto pending = db.pending_for(kRecipient);
  ASSERT_TRUE(pending) << pending.error().to_string();
  std::set<std::string> queued;
  for (const crypto::WireEnvelope& queued_envelope : *pending) {
    queued.insert(queued_envelope.id);
  }
  ledger.check([&](const std::string& id) { return std::optional<bool>(queued.contains(id)); });
}

TEST(RelayDatabaseOnAFailingDisk, ABatchThatSqliteRolledBackKeepsNoneOfItsWrites) {
  const TempDir dir;
  FailingFileLayer layer;
  const fs::path path = dir.file("relay.db");
  make_small_cache_file(path);
  {
    auto db = RelayDatabase::open(path);
    ASSERT_TRUE(db) << db.error().to_string();
    ASSERT_TRUE(db->begin_batch());
    ASSERT_TRUE(db->enqueue(envelope("first", std::string(kRecipient)), 1'000));
    // Far larger than the page cache: it writes to the log at once, and
    // that write fails, which makes SQLite roll the whole batch back.
    layer.set({.call = sqlite::testing::FileCall::Write, .nth = 1, .code = SQLITE_IOERR_WRITE});
    EXPECT_FALSE(db->enqueue(envelope("failed", std::string(kRecipient), "quor_sender", 1'000, std::string(60'000, 'A')),
                             1'000));
    EXPECT_TRUE(layer.fired());
    layer.clear();
    const auto after = db->enqueue(envelope("after", std::string(kRecipient)), 1'000);
    ASSERT_FALSE(after) << "a write after the batch was rolled back";
    EXPECT_EQ(after.error().code, SQLITE_ABORT_ROLLBACK);
    EXPECT_FALSE(db->acknowledge(kRecipient, "first", 1'000));
    const auto committed = db->commit_batch();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().code, SQLITE_ABORT_ROLLBACK);
    EXPECT_EQ(db->count_queued().value_or(99), 0U);
    // The next batch works as usual.
    ASSERT_TRUE(db->begin_batch());
    ASSERT_TRUE(db->enqueue(envelope("next", std::string(kRecipient)), 1'000));
    ASSERT_TRUE(db->commit_batch());
  }
  auto reopened = RelayDatabase::open(path);
  ASSERT_TRUE(reopened);
  auto pending = reopened->pending_for(kRecipient);
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1U);
  EXPECT_EQ(pending->front().id, "next");
}

TEST(RelayDatabaseOnAFailingDisk, EveryFaultLeavesAWholeFileAndNoBatchHalfApplied) {
  const TempDir dir;
  FailingFileLayer layer;
  const fs::path seed = dir.file("seed.db");
  make_small_cache_file(seed);
  const fs::path path = dir.file("relay.db");

  sqlite::testing::run_under_faults(layer, [&] {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      fs::remove(fs::path(path) += suffix);
    }
    fs::copy_file(seed, path);
    Ledger ledger;
    {
      auto db = RelayDatabase::open(path);
      std::optional<LogKeeper> keeper;
      if (db) {
        if (auto taken = db->flush_commits_separately(); taken && *taken) {
          keeper.emplace(std::move(**taken));
        }
      }
      if (keeper) {
        for (int batch = 0; batch < kBatches; ++batch) {
          run_batch(*db, *keeper, batch, ledger);
          if (batch == kBatches / 2) {
            // A checkpoint from a connection of its own, beside the writer's.
            if (auto outside = sqlite::Database::open(path)) {
              (void)outside->exec("PRAGMA wal_checkpoint(TRUNCATE)");
            }
          }
        }
      }
      layer.clear();
      if (db) {
        SCOPED_TRACE("the open database");
        check(*db, path, ledger);
      }
    }
    auto reopened = RelayDatabase::open(path);
    ASSERT_TRUE(reopened) << reopened.error().to_string();
    SCOPED_TRACE("the database opened again");
    check(*reopened, path, ledger);
  });
}

}  // namespace
}  // namespace quorvane::relay
