#include "relay/log_keeper.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "relay/relay_database.hpp"
#include "relay/test_fixtures.hpp"

namespace quorvane::relay {
namespace {

using testing::envelope;
using testing::TempDir;

// Commits that the keeper flushes and checkpoints after each one: every
// commit is kept, and the log starts over instead of growing with the
// writes, though the writer never checkpoints below its own much larger
// bound.
TEST(LogKeeper, CheckpointsBesideTheWriterSoTheLogStartsOver) {
  TempDir dir;
  const auto path = dir.file("relay.db");
  constexpr int kCommits = 1'500;
  const std::string payload(3'000, 'p');  // about a page of its own per commit
  {
    auto db = RelayDatabase::open(path).value();
    auto keeper = db.flush_commits_separately();
    ASSERT_TRUE(keeper && *keeper) << (keeper ? "in memory" : keeper.error().to_string());
    for (int i = 0; i < kCommits; ++i) {
      ASSERT_TRUE(db.begin_batch());
      auto stored = db.enqueue(envelope("e" + std::to_string(i), "quor_r" + std::to_string(i % 100), "quor_sender",
                                        1'000, payload),
                               1'000 + i);
      ASSERT_TRUE(stored && stored->stored);
      auto committed = db.commit_batch();
      ASSERT_TRUE(committed && *committed);
      ASSERT_TRUE((*keeper)->flush());
    }
    // Far more was written than one round of the log holds.
    constexpr std::uintmax_t kFrame = 4'096 + 24;
    const auto log_bytes = std::filesystem::file_size(path.string() + "-wal");
    EXPECT_LT(log_bytes, (LogKeeper::kCheckpointPages + 200) * kFrame);
  }
  auto reopened = RelayDatabase::open(path).value();
  EXPECT_EQ(reopened.count_queued().value_or(0), static_cast<std::uint64_t>(kCommits));
}

// A relay stopped just before may still hold the file while its last
// connection closes; the next relay's keeper waits for it instead of failing.
TEST(LogKeeper, TakingOverWaitsForAConnectionThatStillHoldsTheFile) {
  TempDir dir;
  const auto path = dir.file("relay.db");
  ASSERT_TRUE(RelayDatabase::open(path));  // the file, in WAL mode

  std::optional<sqlite::Database> holder = sqlite::Database::open(path).value();
  ASSERT_TRUE(holder->exec("PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; COMMIT;"));
  std::thread release([&holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    holder.reset();
  });
  auto writer = sqlite::Database::open(path).value();
  auto keeper = LogKeeper::take_over(writer, path, std::make_shared<LogActivity>(), RelayDatabase::kBusyTimeoutMs);
  release.join();
  EXPECT_TRUE(keeper) << keeper.error().to_string();
}

TEST(LogKeeper, AFlushThatCannotReachTheLogFails) {
  TempDir dir;
  sqlite::LogFlush missing(dir.file("never-opened.db"));
  auto flushed = missing.flush();
  ASSERT_FALSE(flushed);
  EXPECT_NE(flushed.error().message.find("disk I/O error"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::relay
