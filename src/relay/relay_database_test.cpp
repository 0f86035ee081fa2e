#include "relay/relay_database.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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
  auto db = RelayDatabase::open(std::nullopt, {.retention_ms = 30 * kDay,
                                               .max_per_recipient = 3,
                                               .kept_free_per_known_sender = 1})
                .value();
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(db.enqueue(envelope("e" + std::to_string(i), "quor_b"), 100));
  ASSERT_TRUE(db.enqueue(envelope("other", "quor_c"), 100));
  auto fourth = db.enqueue(envelope("e4", "quor_b", "quor_another_sender"), 101);
  ASSERT_TRUE(fourth);
  EXPECT_FALSE(fourth->stored);
  EXPECT_EQ(fourth->refused, QueueRefusal::RecipientQueueFull);
  EXPECT_EQ(pending_ids(db, "quor_b"), (std::vector<std::string>{"e1", "e2", "e3"}));
  EXPECT_EQ(pending_ids(db, "quor_c"), std::vector<std::string>{"other"});

  ASSERT_TRUE(db.acknowledge("quor_b", "e1", 101).value());
  auto again = db.enqueue(envelope("e4", "quor_b", "quor_another_sender"), 102);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->stored);
  EXPECT_EQ(pending_ids(db, "quor_b"), (std::vector<std::string>{"e2", "e3", "e4"}));
}

// Submits envelopes of fresh ids to one database.
struct Submitter {
  RelayDatabase& db;
  int submitted = 0;

  // How many of `count` envelopes from `sender` to `recipient` the queue
  // takes; each refusal must be `expected`.
  int many(const std::string& sender, const std::string& recipient, int count, QueueRefusal expected,
           std::int64_t now_ms = 100);
};

int Submitter::many(const std::string& sender, const std::string& recipient, int count, QueueRefusal expected,
                    std::int64_t now_ms) {
  int taken = 0;
  for (int i = 0; i < count; ++i) {
    auto outcome = db.enqueue(envelope("env-" + std::to_string(++submitted), recipient, sender), now_ms);
    EXPECT_TRUE(outcome.has_value());
    if (outcome && outcome->stored) {
      ++taken;
    } else if (outcome) {
      EXPECT_EQ(outcome->refused, expected) << sender << " to " << recipient;
    }
  }
  return taken;
}

// Takes one envelope from `sender` in, as the recipient's acknowledgement:
// the sender is known to the recipient from now on.
void take_one_from(RelayDatabase& db, const std::string& sender, const std::string& recipient, std::int64_t now_ms) {
  const std::string id = "taken-" + sender + "-" + std::to_string(now_ms);
  ASSERT_TRUE(db.enqueue(envelope(id, recipient, sender), now_ms).value().stored);
  ASSERT_TRUE(db.acknowledge(recipient, id, now_ms).value());
}

// Only the recipient taking an envelope in makes its sender known there,
// and a known sender has the larger share. A bundle published here, or
// another peer's acknowledgement, lifts nobody.
TEST(RelayDatabase, OnlyWhatTheRecipientTookInMakesASenderKnown) {
  auto db = RelayDatabase::open(std::nullopt, {.max_per_recipient = 100,
                                               .max_per_sender_to_recipient = 4,
                                               .max_per_stranger_to_recipient = 2})
                .value();
  ASSERT_TRUE(db.store_bundle(bundle_row("quor_with_bundle", 1), {}));
  ASSERT_TRUE(db.enqueue(envelope("to-c", "quor_c", "quor_friend"), 50).value().stored);
  EXPECT_FALSE(db.acknowledge("quor_b", "to-c", 50).value()) << "not Bob's to take";
  ASSERT_TRUE(db.acknowledge("quor_c", "to-c", 50).value());
  ASSERT_NO_FATAL_FAILURE(take_one_from(db, "quor_friend", "quor_b", 60));
  Submitter send{db};

  struct Case {
    const char* sender;
    int taken;
  };
  for (const Case c : {Case{"quor_friend", 4}, Case{"quor_with_bundle", 2}, Case{"quor_stranger", 2}}) {
    EXPECT_EQ(send.many(c.sender, "quor_b", 6, QueueRefusal::SenderQuotaForRecipient), c.taken) << c.sender;
  }
  EXPECT_TRUE(db.knows_sender("quor_b", "quor_friend").value());
  EXPECT_FALSE(db.knows_sender("quor_b", "quor_with_bundle").value());
  EXPECT_FALSE(db.knows_sender("quor_c", "quor_stranger").value());
}

// However many identities strangers make, together they hold only their
// pool of a recipient's room, and each known sender finds the places kept
// free for it: another known sender that fills the rest of the room never
// takes them. The room stays the bound of what is kept.
TEST(RelayDatabase, NoSetOfSendersKeepsAKnownSenderOutOfTheRoom) {
  const QueueLimits limits{.max_per_recipient = 30,
                           .max_per_sender_to_recipient = 20,
                           .max_per_stranger_to_recipient = 3,
                           .max_from_strangers_per_recipient = 8,
                           .kept_free_per_known_sender = 4};
  auto db = RelayDatabase::open(std::nullopt, limits).value();
  for (const char* known : {"quor_ann", "quor_cem", "quor_flooder_1", "quor_flooder_2"}) {
    ASSERT_NO_FATAL_FAILURE(take_one_from(db, known, "quor_bob", 10));
  }
  Submitter send{db};
  int from_strangers = 0;
  for (int i = 0; i < 10; ++i) {
    from_strangers += send.many("quor_stranger_" + std::to_string(i), "quor_bob", 3, QueueRefusal::RecipientQueueFull);
  }
  EXPECT_EQ(from_strangers, 8);
  // Two known flooders take what is not kept free for Ann and Cem.
  const int flooded = send.many("quor_flooder_1", "quor_bob", 20, QueueRefusal::RecipientQueueFull) +
                      send.many("quor_flooder_2", "quor_bob", 20, QueueRefusal::RecipientQueueFull);
  EXPECT_EQ(flooded, 30 - 8 - 2 * 4);
  EXPECT_EQ(send.many("quor_stranger_x", "quor_bob", 3, QueueRefusal::RecipientQueueFull), 0);

  EXPECT_EQ(send.many("quor_ann", "quor_bob", 6, QueueRefusal::RecipientQueueFull), 4);
  EXPECT_EQ(send.many("quor_cem", "quor_bob", 6, QueueRefusal::RecipientQueueFull), 4);
  EXPECT_EQ(db.count_pending("quor_bob").value(), 30U);

  // Bob takes one of Ann's in: her place is kept for her again, not for the flooders.
  const auto pending = db.pending_for("quor_bob").value();
  const auto anns = std::ranges::find_if(pending, [](const auto& e) { return e.from_peer_id == "quor_ann"; });
  ASSERT_NE(anns, pending.end());
  ASSERT_TRUE(db.acknowledge("quor_bob", anns->id, 20).value());
  EXPECT_EQ(send.many("quor_flooder_1", "quor_bob", 1, QueueRefusal::RecipientQueueFull), 0);
  EXPECT_EQ(send.many("quor_ann", "quor_bob", 2, QueueRefusal::RecipientQueueFull), 1);
}

// A recipient remembers so many senders, first come; one it took nothing
// from for long is forgotten at the next purge and makes way for another.
TEST(RelayDatabase, KnownSendersAreBoundedAndTheLongSilentForgotten) {
  auto db = RelayDatabase::open(std::nullopt, {.max_known_senders_per_recipient = 2,
                                               .known_sender_memory_ms = 10 * kDay,
                                               .purge_interval_ms = 0})
                .value();
  ASSERT_NO_FATAL_FAILURE(take_one_from(db, "quor_old", "quor_bob", 1 * kDay));
  ASSERT_NO_FATAL_FAILURE(take_one_from(db, "quor_kept", "quor_bob", 2 * kDay));
  ASSERT_NO_FATAL_FAILURE(take_one_from(db, "quor_late", "quor_bob", 3 * kDay));
  EXPECT_FALSE(db.knows_sender("quor_bob", "quor_late").value()) << "no place left";
  ASSERT_NO_FATAL_FAILURE(take_one_from(db, "quor_kept", "quor_bob", 9 * kDay));

  ASSERT_TRUE(db.enqueue(envelope("purging", "quor_x", "quor_y"), 12 * kDay));
  EXPECT_FALSE(db.knows_sender("quor_bob", "quor_old").value());
  EXPECT_TRUE(db.knows_sender("quor_bob", "quor_kept").value()) << "heard from lately";
  ASSERT_NO_FATAL_FAILURE(take_one_from(db, "quor_late", "quor_bob", 12 * kDay));
  EXPECT_TRUE(db.knows_sender("quor_bob", "quor_late").value());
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

  EXPECT_FALSE(db.acknowledge("quor_intruder", "tie-1", 400).value());
  EXPECT_FALSE(db.acknowledge("quor_b", "unknown", 400).value());
  EXPECT_TRUE(db.acknowledge("quor_b", "tie-1", 400).value());
  EXPECT_FALSE(db.acknowledge("quor_b", "tie-1", 400).value());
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
