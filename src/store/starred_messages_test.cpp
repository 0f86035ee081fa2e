/*
 * Drives starring and unstarring of direct and workspace messages against a fixture vault and
 * checks what the star list then shows. Message rows go in first, because a star is refused when
 * its target is absent or deleted. The helpers turn a store error into a test failure, so a test
 * that expects an error calls the store functions directly. Star times come from the fixture's
 * clock, which therefore has to be set before each star whose place in the list matters.
 */
#include "store/starred_messages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/attachments.hpp"
#include "store/dm_and_channel_testkit.hpp"
#include "store/message_stars.hpp"
#include "store/vault_meta.hpp"

namespace quorvane::store {
namespace {

using testing::count_rows;
using testing::insert_message;
using testing::MessageRow;
using testing::WorkspaceMessageRow;

class Stars : public testing::DmAndChannelTest {
 protected:
  // `EXPECT_TRUE(starred)` asks whether the call succeeded, not whether the message is now
  // starred. A failed call also returns false, but by then it has failed the test, so
  // `EXPECT_FALSE(toggle(...))` cannot hide an error.
  bool toggle(std::string_view scope, std::string_view id) {
    auto starred = toggle_starred_message(vault_, scope, id);
    EXPECT_TRUE(starred) << starred.error();
    return starred.value_or(false);
  }

  std::vector<StarredMessageItem> list(std::uint32_t limit = 200) {
    auto items = list_starred_messages(vault_, limit);
    EXPECT_TRUE(items) << items.error();
    return items.value_or(std::vector<StarredMessageItem>{});
  }

  // Sets an absolute clock time, which becomes the star's `starred_at_ms`. The message must not be
  // starred yet: a second toggle would remove the star and fail the assertion, which leaves only
  // this helper and not the calling test.
  void star_at(std::string_view scope, std::string_view id, std::int64_t at_ms) {
    clock_.set_ms(at_ms);
    ASSERT_TRUE(toggle(scope, id));
  }
};

TEST_F(Stars, ToggleTwiceLeavesNoRow) {
  insert_message(vault_, MessageRow{.id = "m1", .peer_id = bob_.peer_id()});
  EXPECT_TRUE(toggle("dm", "m1"));
  EXPECT_TRUE(is_message_starred(vault_, "dm", "m1"));
  EXPECT_FALSE(toggle("dm", "m1"));
  EXPECT_FALSE(is_message_starred(vault_, "dm", "m1"));
  EXPECT_EQ(count_rows(vault_, "SELECT COUNT(*) FROM starred_messages"), 0);
}

TEST_F(Stars, Refusals) {
  insert_message(vault_, MessageRow{.id = "gone", .peer_id = bob_.peer_id(), .is_deleted = true});
  testing::insert_workspace_message(
      vault_, WorkspaceMessageRow{.id = "s-gone", .space_id = std::string(kSpace), .channel_id = std::string(kChannel),
                                  .is_deleted = true});
  struct Case {
    std::string scope;
    std::string id;
    std::string error;
  };
  const std::string bad_scope = "invalid workspace operation: Star scope must be 'dm' or 'space'";
  const std::string no_target = "invalid workspace operation: Target message not found or deleted";
  // Scopes are matched case-sensitively, and a bad scope wins over a bad target: `DM` with the
  // deleted `gone` reports the scope, while `dm` with the same id reports the target.
  const Case cases[] = {
      {"DM", "gone", bad_scope},       {"Space", "x", bad_scope},        {"", "x", bad_scope},
      {"dm", "gone", no_target},       {"dm", "absent", no_target},      {"space", "s-gone", no_target},
      {"space", "absent", no_target},  {"space", "gone", no_target},  // a direct id is no workspace message
  };
  for (const Case& c : cases) {
    auto starred = toggle_starred_message(vault_, c.scope, c.id);
    ASSERT_FALSE(starred) << c.scope << "/" << c.id;
    EXPECT_EQ(starred.error().to_string(), c.error) << c.scope << "/" << c.id;
  }
  EXPECT_EQ(count_rows(vault_, "SELECT COUNT(*) FROM starred_messages"), 0);

  // Locking comes last because the cases above need an open vault. `gone` would be refused anyway,
  // so `VaultLocked` shows that the lock is reported ahead of the target.
  vault_.lock();
  auto locked = toggle_starred_message(vault_, "dm", "gone");
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().is<StoreError::VaultLocked>());
}

TEST_F(Stars, UnstarringNeedsNoLiveMessage) {
  insert_message(vault_, MessageRow{.id = "m1", .peer_id = bob_.peer_id()});
  ASSERT_TRUE(toggle("dm", "m1"));
  // Deleting by plain SQL leaves the star in place. The next toggle finds it and removes it
  // without the live-message check that adding a star makes.
  ASSERT_TRUE(sql::execute(vault_.connection(), "UPDATE messages SET is_deleted = 1 WHERE id = 'm1'"));
  EXPECT_FALSE(toggle("dm", "m1"));
}

TEST_F(Stars, ListShowsSendersTitlesAndStarOrder) {
  ASSERT_TRUE(ensure_self_notes_contact(vault_));
  ASSERT_TRUE(save_raw_encrypted_attachment(vault_, "att_1", "plan.pdf", "application/pdf",
                                            std::vector<std::uint8_t>{1, 2, 3}));
  insert_message(vault_, MessageRow{.id = "out", .peer_id = bob_.peer_id(), .text = "mine", .sent_at_ms = 10,
                                    .direction = "outgoing", .attachment_id = "att_1"});
  insert_message(vault_, MessageRow{.id = "in", .peer_id = bob_.peer_id(), .text = "his", .sent_at_ms = 20});
  // Has the same default direction as `in`, yet the list must name Ann as the sender because the
  // peer is the local user.
  insert_message(vault_, MessageRow{.id = "note", .peer_id = local_peer_id_, .text = "memo", .sent_at_ms = 30});
  insert_message(vault_, MessageRow{.id = "stranger", .peer_id = "quor_ffffffffffffffffffffffff", .text = "?",
                                    .sent_at_ms = 40});
  testing::insert_workspace_message(
      vault_, WorkspaceMessageRow{.id = "sp", .space_id = std::string(kSpace), .channel_id = std::string(kChannel),
                                  .text = "standup", .sender_name = "Cem", .sent_at_ms = 50,
                                  .thread_root_id = "root"});

  // Star times rise from 100 to 500 and the list runs newest first, so `sp` lands at index 0 and
  // `out` at index 4.
  star_at("dm", "out", 100);
  star_at("dm", "in", 200);
  star_at("dm", "note", 300);
  star_at("dm", "stranger", 400);
  star_at("space", "sp", 500);

  const auto items = list();
  ASSERT_EQ(items.size(), 5U);
  // Compared as a whole, so fields not set here, such as `peer_id` and `attachment_filename`, must
  // keep their defaults in the result.
  StarredMessageItem workspace;
  workspace.scope = "space";
  workspace.msg_id = "sp";
  workspace.space_id = std::string(kSpace);
  workspace.channel_id = std::string(kChannel);
  workspace.thread_root_id = "root";
  workspace.title = "Team \u00B7 #general";
  workspace.subtitle = "Cem";
  workspace.sender_name = "Cem";
  workspace.text = "standup";
  workspace.sent_at_ms = 50;
  workspace.starred_at_ms = 500;
  EXPECT_EQ(items[0], workspace);
  EXPECT_EQ(items[1].title, "quor_ffffffffffffffffffffffff");  // no contact row: the peer id
  EXPECT_EQ(items[1].sender_name, "quor_ffffffffffffffffffffffff");
  EXPECT_EQ(items[2].msg_id, "note");
  EXPECT_EQ(items[2].title, "Note to Self");
  EXPECT_EQ(items[2].sender_name, "Ann");  // the own conversation: every message is the user's
  StarredMessageItem incoming;
  incoming.scope = "dm";
  incoming.msg_id = "in";
  incoming.peer_id = bob_.peer_id();
  incoming.title = "Bob";
  incoming.subtitle = "DM";
  incoming.sender_name = "Bob";
  incoming.text = "his";
  incoming.sent_at_ms = 20;
  incoming.starred_at_ms = 200;
  EXPECT_EQ(items[3], incoming);
  EXPECT_EQ(items[4].msg_id, "out");
  EXPECT_EQ(items[4].sender_name, "Ann");
  EXPECT_EQ(items[4].attachment_filename, "plan.pdf");

  // Pins the key order and the rule that absent optional fields are written as null, not left out.
  EXPECT_EQ(json::to_compact(items[3]),
            "{\"scope\":\"dm\",\"msg_id\":\"in\",\"peer_id\":\"" + bob_.peer_id() +
                "\",\"space_id\":null,\"channel_id\":null,\"thread_root_id\":null,\"title\":\"Bob\","
                "\"subtitle\":\"DM\",\"sender_name\":\"Bob\",\"text\":\"his\",\"attachment_filename\":null,"
                "\"sent_at_ms\":20,\"starred_at_ms\":200}");

  // The limit keeps the newest stars: of the five, those set at 500 and 400 remain.
  const auto newest_two = list(2);
  ASSERT_EQ(newest_two.size(), 2U);
  EXPECT_EQ(newest_two[1].msg_id, "stranger");
}

TEST_F(Stars, OwnMessagesShowMeWithoutADisplayName) {
  insert_message(vault_, MessageRow{.id = "out", .peer_id = bob_.peer_id(), .direction = "outgoing"});
  ASSERT_TRUE(toggle("dm", "out"));
  // The name goes away after the star is set and the list still changes, so it is looked up on
  // listing and not stored with the star.
  ASSERT_TRUE(sql::execute(vault_.connection(), "DELETE FROM meta WHERE key = ?1", meta::kDisplayName));
  const auto items = list();
  ASSERT_EQ(items.size(), 1U);
  EXPECT_EQ(items[0].sender_name, "Me");
}

TEST_F(Stars, ListSkipsDanglingAndUnreadableStarsAndKeepsTheirRows) {
  insert_message(vault_, MessageRow{.id = "ok", .peer_id = bob_.peer_id(), .text = "fine"});
  insert_message(vault_, MessageRow{.id = "deleted", .peer_id = bob_.peer_id()});
  insert_message(vault_, MessageRow{.id = "garbled", .peer_id = bob_.peer_id()});
  insert_message(vault_, MessageRow{.id = "expired", .peer_id = bob_.peer_id(), .expires_at_ms = kStartMs + 5});
  for (const char* id : {"ok", "deleted", "garbled", "expired"}) {
    ASSERT_TRUE(toggle("dm", id));
  }
  // Written straight into the table, because `toggle_starred_message` refuses an absent target and
  // an unknown scope.
  testing::insert_star(vault_, "space", "no-such-workspace-message");
  testing::insert_star(vault_, "other", "ok");
  ASSERT_TRUE(sql::execute(vault_.connection(), "UPDATE messages SET is_deleted = 1 WHERE id = 'deleted'"));
  ASSERT_TRUE(sql::execute(vault_.connection(), "UPDATE messages SET body_ciphertext = x'00' WHERE id = 'garbled'"));
  // Moves the clock past the expiry at `kStartMs + 5`; this has to wait until `expired` has its
  // star.
  clock_.advance_ms(10);

  const auto items = list();
  ASSERT_EQ(items.size(), 1U);
  EXPECT_EQ(items[0].msg_id, "ok");
  EXPECT_EQ(count_rows(vault_, "SELECT COUNT(*) FROM messages WHERE id = 'expired'"), 0);  // purged first
  // Four toggled plus two inserted: leaving a star out of the list does not delete its row.
  EXPECT_EQ(count_rows(vault_, "SELECT COUNT(*) FROM starred_messages"), 6);
}

TEST_F(Stars, ListNeedsTheKey) {
  vault_.lock();
  auto items = list_starred_messages(vault_, 200);
  ASSERT_FALSE(items);
  EXPECT_EQ(items.error().to_string(), "vault is locked; unlock with your passphrase first");
}

}  // namespace
}  // namespace quorvane::store
