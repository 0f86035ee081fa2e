#include "relay/relay_database.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/test_fixtures.hpp"

namespace quorvane::relay {
namespace {

using testing::envelope;
using testing::TempDir;

constexpr std::int64_t kDay = 86'400'000;

BundleRow bundle_row(const std::string& peer_id, std::int64_t updated_at_ms, bool discoverable = true,
                     const std::string& display_name = "Name") {
  return BundleRow{.peer_id = peer_id,
                   .display_name = display_name,
                   .discoverable = discoverable,
                   .bundle_json = "{}",
                   .updated_at_ms = updated_at_ms};
}

RelayDatabase open_at(const std::filesystem::path& path, QueueLimits limits = {}) {
  auto db = RelayDatabase::open(path, limits);
  EXPECT_TRUE(db.has_value()) << db.error().to_string();
  return std::move(*db);
}

std::vector<std::string> pending_ids(RelayDatabase& db, const std::string& peer) {
  auto pending = db.pending_for(peer);
  EXPECT_TRUE(pending.has_value());
  std::vector<std::string> ids;
  for (const auto& e : pending.value_or(std::vector<crypto::WireEnvelope>{})) {
    ids.push_back(e.id);
  }
  return ids;
}

// Runs SQL on a second connection to the same file, as an outside change.
void exec_outside(const std::filesystem::path& path, std::string_view sql) {
  auto other = sqlite::Database::open(path);
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(other->exec(sql).has_value()) << sql;
}

std::vector<OneTimeKeyRow> keys_of(std::initializer_list<std::uint32_t> ids, std::uint8_t fill) {
  std::vector<OneTimeKeyRow> keys;
  for (const std::uint32_t id : ids) keys.push_back({.id = id, .public_key = std::vector<std::uint8_t>(32, fill)});
  return keys;
}

// Every waiting key as (id, first byte of its public key), handing each out.
std::vector<std::pair<std::uint32_t, std::uint8_t>> take_all(RelayDatabase& db, std::string_view peer_id) {
  std::vector<std::pair<std::uint32_t, std::uint8_t>> taken;
  while (auto key = db.take_lowest_one_time_key(peer_id).value()) {
    taken.emplace_back(key->id, key->public_key.at(0));
    if (taken.size() > 200) break;
  }
  return taken;
}

TEST(RelayDatabase, ReopeningAFileKeepsBundlesKeysAndQueue) {
  TempDir dir;
  const auto path = dir.file("nested/dir/embedded-relay-test.db");
  {
    auto db = open_at(path);
    ASSERT_TRUE(db.store_bundle(bundle_row("quor_a", 5),
                                std::vector<OneTimeKeyRow>{{.id = 1, .public_key = std::vector<std::uint8_t>(32, 7)}}));
    ASSERT_TRUE(db.enqueue(envelope("e1", "quor_b"), 10));
  }
  auto db = open_at(path);
  EXPECT_EQ(db.count_bundles().value(), 1U);
  EXPECT_EQ(db.count_queued().value(), 1U);
  auto key = db.take_lowest_one_time_key("quor_a");
  ASSERT_TRUE(key && *key);
  EXPECT_EQ((*key)->id, 1U);
}

TEST(RelayDatabase, InMemoryDatabaseStartsEmptyEachTime) {
  auto first = RelayDatabase::open(std::nullopt);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->enqueue(envelope("e1", "quor_b"), 10));
  auto second = RelayDatabase::open(std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->count_queued().value(), 0U);
}

TEST(RelayDatabase, OlderTablesGainTheirColumns) {
  TempDir dir;
  const auto path = dir.file("old.db");
  exec_outside(path,
               "CREATE TABLE peer_bundles (peer_id TEXT PRIMARY KEY, bundle_json TEXT NOT NULL, "
               "updated_at_ms INTEGER NOT NULL);"
               "INSERT INTO peer_bundles VALUES ('quor_old', '{}', 3);"
               "CREATE TABLE peer_opks (peer_id TEXT NOT NULL, opk_id INTEGER NOT NULL, public_key BLOB NOT NULL, "
               "PRIMARY KEY (peer_id, opk_id));"
               "INSERT INTO peer_opks VALUES ('quor_old', 7, zeroblob(32));");
  auto db = open_at(path);
  auto found = db.search_directory("%quor_old%");
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1U);  // discoverable defaulted to 1
  EXPECT_EQ((*found)[0].display_name, "");
  // A stored key still waits; once handed out, its id is not taken again.
  EXPECT_EQ(take_all(db, "quor_old"), (std::vector<std::pair<std::uint32_t, std::uint8_t>>{{7, 0}}));
  ASSERT_TRUE(db.store_bundle(bundle_row("quor_old", 1), keys_of({7, 8}, 4)));
  EXPECT_EQ(take_all(db, "quor_old"), (std::vector<std::pair<std::uint32_t, std::uint8_t>>{{8, 4}}));
}

TEST(RelayDatabase, UnopenableFileIsAnError) {
  TempDir dir;
  const auto blocker = dir.file("plain-file");
  exec_outside(blocker, "CREATE TABLE t (x)");
  auto db = RelayDatabase::open(blocker / "relay.db");
  ASSERT_FALSE(db.has_value());
  EXPECT_TRUE(db.error().to_string().starts_with("database error: "));
}

// A registration brings the keys its owner holds now: they replace those
// waiting (a restored vault makes keys anew under ids it had used, and no
// longer holds others), at most a hundred; an id once handed out is never
// handed out again, whatever a later registration brings.
TEST(RelayDatabase, RegisteredKeysReplaceTheWaitingOnesAndNoIdIsHandedOutTwice) {
  auto db = RelayDatabase::open(std::nullopt).value();
  std::vector<OneTimeKeyRow> keys;
  for (std::uint32_t id = 1; id <= 150; ++id) {
    keys.push_back({.id = id, .public_key = std::vector<std::uint8_t>(32, 1)});
  }
  const BundleRow row = bundle_row("quor_a", 1);
  ASSERT_TRUE(db.store_bundle(row, keys));
  EXPECT_EQ(db.take_lowest_one_time_key("quor_a").value()->id, 1U);
  EXPECT_EQ(db.take_lowest_one_time_key("quor_a").value()->id, 2U);

  ASSERT_TRUE(db.store_bundle(row, keys_of({1, 2, 3, 99, 101}, 2)));
  EXPECT_EQ(take_all(db, "quor_a"), (std::vector<std::pair<std::uint32_t, std::uint8_t>>{{3, 2}, {99, 2}, {101, 2}}));

  ASSERT_TRUE(db.store_bundle(row, keys));
  const auto again = take_all(db, "quor_a");
  ASSERT_EQ(again.size(), 96U) << "ids 4 to 100 but 99, the first hundred of the list that were never handed out";
  EXPECT_EQ(again.front(), (std::pair<std::uint32_t, std::uint8_t>{4, 1}));
  EXPECT_EQ(again.back(), (std::pair<std::uint32_t, std::uint8_t>{100, 1}));
}

// The ids handed out are remembered per peer up to a bound, newest kept.
TEST(RelayDatabase, HandedOutIdsAreRememberedUpToTheirBound) {
  auto db = RelayDatabase::open(std::nullopt).value();
  const BundleRow row = bundle_row("quor_a", 1);
  std::uint32_t next = 1;
  while (next <= RelayDatabase::kMaxHandedOutKeysKept + 100) {
    std::vector<OneTimeKeyRow> keys;
    for (int i = 0; i < 100; ++i, ++next) keys.push_back({.id = next, .public_key = std::vector<std::uint8_t>(32, 1)});
    ASSERT_TRUE(db.store_bundle(row, keys));
    ASSERT_EQ(take_all(db, "quor_a").size(), 100U);
  }
  // The registration prunes the oldest beyond the bound: id 1 was forgotten, the newest are not.
  ASSERT_TRUE(db.store_bundle(row, keys_of({1, next - 1}, 3)));
  EXPECT_EQ(take_all(db, "quor_a"), (std::vector<std::pair<std::uint32_t, std::uint8_t>>{{1, 3}}));
}

TEST(RelayDatabase, FailedRegistrationLeavesNothingBehind) {
  TempDir dir;
  const auto path = dir.file("relay.db");
  auto db = open_at(path);
  exec_outside(path,
               "CREATE TRIGGER refuse_key BEFORE INSERT ON peer_opks WHEN NEW.opk_id = 3 "
               "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  std::vector<OneTimeKeyRow> keys;
  for (std::uint32_t id = 1; id <= 4; ++id) keys.push_back({.id = id, .public_key = std::vector<std::uint8_t>(32, 1)});
  auto stored = db.store_bundle(bundle_row("quor_a", 1), keys);
  ASSERT_FALSE(stored);
  EXPECT_NE(stored.error().to_string().find("refused"), std::string::npos);
  EXPECT_EQ(db.count_bundles().value(), 0U);
  EXPECT_FALSE(db.take_lowest_one_time_key("quor_a").value().has_value());
}

// A full queue refuses what comes next and keeps every row; once the
// recipient takes one in, the refused envelope fits.
TEST(RelayDatabase, AFullQueueRefusesTheNewEnvelopeAndKeepsEveryRow) {
  auto db = RelayDatabase::open(std::nullopt, {.retention_ms = 30 * kDay, .max_per_recipient = 3}).value();
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(db.enqueue(envelope("e" + std::to_string(i), "quor_b"), 100));
  ASSERT_TRUE(db.enqueue(envelope("other", "quor_c"), 100));
  auto fourth = db.enqueue(envelope("e4", "quor_b", "quor_another_sender"), 101);
  ASSERT_TRUE(fourth);
  EXPECT_FALSE(fourth->stored);
  EXPECT_EQ(fourth->refused, QueueRefusal::RecipientQueueFull);
  EXPECT_EQ(pending_ids(db, "quor_b"), (std::vector<std::string>{"e1", "e2", "e3"}));
  EXPECT_EQ(pending_ids(db, "quor_c"), std::vector<std::string>{"other"});

  ASSERT_TRUE(db.acknowledge("quor_b", "e1").value());
  auto again = db.enqueue(envelope("e4", "quor_b", "quor_another_sender"), 102);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->stored);
  EXPECT_EQ(pending_ids(db, "quor_b"), (std::vector<std::string>{"e2", "e3", "e4"}));
}

// A sender that publishes its bundle here has the larger share of a
// recipient's queue; one that only signs envelopes has the smaller one.
TEST(RelayDatabase, ASenderWithoutABundleHereHasTheSmallerShare) {
  auto db = RelayDatabase::open(std::nullopt, {.max_per_recipient = 10,
                                               .max_per_sender_to_recipient = 4,
                                               .max_per_stranger_to_recipient = 2})
                .value();
  ASSERT_TRUE(db.store_bundle(bundle_row("quor_known", 1), {}));
  struct Case {
    const char* sender;
    int taken;
  };
  for (const Case c : {Case{"quor_known", 4}, Case{"quor_stranger", 2}}) {
    int taken = 0;
    for (int i = 0; i < 6; ++i) {
      auto outcome = db.enqueue(envelope(std::string(c.sender) + std::to_string(i), "quor_b", c.sender), 100);
      ASSERT_TRUE(outcome);
      if (outcome->stored) {
        ++taken;
      } else {
        EXPECT_EQ(outcome->refused, QueueRefusal::SenderQuotaForRecipient) << c.sender;
      }
    }
    EXPECT_EQ(taken, c.taken) << c.sender;
  }
  EXPECT_EQ(db.count_pending("quor_b").value(), 6U);
}

TEST(RelayDatabase, ResubmissionAtTheCapKeepsEveryRow) {
  auto db = RelayDatabase::open(std::nullopt, {.retention_ms = 30 * kDay, .max_per_recipient = 3}).value();
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(db.enqueue(envelope("e" + std::to_string(i), "quor_b"), 100 + i));
  auto again = db.enqueue(envelope("e3", "quor_b"), 200);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->stored);
  EXPECT_EQ(pending_ids(db, "quor_b"), (std::vector<std::string>{"e1", "e2", "e3"}));
}

// A message sent again is encrypted anew: the row already queued for it
// stands for it. Another sender or recipient cannot claim that row.
TEST(RelayDatabase, AnIdTakenByAnotherEnvelopeIsNotStored) {
  auto db = RelayDatabase::open(std::nullopt).value();
  ASSERT_TRUE(db.enqueue(envelope("same", "quor_b"), 100));
  struct Case {
    const char* name;
    crypto::WireEnvelope submitted;
    bool stored;
  };
  const Case cases[] = {
      {"identical resubmission", envelope("same", "quor_b"), true},
      {"other recipient", envelope("same", "quor_c"), false},
      {"other sender", envelope("same", "quor_b", "quor_x"), false},
      {"sent again, encrypted anew", envelope("same", "quor_b", "quor_sender", 2, "b3RoZXI="), true},
  };
  for (const Case& c : cases) {
    auto outcome = db.enqueue(c.submitted, 200);
    ASSERT_TRUE(outcome) << c.name;
    EXPECT_EQ(outcome->stored, c.stored) << c.name;
  }
  auto pending = db.pending_for("quor_b").value();
  ASSERT_EQ(pending.size(), 1U);
  EXPECT_EQ(pending[0], envelope("same", "quor_b"));
  EXPECT_TRUE(db.pending_for("quor_c").value().empty());
}

TEST(RelayDatabase, RetentionPurgesRowsOlderThanThirtyDaysOnTheNextEnqueue) {
  auto db = RelayDatabase::open(std::nullopt).value();
  const std::int64_t now = 100 * kDay;
  ASSERT_TRUE(db.enqueue(envelope("too-old", "quor_b"), now - 30 * kDay - 1));
  ASSERT_TRUE(db.enqueue(envelope("just-kept", "quor_c"), now - 30 * kDay));
  EXPECT_EQ(db.count_queued().value(), 2U);  // nothing is purged until an enqueue runs
  ASSERT_TRUE(db.enqueue(envelope("new", "quor_d"), now));
  EXPECT_TRUE(pending_ids(db, "quor_b").empty());
  EXPECT_EQ(pending_ids(db, "quor_c"), std::vector<std::string>{"just-kept"});
}

TEST(RelayDatabase, ThePurgeRunsAtMostOncePerInterval) {
  auto db = RelayDatabase::open(std::nullopt, {.retention_ms = 1'000, .purge_interval_ms = 60'000}).value();
  ASSERT_TRUE(db.enqueue(envelope("e1", "quor_b"), 0));
  ASSERT_TRUE(db.enqueue(envelope("e2", "quor_c"), 59'999));
  EXPECT_EQ(pending_ids(db, "quor_b"), std::vector<std::string>{"e1"});  // expired, not yet purged
  ASSERT_TRUE(db.enqueue(envelope("e3", "quor_d"), 60'000));
  EXPECT_TRUE(pending_ids(db, "quor_b").empty());
  EXPECT_EQ(pending_ids(db, "quor_c"), std::vector<std::string>{"e2"});
}

// Operations inside a batch share its commit; one that fails undoes only
// itself, and nothing of the batch is visible after a rollback.
TEST(RelayDatabase, ABatchCommitsTogetherAndAFailingOperationUndoesOnlyItself) {
  TempDir dir;
  const auto path = dir.file("relay.db");
  auto db = open_at(path, {});
  exec_outside(path,
               "CREATE TRIGGER refuse_envelope BEFORE INSERT ON offline_envelopes WHEN NEW.envelope_id = 'bad' "
               "BEGIN SELECT RAISE(ABORT, 'disk is full'); END;");
  ASSERT_TRUE(db.begin_batch());
  EXPECT_TRUE(db.in_batch());
  ASSERT_TRUE(db.enqueue(envelope("a", "quor_b"), 1));
  EXPECT_FALSE(db.enqueue(envelope("bad", "quor_b"), 2));
  ASSERT_TRUE(db.enqueue(envelope("c", "quor_b"), 3));
  ASSERT_TRUE(db.commit_batch());
  EXPECT_FALSE(db.in_batch());
  auto reopened = open_at(path, {});
  EXPECT_EQ(pending_ids(reopened, "quor_b"), (std::vector<std::string>{"a", "c"}));
}

TEST(RelayDatabase, PendingEnvelopesComeOldestFirstAndStayUntilTheRecipientAcks) {
  auto db = RelayDatabase::open(std::nullopt).value();
  ASSERT_TRUE(db.enqueue(envelope("late", "quor_b"), 300));
  ASSERT_TRUE(db.enqueue(envelope("tie-1", "quor_b"), 200));
  ASSERT_TRUE(db.enqueue(envelope("tie-2", "quor_b"), 200));
  ASSERT_TRUE(db.enqueue(envelope("tie-3", "quor_b"), 200));
  EXPECT_EQ(pending_ids(db, "quor_b"), (std::vector<std::string>{"tie-1", "tie-2", "tie-3", "late"}));
  EXPECT_EQ(pending_ids(db, "quor_b").size(), 4U);  // listing deletes nothing

  EXPECT_FALSE(db.acknowledge("quor_intruder", "tie-1").value());
  EXPECT_FALSE(db.acknowledge("quor_b", "unknown").value());
  EXPECT_TRUE(db.acknowledge("quor_b", "tie-1").value());
  EXPECT_FALSE(db.acknowledge("quor_b", "tie-1").value());
  EXPECT_EQ(pending_ids(db, "quor_b"), (std::vector<std::string>{"tie-2", "tie-3", "late"}));
}

TEST(RelayDatabase, FailedEnqueueChangesNothing) {
  TempDir dir;
  const auto path = dir.file("relay.db");
  auto db = open_at(path, {.retention_ms = 10, .purge_interval_ms = 0});
  ASSERT_TRUE(db.enqueue(envelope("old", "quor_b"), 100));
  exec_outside(path,
               "CREATE TRIGGER refuse_envelope BEFORE INSERT ON offline_envelopes "
               "BEGIN SELECT RAISE(ABORT, 'disk is full'); END;");
  // The retention purge would remove "old"; the failing insert undoes it.
  auto failed = db.enqueue(envelope("new", "quor_b"), 1'000);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "database error: disk is full");
  EXPECT_EQ(pending_ids(db, "quor_b"), std::vector<std::string>{"old"});
}

TEST(RelayDatabase, DirectorySearchListsDiscoverablePeersNewestFirst) {
  auto db = RelayDatabase::open(std::nullopt).value();
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(db.store_bundle(bundle_row("quor_" + std::to_string(i), i, i != 59, "Name" + std::to_string(i)), {}));
  }
  auto all = db.search_directory("%%").value();
  ASSERT_EQ(all.size(), 50U);
  EXPECT_EQ(all.front().peer_id, "quor_58");  // 59 is hidden
  EXPECT_EQ(all.back().peer_id, "quor_9");
  EXPECT_EQ(db.search_directory("%quor_59%").value().size(), 0U);
  EXPECT_EQ(db.search_directory("%name1_%").value().size(), 10U);  // "_" is a wildcard
}

}  // namespace
}  // namespace quorvane::relay
