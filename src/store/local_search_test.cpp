/*
 * Tests local search against a real vault holding one contact and one workspace channel. Small
 * helpers insert messages with chosen times and reduce results to message ids, so most tests
 * compare plain lists in newest-first order. The cases cover what matches, how a hit is written
 * out, which messages are skipped, the window per source, the locked vault and a failing column.
 * The last test compares a vault with its indexes dropped to a copy that regains them on opening.
 */
#include "store/local_search.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "store/dm_and_channel_testkit.hpp"
#include "store/message_expiry.hpp"

namespace quorvane::store {
namespace {

using testing::count_rows;
using testing::insert_message;
using testing::MessageRow;
using testing::WorkspaceMessageRow;

// Sent times are passed explicitly because they decide the order of the hits.
class LocalSearch : public testing::DmAndChannelTest {
 protected:
  void dm(std::string id, std::string text, std::int64_t sent_at_ms) {
    insert_message(vault_, MessageRow{.id = std::move(id), .peer_id = bob_.peer_id(), .text = std::move(text),
                                      .sent_at_ms = sent_at_ms});
  }

  void space(std::string id, std::string text, std::int64_t sent_at_ms, std::string sender = "Cem") {
    testing::insert_workspace_message(vault_, WorkspaceMessageRow{.id = std::move(id),
                                                                  .space_id = std::string(kSpace),
                                                                  .channel_id = std::string(kChannel),
                                                                  .text = std::move(text),
                                                                  .sender_name = std::move(sender),
                                                                  .sent_at_ms = sent_at_ms});
  }

  // GoogleTest's ASSERT macros cannot be used in a function that returns a value, so a failed
  // search is recorded with EXPECT and an empty list goes back to the caller.
  std::vector<VaultSearchHit> search(std::string_view query, std::size_t limit = 40) {
    auto hits = search_local_vault(vault_, query, limit);
    EXPECT_TRUE(hits) << hits.error();
    return hits.value_or(std::vector<VaultSearchHit>{});
  }

  std::vector<std::string> ids(std::string_view query, std::size_t limit = 40) {
    std::vector<std::string> found;
    for (const VaultSearchHit& hit : search(query, limit)) {
      found.push_back(hit.msg_id);
    }
    return found;
  }
};

using Ids = std::vector<std::string>;

TEST_F(LocalSearch, MatchesTextsPollsAndNamesButNeverCallLogs) {
  dm("plain", "Lunch at noon?", 10);
  // The option 7 is not a string, yet the poll stays searchable by its question and its other
  // options.
  dm("poll", "::quorpoll::{\"q\":\"  Where to eat? \",\"o\":[\"Pizza\",\"SUSHI\",7]}", 20);
  // A question of nothing but spaces makes the poll malformed, so its option "lunch" must not turn
  // up in the searches for that word. The call record below carries the same word for the same
  // reason.
  dm("badpoll", "::quorpoll::{\"q\":\"   \",\"o\":[\"lunch\"]}", 30);
  dm("call", "::quorcall::{\"duration\":42,\"media\":\"audio\",\"outcome\":\"lunch\"}", 40);
  dm("turkish", "\xC4\xB0STANBUL", 50);  // İSTANBUL: lower-cases to "i̇stanbul"
  space("sp", "lunch for the team", 60);

  struct Case {
    std::string query;
    Ids expected;  // newest first
  };
  const Case cases[] = {
      {"LUNCH", {"sp", "plain"}},
      {"  lunch\t", {"sp", "plain"}},
      {"sushi", {"poll"}},          // an option
      {"where to", {"poll"}},       // the question
      {"::quorcall::", {}},         // the marker itself is not searchable
      {"duration", {}},
      {"\xC4\xB0stanbul", {"turkish"}},
      // The contact's name matches every searchable message of the
      // conversation; the call log and the malformed poll stay out.
      {"bob", {"turkish", "poll", "plain"}},
      {"GENERAL", {"sp"}},          // channel name
      {"team", {"sp"}},             // workspace name (and text)
      {"cem", {}},                  // a sender's name alone does not match
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ids(c.query), c.expected) << c.query;
  }

  // The query hits an option, but the snippet shows the poll's question, trimmed and behind a
  // chart emoji.
  const auto poll_hit = search("pizza");
  ASSERT_EQ(poll_hit.size(), 1U);
  EXPECT_EQ(poll_hit[0].snippet, "\xF0\x9F\x93\x8A Where to eat?");
}

// Pins the exact JSON of both kinds of hit: fields that do not apply are written as null, not left
// out.
TEST_F(LocalSearch, HitRecords) {
  dm("d1", "quarterly numbers", 100);
  space("s1", "quarterly plan", 100, "Cem");
  const auto hits = search("Quarterly");
  ASSERT_EQ(hits.size(), 2U);  // equal times: the direct hit first
  EXPECT_EQ(json::to_compact(hits[0]),
            "{\"kind\":\"dm_message\",\"msg_id\":\"d1\",\"peer_id\":\"" + bob_.peer_id() +
                "\",\"space_id\":null,\"channel_id\":null,\"title\":\"Bob\",\"subtitle\":\"1-1 E2EE\","
                "\"snippet\":\"quarterly numbers\",\"sent_at_ms\":100}");
  EXPECT_EQ(json::to_compact(hits[1]),
            "{\"kind\":\"space_message\",\"msg_id\":\"s1\",\"peer_id\":null,\"space_id\":\"spc_00000000000000aa\","
            "\"channel_id\":\"ch_0000000000aa\",\"title\":\"Team \xC2\xB7 #general\",\"subtitle\":\"Cem\","
            "\"snippet\":\"quarterly plan\",\"sent_at_ms\":100}");
}

// A peer with no contact is titled by its id, and the snippet is cut by characters, not bytes.
TEST_F(LocalSearch, StrangerTitleAndSnippetLength) {
  std::string long_text;
  for (int i = 0; i < 200; ++i) {
    long_text += i % 2 == 0 ? "\xC3\xA9" : "a";  // é and a, alternating
  }
  insert_message(vault_, MessageRow{.id = "x", .peer_id = "quor_ffffffffffffffffffffffff", .text = long_text});
  const auto hits = search("a\xC3\xA9");
  ASSERT_EQ(hits.size(), 1U);
  EXPECT_EQ(hits[0].title, "quor_ffffffffffffffffffffffff");
  // Each pair of é and a takes three bytes, so 120 characters are 60 pairs, or 180 bytes. A cut by
  // bytes would end elsewhere.
  EXPECT_EQ(hits[0].snippet, long_text.substr(0, 60 * 3));  // 120 characters, 60 of them two bytes long
}

// Every message here holds the word searched for, so each one missing from the result was left out
// for its own reason.
TEST_F(LocalSearch, SkipsDeletedExpiredUnreadableAndHomelessMessages) {
  dm("ok", "needle", 10);
  insert_message(vault_, MessageRow{.id = "deleted", .peer_id = bob_.peer_id(), .text = "needle",
                                    .is_deleted = true});
  insert_message(vault_, MessageRow{.id = "expired", .peer_id = bob_.peer_id(), .text = "needle",
                                    .expires_at_ms = kStartMs});
  dm("garbled", "needle", 20);
  // One zero byte cannot be opened as a sealed body. The search must skip the row and still
  // succeed.
  ASSERT_TRUE(sql::execute(vault_.connection(), "UPDATE messages SET body_ciphertext = x'00' WHERE id = 'garbled'"));
  // The space exists but the channel id has no row, so the join leaves this message out.
  testing::insert_workspace_message(vault_, WorkspaceMessageRow{.id = "homeless", .space_id = std::string(kSpace),
                                                                .channel_id = "ch_0000000000zz", .text = "needle"});
  EXPECT_EQ(ids("needle"), Ids{"ok"});
  // The search removed the expired row from the table; it did not merely hide it.
  EXPECT_EQ(count_rows(vault_, "SELECT COUNT(*) FROM messages WHERE id = 'expired'"), 0);
}

TEST_F(LocalSearch, PerSourceWindowLimitAndOrder) {
  // One message more than the window holds: d0 at 1000 up to d600 at 1600, so only d0 falls
  // outside.
  for (int i = 0; i < 601; ++i) {
    dm("d" + std::to_string(i), "match", 1000 + i);
  }
  // Times 1300 to 1302 fall inside the direct range, so s0 shares its time with d300 and tests the
  // tie.
  for (int i = 0; i < 3; ++i) {
    space("s" + std::to_string(i), "match", 1300 + i);
  }
  const auto all = search("match", 10'000);
  ASSERT_EQ(all.size(), 603U);  // the oldest direct message is outside the newest 600
  EXPECT_EQ(std::ranges::count(all, std::string("d0"), &VaultSearchHit::msg_id), 0);
  EXPECT_TRUE(std::ranges::is_sorted(all, std::ranges::greater{}, &VaultSearchHit::sent_at_ms));
  // Equal times: the direct hit comes before the workspace hit.
  const auto at_1300 = std::ranges::find(all, 1300, &VaultSearchHit::sent_at_ms);
  ASSERT_NE(at_1300, all.end());
  EXPECT_EQ(at_1300->msg_id, "d300");
  EXPECT_EQ((at_1300 + 1)->msg_id, "s0");

  const auto newest = ids("match", 40);
  // Forty hits from 1600 down to 1561 are all direct; the workspace messages at about 1300 are too
  // old to make the cut.
  ASSERT_EQ(newest.size(), 40U);
  EXPECT_EQ(newest.front(), "d600");
  EXPECT_EQ(newest.back(), "d561");
}

// The vault is locked before the first search, which shows that neither the purge nor the blank
// answer needs the key.
TEST_F(LocalSearch, BlankQueryNeedsNothingButPurges) {
  insert_message(vault_, MessageRow{.id = "expired", .peer_id = bob_.peer_id(), .expires_at_ms = kStartMs});
  vault_.lock();
  // The query ends in an ideographic space (U+3000), so trimming has to know Unicode white space,
  // not only ASCII.
  auto blank = search_local_vault(vault_, " \t\xE3\x80\x80", 40);
  ASSERT_TRUE(blank) << blank.error();
  EXPECT_TRUE(blank->empty());
  EXPECT_EQ(count_rows(vault_, "SELECT COUNT(*) FROM messages"), 0);

  // A query with any text left needs the key to open bodies, so the lock now shows as an error.
  auto locked = search_local_vault(vault_, "x", 40);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().to_string(), "vault is locked; unlock with your passphrase first");
}

TEST_F(LocalSearch, AnUnreadableColumnFailsTheWholeSearch) {
  dm("ok", "needle", 10);
  // SQLite stores text that is no number unchanged in an integer column, so the update succeeds
  // and only reading the value as an integer fails. The body itself would still open and match.
  ASSERT_TRUE(sql::execute(vault_.connection(), "UPDATE messages SET sent_at_ms = 'soon' WHERE id = 'ok'"));
  auto hits = search_local_vault(vault_, "needle", 40);
  ASSERT_FALSE(hits);
  EXPECT_TRUE(hits.error().is<StoreError::Sql>()) << hits.error();
}

// A vault file from before the search and expiry indexes gains them on open,
// and search and the expiry purge give exactly what they gave without them.
TEST_F(LocalSearch, AnOlderVaultGainsItsIndexesAndFindsAndPurgesTheSame) {
  // Multiples of 7 expire at the later clock time, and the remaining multiples of 11 before the
  // first search. A multiple of both, such as 77, takes the first branch and lives until the later
  // purge. Every third text does not match.
  for (int i = 0; i < 650; ++i) {
    std::optional<std::int64_t> expiry;
    if (i % 7 == 0) {
      expiry = kStartMs + 1000;
    } else if (i % 11 == 0) {
      expiry = kStartMs - 1;
    }
    insert_message(vault_, MessageRow{.id = "d" + std::to_string(i), .peer_id = bob_.peer_id(),
                                      .text = i % 3 == 0 ? "other" : "match", .sent_at_ms = 1000 + i,
                                      .expires_at_ms = expiry});
  }
  for (int i = 0; i < 5; ++i) {
    space("s" + std::to_string(i), "match", 1200 + i);
  }
  const char* const kIndexes[] = {"idx_messages_time", "idx_messages_expiry", "idx_space_messages_time",
                                  "idx_space_messages_expiry"};
  for (const char* index : kIndexes) {
    ASSERT_TRUE(vault_.connection().exec(std::string("DROP INDEX ") + index));
  }
  // Moves everything from the write-ahead log into vault.db. Only that file is copied next, so
  // writes still in the log would be missing from the copy.
  ASSERT_TRUE(vault_.connection().exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  // The copy is made before either run, because each run purges rows and both must start from the
  // same data.
  std::filesystem::copy_file(dir_ / "vault.db", dir_ / "older.db");

  // Search (which purges first), a later purge, and search again.
  struct Outcome {
    std::vector<std::string> first_hits;
    std::uint64_t purged_later = 0;
    std::vector<std::string> later_hits;
    bool operator==(const Outcome&) const = default;
  };
  const auto run = [&](ChatVault& vault) {
    const auto hits = [&] {
      std::vector<std::string> out;
      const auto found = search_local_vault(vault, "match", 10'000);
      EXPECT_TRUE(found) << found.error();
      for (const VaultSearchHit& hit : found.value_or(std::vector<VaultSearchHit>{})) {
        out.push_back(json::to_compact(hit));
      }
      return out;
    };
    clock_.set_ms(kStartMs);
    Outcome outcome;
    outcome.first_hits = hits();
    // Exactly the expiry time of the multiples of 7, which shows that a message is already expired
    // at that millisecond.
    clock_.set_ms(kStartMs + 1000);
    outcome.purged_later = purge_expired_messages(vault).value();
    outcome.later_hits = hits();
    return outcome;
  };
  const Outcome without_indexes = run(vault_);
  EXPECT_EQ(without_indexes.purged_later, 93U);  // every seventh of 650
  // Of 650 direct messages, 313 are multiples of 3, 7 or 11, which leaves 337 that match and live;
  // the 5 workspace messages make 342. The first purge already leaves 599 direct rows, so the
  // window of 600 hides none.
  EXPECT_EQ(without_indexes.later_hits.size(), 342U);

  // Opening the copy has to bring the dropped indexes back; the loop below looks each one up by
  // name in the schema table.
  ChatVault older = testing::open_vault(dir_ / "older.db", options_with(clock_));
  ASSERT_TRUE(older.unlock(std::nullopt));
  for (const char* index : kIndexes) {
    EXPECT_EQ(count_rows(older, std::string("SELECT COUNT(*) FROM sqlite_master WHERE name = '") + index + "'"), 1)
        << index;
  }
  // Compares whole hits as JSON, in order, along with the purge count, so a change in content,
  // order or number would show.
  EXPECT_EQ(run(older), without_indexes);
}

}  // namespace
}  // namespace quorvane::store
