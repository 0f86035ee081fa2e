/*
 * Checks when expired messages are deleted, what is deleted along with them, and how a file reads
 * between its messages' expiry and the purge. The expiry arithmetic is tested from a table of
 * cases; the rest runs on a vault whose clock is moved by hand, so a row can sit exactly on the
 * boundary or one millisecond to either side. Rows go in through the test helpers and are counted
 * with plain SQL afterwards, because a reader such as `list_messages` purges first and would hide
 * what the call under test did. Counting this way also works once the vault is locked.
 */
#include "store/message_expiry.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "store/attachments.hpp"
#include "store/test_messages.hpp"

namespace quorvane::store {
namespace {

using testing::count_rows;
using testing::insert_message;
using testing::insert_reaction;
using testing::insert_space_message;
using testing::insert_star;
using testing::MessageRow;

constexpr std::string_view kPeer = "quor_0123456789abcdef01234567";
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(ExpiryAfterTimer, SaturatesInsteadOfOverflowing) {
  struct Case {
    std::int64_t sent_at_ms;
    std::int64_t ttl_secs;
    std::optional<std::int64_t> expiry;
  };
  // `kMax` is 9223372036854775807, so `kMax / 1000` seconds make 9223372036854775000 ms: 807 below
  // the limit, and adding a send time of 1000 passes it. One second more and the product alone is
  // already too large. The last row shows that a negative send time is plain arithmetic: -1000000
  // + 1000 = -999000.
  const Case cases[] = {
      {1000, 0, std::nullopt},
      {1000, -5, std::nullopt},
      {1000, 3600, 3'601'000},
      {1000, 1, 2000},
      {1000, kMax / 1000, kMax},                 // the product fits, the sum does not
      {0, kMax / 1000 + 1, kMax},                // the product does not fit
      {kMax - 5, 1, kMax},
      {-1'000'000, 1, -999'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} + {} s", c.sent_at_ms, c.ttl_secs));
    EXPECT_EQ(expiry_after_timer(c.sent_at_ms, c.ttl_secs), c.expiry);
  }
}

class Expiry : public testing::UnlockedVaultTest {
 protected:
  void add_message(std::string id, std::optional<std::int64_t> expires_at_ms,
                   std::optional<std::string> attachment_id = std::nullopt) {
    MessageRow row{.id = std::move(id), .peer_id = std::string(kPeer)};
    row.expires_at_ms = expires_at_ms;
    row.attachment_id = std::move(attachment_id);
    insert_message(vault_, row);
  }
  // A fatal assertion leaves only this helper, not the test that called it, so a failed save also
  // shows up in the later checks.
  void add_attachment(std::string_view id) {
    ASSERT_TRUE(save_raw_encrypted_attachment(vault_, id, "f", "text/plain", std::vector<std::uint8_t>{1}));
  }
  // True for exactly one matching row, so a value that two rows share would read as absent. The
  // arguments are pasted into the SQL text, which suits only constants without quotes.
  bool exists(std::string_view table, std::string_view column, std::string_view value) {
    return count_rows(vault_, fmt::format("SELECT COUNT(*) FROM {} WHERE {} = '{}'", table, column, value)) == 1;
  }
};

TEST_F(Expiry, PurgeAtTheBoundary) {
  const std::int64_t now = clock_.now_ms();
  // The three expiries around `now` pin the comparison: a row expiring at the current millisecond
  // goes, one expiring a millisecond later stays. With the workspace row at `now` that makes three
  // deletions.
  add_message("past", now - 1);
  add_message("now", now);
  add_message("future", now + 1);
  add_message("never", std::nullopt);
  insert_space_message(vault_, "s_now", std::nullopt, now);
  insert_space_message(vault_, "s_future", std::nullopt, now + 1);

  auto purged = purge_expired_messages(vault_);
  ASSERT_TRUE(purged) << purged.error();
  EXPECT_EQ(*purged, 3u);
  for (const std::string_view id : {"future", "never"}) {
    EXPECT_TRUE(exists("messages", "id", id)) << id;
  }
  for (const std::string_view id : {"past", "now"}) {
    EXPECT_FALSE(exists("messages", "id", id)) << id;
  }
  EXPECT_FALSE(exists("space_messages", "id", "s_now"));
  EXPECT_TRUE(exists("space_messages", "id", "s_future"));

  // One millisecond later both `future` rows have an expiry equal to the clock and go, while the
  // message without an expiry stays out of the count.
  clock_.advance_ms(1);
  purged = purge_expired_messages(vault_);
  ASSERT_TRUE(purged);
  EXPECT_EQ(*purged, 2u);
}

TEST_F(Expiry, PurgeWorksOnALockedVault) {
  add_message("m", clock_.now_ms());
  // The expiry is a column of its own outside the sealed body, so finding expired rows takes no
  // key.
  vault_.lock();
  auto purged = purge_expired_messages(vault_);
  ASSERT_TRUE(purged) << purged.error();
  EXPECT_EQ(*purged, 1u);
}

TEST_F(Expiry, PurgeTakesUnreferencedAttachmentsAndReactionsButNotStars) {
  const std::int64_t now = clock_.now_ms();
  add_attachment("att_only_here");
  // One file is shared with a direct message and one with a workspace message, so a reference
  // check that looked at a single table would delete a file still in use.
  add_attachment("att_shared_dm");
  add_attachment("att_shared_space");
  add_message("gone1", now, "att_only_here");
  add_message("gone2", now, "att_shared_dm");
  add_message("stays", std::nullopt, "att_shared_dm");
  add_message("gone3", now, "att_shared_space");
  insert_space_message(vault_, "s1", "att_shared_space", std::nullopt);
  insert_reaction(vault_, "dm", "gone1", kPeer, "👍", 1);
  insert_reaction(vault_, "dm", "stays", kPeer, "👍", 1);
  // The star outlives its message here: a purge leaves stars alone, and the full clean-up tested
  // below is what removes them.
  insert_star(vault_, "dm", "gone1");

  auto purged = purge_expired_messages(vault_);
  ASSERT_TRUE(purged);
  EXPECT_EQ(*purged, 3u);
  EXPECT_FALSE(exists("attachments", "attachment_id", "att_only_here"));
  EXPECT_TRUE(exists("attachments", "attachment_id", "att_shared_dm"));
  EXPECT_TRUE(exists("attachments", "attachment_id", "att_shared_space"));
  EXPECT_FALSE(exists("message_reactions", "message_id", "gone1"));
  EXPECT_TRUE(exists("message_reactions", "message_id", "stays"));
  EXPECT_TRUE(exists("starred_messages", "message_id", "gone1"));
}

TEST_F(Expiry, PurgeWithNothingExpiredTouchesNothing) {
  // An orphaned attachment stays: only a purge that deleted something cleans up.
  add_attachment("att_orphan");
  // An expiry that lies ahead must not count as a deletion, or the clean-up would run and take the
  // orphan.
  add_message("future", clock_.now_ms() + 1000);
  auto purged = purge_expired_messages(vault_);
  ASSERT_TRUE(purged);
  EXPECT_EQ(*purged, 0u);
  EXPECT_TRUE(exists("attachments", "attachment_id", "att_orphan"));
}

// Before any purge, a file reads as gone once every message naming it has expired.
TEST_F(Expiry, AnAttachmentHasExpiredOnceEveryMessageNamingItHas) {
  const std::int64_t now = clock_.now_ms();
  add_message("dm_now", now, "att_dm_now");
  insert_space_message(vault_, "s_now", "att_space_now", now);
  add_message("dm_future", now + 1, "att_dm_future");
  // The shared files have one expired message and one that still holds: a message without an
  // expiry in the first pair, a workspace message with a minute left in the second. Either is
  // enough to keep the file.
  add_message("dm_shared_gone", now - 1, "att_shared");
  add_message("dm_shared_stays", std::nullopt, "att_shared");
  add_message("dm_space_shared", now, "att_space_shared");
  insert_space_message(vault_, "s_shared", "att_space_shared", now + 60'000);
  add_message("dm_plain", std::nullopt, "att_plain");
  // A file that no message names is not expired: the answer needs at least one expired message
  // naming it, not merely the lack of a live one.
  const std::pair<std::string_view, bool> cases[] = {
      {"att_dm_now", true},      {"att_space_now", true}, {"att_dm_future", false}, {"att_shared", false},
      {"att_space_shared", false}, {"att_plain", false},  {"att_named_by_none", false},
  };
  for (const auto& [id, expired] : cases) {
    auto answer = attachment_has_expired(vault_, id);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, expired) << id;
  }
  clock_.advance_ms(1);
  // The expiry of `now + 1` has just been reached, and reaching it is enough. A failed look-up
  // would not equal `true`, so it fails the check as well.
  EXPECT_EQ(attachment_has_expired(vault_, "att_dm_future"), true);
}

TEST_F(Expiry, HasExpiringMessages) {
  EXPECT_FALSE(has_expiring_messages(vault_));
  add_message("never", std::nullopt);
  EXPECT_FALSE(has_expiring_messages(vault_));
  insert_space_message(vault_, "s1", std::nullopt, clock_.now_ms() + 60'000);
  EXPECT_TRUE(has_expiring_messages(vault_));
  // With the workspace row removed, the next true can come only from the direct message, so both
  // tables are shown to be looked at.
  ASSERT_TRUE(sql::execute(vault_.connection(), "DELETE FROM space_messages"));
  add_message("later", clock_.now_ms() + 60'000);
  EXPECT_TRUE(has_expiring_messages(vault_));
  // Nothing has expired yet, so the purge deletes nothing and the answer stays true: it tells of
  // an expiry being carried, not of one that has passed.
  auto purged = purge_expired_messages(vault_);
  ASSERT_TRUE(purged);
  EXPECT_EQ(*purged, 0u);
  vault_.lock();
  EXPECT_TRUE(has_expiring_messages(vault_));
}

TEST_F(Expiry, CleanupKeepsWhatIsStillReferenced) {
  add_attachment("att_dm");
  add_attachment("att_space");
  add_attachment("att_orphan");
  add_message("m1", std::nullopt, "att_dm");
  insert_space_message(vault_, "s1", "att_space", std::nullopt);
  // A deleted message keeps its row, which sets it apart from `m_gone` and `s_gone`: those ids get
  // a reaction and a star but have no row at all.
  MessageRow deleted{.id = "m_deleted", .peer_id = std::string(kPeer), .text = "", .is_deleted = true};
  insert_message(vault_, deleted);
  for (const std::string_view id : {"m1", "m_deleted", "m_gone"}) {
    insert_reaction(vault_, "dm", id, kPeer, "👍", 1);
    insert_star(vault_, "dm", id);
  }
  for (const std::string_view id : {"s1", "s_gone"}) {
    insert_reaction(vault_, "space", id, kPeer, "👍", 1);
    insert_star(vault_, "space", id);
  }

  vault_.lock();
  cleanup_orphaned_attachments_and_reactions(vault_);
  EXPECT_TRUE(exists("attachments", "attachment_id", "att_dm"));
  EXPECT_TRUE(exists("attachments", "attachment_id", "att_space"));
  EXPECT_FALSE(exists("attachments", "attachment_id", "att_orphan"));
  // Reactions follow the row; stars follow the row that is not deleted.
  EXPECT_EQ(count_rows(vault_, "SELECT COUNT(*) FROM message_reactions WHERE message_id IN ('m1','m_deleted','s1')"),
            3);
  // The total equals the count for the three named ids, so of the five reactions put in, the two
  // without a message row are gone.
  EXPECT_EQ(count_rows(vault_, "SELECT COUNT(*) FROM message_reactions"), 3);
  EXPECT_EQ(count_rows(vault_, "SELECT COUNT(*) FROM starred_messages WHERE message_id IN ('m1','s1')"), 2);
  // Of five stars two remain: besides the two without a row, the one on the deleted message goes
  // too, although its reaction stayed.
  EXPECT_EQ(count_rows(vault_, "SELECT COUNT(*) FROM starred_messages"), 2);
}

}  // namespace
}  // namespace quorvane::store
