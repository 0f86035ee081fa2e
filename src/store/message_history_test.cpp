/*
 * Checks reading a direct conversation back as a page and clearing it. Rows are stored through the
 * test helpers and read with `list_messages`, so purge, lock check, window query and row reading
 * run together as they do for the page. The listing tests fix which messages a limit keeps, their
 * order, and that a failing row fails the list. One long page mixes replies, reactions, stars and
 * an attachment to show that parts fetched for many rows together end up on the right ones. The
 * last test clears one conversation and counts what is left in the tables of the other.
 */
#include "store/message_history.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "store/attachments.hpp"
#include "store/contacts.hpp"
#include "store/message_rows.hpp"
#include "store/test_messages.hpp"

namespace quorvane::store {
namespace {

using testing::count_rows;
using testing::insert_message;
using testing::MessageRow;
using testing::TestPeer;

class MessageHistory : public testing::UnlockedVaultTest {
 protected:
  void SetUp() override {
    UnlockedVaultTest::SetUp();
    // Bob has to be a stored contact for the clearing test, which checks that his unread count is
    // reset. Carol has messages there but no contact row.
    ASSERT_TRUE(upsert_contact_from_bundle(vault_, bob_.bundle("Bob"), std::nullopt));
  }

  // Gives the ids in the order listed. It returns a value, so it can't use the fatal assertions; a
  // failed read is recorded as a failure and then gives an empty list.
  std::vector<std::string> listed_ids(std::uint32_t limit = kConversationPageLimit) {
    auto messages = list_messages(vault_, bob_.peer_id(), limit);
    EXPECT_TRUE(messages) << messages.error();
    std::vector<std::string> ids;
    for (const StoredMessage& message : messages.value_or(std::vector<StoredMessage>{})) {
      ids.push_back(message.id);
    }
    return ids;
  }

  TestPeer bob_;
};

// In a long conversation the page must get the latest messages: the oldest
// ones are the ones to leave out.
TEST_F(MessageHistory, ListsTheNewestMessagesInAscendingOrder) {
  // Stored out of time order, so neither insertion order nor ids give the answer.
  for (int i = 500; i >= 0; --i) {
    // The loop stores 501 messages, `m500` first, at times 1000 to 1500. A limit of 500 must drop
    // exactly one, and it has to be the oldest, `m0`.
    insert_message(vault_, MessageRow{.id = "m" + std::to_string(i), .peer_id = bob_.peer_id(),
                                      .text = "t" + std::to_string(i), .sent_at_ms = 1000 + i});
  }
  // The latest time of all belongs to another conversation: without the peer filter this row would
  // take the last place.
  insert_message(vault_, MessageRow{.id = "other", .peer_id = "quor_ffffffffffffffffffffffff", .sent_at_ms = 5000});

  const auto ids = listed_ids();
  ASSERT_EQ(ids.size(), 500U);
  EXPECT_EQ(ids.front(), "m1");
  EXPECT_EQ(ids.back(), "m500");  // the newest is always shown
  EXPECT_EQ(listed_ids(3), (std::vector<std::string>{"m498", "m499", "m500"}));

  auto messages = list_messages(vault_, bob_.peer_id(), 1);
  ASSERT_TRUE(messages) << messages.error();
  ASSERT_EQ(messages->size(), 1U);
  EXPECT_EQ((*messages)[0].text, "t500");
}

TEST_F(MessageHistory, EqualTimesKeepTheOrderTheyWereStoredIn) {
  // The ids are out of alphabetical order on purpose: sorting ties by id would give a, b, c
  // instead of c, a, b.
  for (const char* id : {"c", "a", "b"}) {
    insert_message(vault_, MessageRow{.id = id, .peer_id = bob_.peer_id(), .sent_at_ms = 7});
  }
  // Stored last but sent first, so the send time has to win over the order of storing.
  insert_message(vault_, MessageRow{.id = "first", .peer_id = bob_.peer_id(), .sent_at_ms = 1});
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"first", "c", "a", "b"}));
  // The limit cuts through the tie: of c, a, b at time 7 the two stored last are kept, still in
  // storing order.
  EXPECT_EQ(listed_ids(2), (std::vector<std::string>{"a", "b"}));
}

TEST_F(MessageHistory, PurgesFirstThenNeedsTheKey) {
  // The clock stands at `kStartMs`, so the first row expires exactly now and the second a
  // millisecond later.
  insert_message(vault_, MessageRow{.id = "gone", .peer_id = bob_.peer_id(), .expires_at_ms = kStartMs});
  insert_message(vault_, MessageRow{.id = "kept", .peer_id = bob_.peer_id(), .expires_at_ms = kStartMs + 1});
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"kept"});

  // Now the second row is due as well. The read on the locked vault fails, yet the table ends up
  // empty, which shows that the purge runs before the lock check.
  clock_.advance_ms(1);
  vault_.lock();
  auto locked = list_messages(vault_, bob_.peer_id(), kConversationPageLimit);
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().is<StoreError::VaultLocked>());
  EXPECT_EQ(count_rows(vault_, "SELECT COUNT(*) FROM messages"), 0);
}

TEST_F(MessageHistory, OneUnreadableRowFailsTheWholeList) {
  insert_message(vault_, MessageRow{.id = "ok", .peer_id = bob_.peer_id()});
  // The row takes over the body sealed for `ok`. Its associated data names the message id, so
  // opening it as `foreign` fails, and the error replaces the whole list, the readable row
  // included.
  insert_message(vault_, MessageRow{.id = "foreign", .peer_id = bob_.peer_id(), .sent_at_ms = 2000});
  // Sealed under another row's associated data: it no longer opens here.
  ASSERT_TRUE(sql::execute(vault_.connection(),
                           "UPDATE messages SET body_ciphertext = (SELECT body_ciphertext FROM messages WHERE id = "
                           "'ok') WHERE id = 'foreign'"));
  auto messages = list_messages(vault_, bob_.peer_id(), kConversationPageLimit);
  ASSERT_FALSE(messages);
  EXPECT_TRUE(messages.error().is<StoreError::Crypto>()) << messages.error();
}

// The parts of a page are looked up for many rows at once; each row must
// still get exactly its own.
TEST_F(MessageHistory, EveryRowOfALongPageGetsItsOwnParts) {
  const std::string bob = bob_.peer_id();
  // The local user's own id, needed to tell a reaction of one's own from the others'.
  const std::string me = vault_.require_unlocked().value()->peer_id;
  for (int i = 0; i < 200; ++i) {
    insert_message(vault_, MessageRow{.id = "m" + std::to_string(i), .peer_id = bob, .text = "t" + std::to_string(i),
                                      .sent_at_ms = 1000 + i});
  }
  ASSERT_TRUE(save_raw_encrypted_attachment(vault_, "att_pic", "p.png", "image/png", std::vector<std::uint8_t>{9}));
  insert_message(vault_, MessageRow{.id = "with_pic", .peer_id = bob, .sent_at_ms = 1500, .attachment_id = "att_pic"});
  // Names the same file as `with_pic` but is deleted. The file's details are loaded for the other
  // row, and this one must still show no attachment.
  insert_message(vault_, MessageRow{.id = "gone", .peer_id = bob, .sent_at_ms = 1501, .attachment_id = "att_pic",
                                    .is_deleted = true});
  // Two replies to one message, one to a deleted one, one to another conversation's.
  insert_message(vault_, MessageRow{.id = "carol_msg", .peer_id = "quor_cccccccccccccccccccccccc", .sent_at_ms = 1});
  // `r1` and `r2` share a target, so one loaded message has to serve both quotations.
  for (const auto& [id, target] : std::vector<std::pair<std::string, std::string>>{
           {"r1", "m150"}, {"r2", "m150"}, {"r3", "gone"}, {"r4", "carol_msg"}}) {
    insert_message(vault_, MessageRow{.id = id, .peer_id = bob, .sent_at_ms = 1600, .reply_to_msg_id = target});
  }
  // Three peers on one emoji at the same time: the order they came in holds.
  for (const std::string peer : {"quor_zz", "quor_aa", "quor_mm"}) {
    testing::insert_reaction(vault_, "dm", "m150", peer, "👍", 5);
  }
  testing::insert_reaction(vault_, "dm", "m150", me, "🎉", 4);
  testing::insert_reaction(vault_, "dm", "gone", bob, "👍", 1);
  // The same message id under the workspace scope: it must not turn up on the direct message `m3`.
  testing::insert_reaction(vault_, "space", "m3", bob, "👍", 1);
  for (const char* id : {"m150", "m3", "gone"}) {
    testing::insert_star(vault_, "dm", id);
  }

  auto listed = list_messages(vault_, bob, kConversationPageLimit);
  ASSERT_TRUE(listed) << listed.error();
  std::map<std::string, StoredMessage> by_id;
  for (StoredMessage& message : *listed) {
    by_id[message.id] = std::move(message);
  }
  for (const auto& [id, message] : by_id) {
    SCOPED_TRACE(id);
    // `gone` was given a star too, but a deleted message does not read as starred.
    const bool starred = id == "m150" || id == "m3";
    EXPECT_EQ(message.is_starred, starred);
    if (id != "m150" && id != "gone") {
      EXPECT_TRUE(message.reactions.empty());
    }
    if (id != "with_pic") {
      EXPECT_FALSE(message.attachment);
    }
    if (!id.starts_with("r")) {
      EXPECT_FALSE(message.reply_preview);
    }
  }
  // Emoji are ordered by their UTF-8 bytes: 🎉 is F0 9F 8E 89 and 👍 is F0 9F 91 8D, so the third
  // byte decides. Within one emoji the peers keep the order they were stored in, as their times
  // are equal.
  EXPECT_EQ(by_id["m150"].reactions,
            (std::vector<ReactionSummary>{{"🎉", 1, {me}, true}, {"👍", 3, {"quor_zz", "quor_aa", "quor_mm"}, false}}));
  EXPECT_EQ(by_id["gone"].reactions, (std::vector<ReactionSummary>{{"👍", 1, {bob}, false}}));
  ASSERT_TRUE(by_id["with_pic"].attachment);
  EXPECT_EQ(by_id["with_pic"].attachment->attachment_id, "att_pic");
  EXPECT_EQ(by_id["with_pic"].attachment->preview_data_url, std::nullopt);
  EXPECT_EQ(by_id["r1"].reply_preview, "t150");
  EXPECT_EQ(by_id["r2"].reply_preview, "t150");
  EXPECT_EQ(by_id["r3"].reply_preview, std::string(kDeletedReplyPreview));
  // The target exists but lies in Carol's conversation, so nothing of it is quoted here.
  EXPECT_FALSE(by_id["r4"].reply_preview);
}

TEST_F(MessageHistory, ClearRemovesTheConversationOnly) {
  const std::string bob = bob_.peer_id();
  const std::string carol = "quor_cccccccccccccccccccccccc";
  for (const char* id : {"att_bob", "att_shared", "att_carol"}) {
    ASSERT_TRUE(save_raw_encrypted_attachment(vault_, id, "f", "x/y", std::vector<std::uint8_t>{1}));
  }
  insert_message(vault_, MessageRow{.id = "b1", .peer_id = bob, .attachment_id = "att_bob"});
  insert_message(vault_, MessageRow{.id = "b2", .peer_id = bob, .attachment_id = "att_shared"});
  insert_message(vault_, MessageRow{.id = "b3", .peer_id = bob, .is_deleted = true});
  insert_message(vault_, MessageRow{.id = "c1", .peer_id = carol, .attachment_id = "att_carol"});
  // A workspace message names this file as well, so it has to survive the clearing although Bob's
  // `b2` goes.
  testing::insert_space_message(vault_, "s1", "att_shared", std::nullopt);
  // The authors are crossed: Carol reacts to Bob's message and Bob to Carol's. Only the reaction
  // on `c1` may remain, so removal follows the message and not the person who reacted.
  testing::insert_reaction(vault_, "dm", "b1", carol, "x", 1);
  testing::insert_reaction(vault_, "dm", "c1", bob, "x", 1);
  testing::insert_star(vault_, "dm", "b2");
  testing::insert_star(vault_, "dm", "c1");
  ASSERT_TRUE(sql::execute(vault_.connection(), "UPDATE contacts SET unread_count = 5"));
  ASSERT_TRUE(sql::execute(vault_.connection(),
                           "INSERT INTO sessions (peer_id, session_ciphertext, updated_at_ms) VALUES (?1, x'00', 0)",
                           bob));

  vault_.lock();  // clearing needs no key
  auto cleared = clear_dm_history(vault_, bob);
  ASSERT_TRUE(cleared) << cleared.error();
  // The deletion marker `b3` is a row like the others and counts.
  EXPECT_EQ(*cleared, 3U);

  EXPECT_EQ(count_rows(vault_, "SELECT COUNT(*) FROM messages"), 1);
  EXPECT_EQ(count_rows(vault_, "SELECT COUNT(*) FROM contacts WHERE unread_count = 0"), 1);
  EXPECT_EQ(count_rows(vault_, "SELECT COUNT(*) FROM sessions"), 1);
  EXPECT_EQ(count_rows(vault_, "SELECT COUNT(*) FROM attachments WHERE attachment_id = 'att_bob'"), 0);
  EXPECT_EQ(count_rows(vault_, "SELECT COUNT(*) FROM attachments"), 2);  // shared and Carol's stay
  EXPECT_EQ(count_rows(vault_, "SELECT COUNT(*) FROM message_reactions"), 1);
  EXPECT_EQ(count_rows(vault_, "SELECT COUNT(*) FROM starred_messages"), 1);

  // Clearing an empty conversation is no error; it reports zero.
  auto again = clear_dm_history(vault_, bob);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, 0U);
}

}  // namespace
}  // namespace quorvane::store
