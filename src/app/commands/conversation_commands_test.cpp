// Changes to a direct conversation, its read state, clearing, listing and
// typing, through the dispatcher.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "app/commands/conversation_testkit.hpp"
#include "common/hex.hpp"
#include "crypto/kdf.hpp"
#include "store/attachments.hpp"
#include "store/message_history.hpp"
#include "store/sql_steps.hpp"

namespace quorvane::app {
namespace {

using testing::Json;

// Calls commands by name with JSON arguments and checks the answer's text, then reads the effect
// back through the listing, the contact record, the page events, the audit or the log. Messages
// come in by two ways: send takes the full sending command and waits until its delivery attempt is
// audited, while store_message writes a row into the vault with a chosen id, direction and time.
// The fixture's clock moves when a test advances it, which makes edit and expiry times exact.
class ConversationCommands : public testing::ConversationTest {
 protected:
  // Waiting for the message to settle also forgets the events of sending it, so a later events()
  // holds what the test's own commands caused.
  std::string send(std::string_view text) {
    return send_settled({{"peerId", bob_id_}, {"text", text}})["id"].get<std::string>();
  }
  // The event is compared as whole text, so a missing, renamed or additional field fails the test.
  std::string mutated(std::string_view msg_id, std::string_view kind) const {
    return Json{{"peer_id", bob_id_}, {"msg_id", msg_id}, {"kind", kind}}.dump();
  }
  // The outer layer says whether the vault could be read, the inner one whether the contact is
  // there.
  store::ContactRecord bob_contact() {
    auto contact = alice_vault([&](store::ChatVault& vault) { return store::get_contact(vault, bob_id_); });
    EXPECT_TRUE(contact && *contact);
    return **contact;
  }
};

TEST_F(ConversationCommands, ChangesApplyLocallyAndTellThePage) {
  const std::string id = send("hello");
  // The new text goes in with spaces around it and is listed below as "changed", so the edit trims
  // before it stores.
  EXPECT_EQ(*run("edit_dm_message", {{"peerId", bob_id_}, {"msgId", id}, {"newText", " changed "}}), "null");
  EXPECT_EQ(*run("toggle_dm_reaction", {{"peerId", bob_id_}, {"msgId", id}, {"emoji", "👍"}}), "true");
  Json listed = messages_with(bob_id_);
  EXPECT_EQ(listed[0]["text"], "changed");
  EXPECT_EQ(listed[0]["edited_at_ms"], clock_.now_ms());
  EXPECT_EQ(listed[0]["reactions"][0]["emoji"], "👍");
  // The answer tells whether the reaction now stands: the same emoji from the same person sets it
  // the first time and takes it back the second.
  EXPECT_EQ(*run("toggle_dm_reaction", {{"peerId", bob_id_}, {"msgId", id}, {"emoji", "👍"}}), "false");
  EXPECT_EQ(*run("delete_dm_message", {{"peerId", bob_id_}, {"msgId", id}}), "null");
  listed = messages_with(bob_id_);
  // A deleted message keeps its row and its place in the listing, only marked, so index 0 still
  // finds it.
  EXPECT_TRUE(listed[0]["is_deleted"].get<bool>());
  EXPECT_TRUE(listed[0]["reactions"].empty());

  const std::string name(event::kDmMutated);
  const std::vector<std::pair<std::string, std::string>> want{{name, mutated(id, "edit")},
                                                              {name, mutated(id, "reaction")},
                                                              {name, mutated(id, "reaction")},
                                                              {name, mutated(id, "delete")}};
  // Comparing the whole list fixes order and number too: taking a reaction back is told to the
  // page just like setting it, which gives two equal entries.
  EXPECT_EQ(events(), want);
}

TEST_F(ConversationCommands, RefusedChangesSendAndEmitNothing) {
  store_message("theirs", store::MessageDirection::Incoming, "from Bob", 1);
  // The blank edit is aimed at Bob's message as well, yet it is refused for its text and not for
  // its owner: the text is checked first. A delete likewise tells an unknown id from a message
  // that is someone else's.
  const std::pair<const char*, Json> refused[] = {
      {"permission denied: You can only edit your own messages",
       Json{{"cmd", "edit_dm_message"}, {"args", {{"peerId", bob_id_}, {"msgId", "theirs"}, {"newText", "x"}}}}},
      {"invalid workspace operation: Edited text cannot be empty",
       Json{{"cmd", "edit_dm_message"}, {"args", {{"peerId", bob_id_}, {"msgId", "theirs"}, {"newText", " "}}}}},
      {"permission denied: You can only delete your own 1-1 messages",
       Json{{"cmd", "delete_dm_message"}, {"args", {{"peerId", bob_id_}, {"msgId", "theirs"}}}}},
      {"invalid workspace operation: Message not found",
       Json{{"cmd", "delete_dm_message"}, {"args", {{"peerId", bob_id_}, {"msgId", "nope"}}}}},
      {"contact quor_000000000000000000000000 not found",
       Json{{"cmd", "set_dm_disappearing_timer"},
            {"args", {{"peerId", "quor_000000000000000000000000"}, {"ttlSecs", 30}}}}},
  };
  for (const auto& [text, call] : refused) {
    EXPECT_EQ(error(call["cmd"].get<std::string>(), call["args"]), text);
  }
  EXPECT_TRUE(events().empty());
  // Nothing was sent in this test, so a single audit entry would mean that a refused change had
  // reached the delivery code.
  EXPECT_TRUE(audited_transports().empty());
  EXPECT_EQ(messages_with(bob_id_)[0]["text"], "from Bob");
}

TEST_F(ConversationCommands, TimerSetsTheExpiryOfLaterMessagesWhichThenDisappear) {
  EXPECT_EQ(*run("set_dm_disappearing_timer", {{"peerId", bob_id_}, {"ttlSecs", 60}}), "null");
  // Read before send, which forgets the events so far. A timer concerns the conversation and no
  // single message, hence the empty msg_id.
  EXPECT_EQ(events().back().second, mutated("", "timer"));
  EXPECT_EQ(bob_contact().disappearing_ttl_secs, 60u);
  const std::string id = send("soon gone");
  // The expiry is fixed at sending: 60 seconds on a clock at 1,765,000,000,000 gives
  // 1,765,000,060,000.
  EXPECT_EQ(messages_with(bob_id_)[0]["expires_at_ms"], clock_.now_ms() + 60'000);
  // One millisecond short of the expiry the message is still listed; at the expiry itself it is
  // gone, so the limit is exclusive.
  clock_.advance_ms(59'999);
  EXPECT_EQ(messages_with(bob_id_).size(), 1u);
  clock_.advance_ms(1);
  EXPECT_TRUE(messages_with(bob_id_).empty());
}

TEST_F(ConversationCommands, AHugeTimerHoldsAtTheLargestInsteadOfSwitchingOff) {
  // Converted plainly to a signed 64-bit value, this number would become -1.
  EXPECT_EQ(*run("set_dm_disappearing_timer",
                 {{"peerId", bob_id_}, {"ttlSecs", std::numeric_limits<std::uint64_t>::max()}}),
            "null");
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(bob_contact().disappearing_ttl_secs, static_cast<std::uint64_t>(kMax));
  send("kept for ever");
  // The step from seconds to a time in milliseconds has to saturate as well: the largest value
  // times 1,000 plus the clock would overflow, and a wrapped result could lie in the past and hide
  // the message at once.
  EXPECT_EQ(messages_with(bob_id_)[0]["expires_at_ms"], kMax);
}

TEST_F(ConversationCommands, ListingGivesTheNewest500OldestFirst) {
  // One message more than a window holds, each with its own millisecond: m0 at 1,000 is the oldest
  // and the one that falls out.
  for (int i = 0; i < 501; ++i) {
    store_message(fmt::format("m{}", i), store::MessageDirection::Incoming, "x", 1'000 + i);
  }
  const Json listed = messages_with(bob_id_);
  ASSERT_EQ(listed.size(), 500u);
  EXPECT_EQ(listed.front()["id"], "m1");
  EXPECT_EQ(listed.back()["id"], "m500");
}

// A long conversation opens on what was said last; the page reads further
// back a window at a time, each message once and in order, also where
// messages of one millisecond straddle a window's edge.
TEST_F(ConversationCommands, LongConversationPagesBackToItsFirstMessage) {
  constexpr int kMessages = 1'300;
  for (int i = 0; i < kMessages; ++i) {
    // Seven to a millisecond: the edges after 500 and 1,000 fall inside a tie.
    const auto direction = i % 2 == 0 ? store::MessageDirection::Incoming : store::MessageDirection::Outgoing;
    // Padded ids sort as text in the order of insertion, which gives ties a definite order. The
    // first window starts at m0800, and 799 / 7 and 800 / 7 are both 114; the second starts at
    // m0300, where 299 / 7 and 300 / 7 are both 42.
    store_message(fmt::format("m{:04}", i), direction, fmt::format("text {}", i), 1'000 + i / 7);
  }
  const auto window = [&](const Json& before) {
    return value("list_messages", {{"peerId", bob_id_}, {"before", before}});
  };
  std::vector<std::string> read_back;
  std::vector<std::size_t> sizes;
  Json listed = window(nullptr);
  // A null cursor must mean the same as leaving the argument out.
  EXPECT_EQ(listed, messages_with(bob_id_));
  // A listing that ignored the cursor would answer the same window for ever.
  for (int reads = 0; !listed.empty() && reads < kMessages / 500 + 2; ++reads) {
    sizes.push_back(listed.size());
    std::vector<std::string> ids;
    for (const Json& message : listed) ids.push_back(message["id"].get<std::string>());
    // Windows come newest first, but each is oldest first inside, so a whole window goes in front
    // of what was read before.
    read_back.insert(read_back.begin(), ids.begin(), ids.end());
    // The oldest message of this window is the next cursor and is itself left out of the answer.
    // Before m0000 there is nothing, which ends the loop after three rounds, within its bound of
    // 1,300 / 500 + 2 = 4.
    listed = window(listed[0]["id"]);
  }
  std::vector<std::string> all;
  for (int i = 0; i < kMessages; ++i) all.push_back(fmt::format("m{:04}", i));
  EXPECT_EQ(read_back, all);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{500, 500, 300}));

  // A cursor that is no message of this conversation asks for nothing.
  store::StoredMessage elsewhere;
  elsewhere.id = "elsewhere";
  elsewhere.peer_id = alice_id_;
  elsewhere.text = "to myself";
  // Later than all of Bob's messages, which end at 1,000 + 1,299 / 7 = 1,185. A listing that took
  // only the time from the cursor, without checking its conversation, would answer 500 messages
  // here.
  elsewhere.sent_at_ms = 5'000;
  elsewhere.transport = "local";
  ASSERT_TRUE(alice_vault([&](store::ChatVault& vault) { return store::insert_message(vault, elsewhere); }));
  EXPECT_EQ(window("elsewhere"), Json::array());
  EXPECT_EQ(window("nothere"), Json::array());
}

// The listings answer their records' text as written; it must be the text
// the same records give through a tree, byte for byte.
TEST_F(ConversationCommands, ListingsAnswerTheTextOfTheirRecordsThroughATree) {
  // Two-byte and four-byte characters, quotes, a backslash, control characters with a short JSON
  // escape (tab, newline) and without one (0x01, 0x1f), and a slash, which JSON allows both
  // escaped and plain.
  const std::string awkward = "caf\xc3\xa9 \xf0\x9f\x98\x80 \"q\" back\\slash\ttab\nline\x01\x1f \x7f </b> a/b";
  store_message("plain", store::MessageDirection::Incoming, awkward, 1);
  store::StoredMessage rich;
  rich.id = "rich";
  rich.peer_id = bob_id_;
  rich.text = "**bold** \xe2\x80\xae";
  rich.sent_at_ms = 2;
  rich.transport = "lan";
  rich.reply_to_msg_id = "plain";
  rich.edited_at_ms = 3;
  const std::vector<std::uint8_t> image{0x89, 'P', 'N', 'G', 0, 0xff};
  ASSERT_TRUE(alice_vault([&](store::ChatVault& vault) -> store::StoreResult<void> {
    // The attachment is saved first because the message row is stored with the metadata this
    // returns.
    auto meta = store::save_raw_encrypted_attachment(vault, "att-1", "ph\xc3\xb6to \"1\".png", "image/png", image);
    if (!meta) return std::unexpected(std::move(meta.error()));
    rich.attachment = std::move(*meta);
    if (auto stored = store::insert_message(vault, rich); !stored) return stored;
    // Three rows but two emoji: both people chose the first one, so the listing has to group them,
    // and two groups are expected below.
    for (const auto& [peer, emoji] : {std::pair{bob_id_, "\xf0\x9f\x91\x8d"}, {alice_id_, "\xf0\x9f\x91\x8d"},
                                      {bob_id_, "\xe2\x9c\x85"}}) {
      auto reacted = store::sql::execute(vault.connection(),
                                         "INSERT INTO message_reactions (scope, message_id, peer_id, emoji, "
                                         "updated_at_ms) VALUES ('dm', 'rich', ?1, ?2, 4)",
                                         peer, emoji);
      if (!reacted) return std::unexpected(std::move(reacted.error()));
    }
    auto starred = store::sql::execute(
        vault.connection(), "INSERT INTO starred_messages (scope, message_id, starred_at_ms) VALUES ('dm', 'rich', 5)");
    if (!starred) return std::unexpected(std::move(starred.error()));
    // A name stored by an older version, not valid UTF-8.
    return store::sql::execute(vault.connection(), "UPDATE contacts SET display_name = ?1 WHERE peer_id = ?2",
                               std::string("Bob \xff\xc3 \"b\"\n"), bob_id_);
  }));

  const auto tree_text = [](const auto& records) {
    EXPECT_TRUE(records) << records.error();
    return json::dump_compact(json::to_value(*records));
  };
  const std::pair<std::string, std::string> listings[] = {
      {"list_messages", alice_vault([&](store::ChatVault& vault) {
         // The same limit as the command's own window, otherwise the two texts could differ in
         // length.
         return tree_text(store::list_messages(vault, bob_id_, store::kConversationPageLimit));
       })},
      {"list_contacts", alice_vault([&](store::ChatVault& vault) { return tree_text(store::list_contacts(vault)); })},
  };
  for (const auto& [command, expected] : listings) {
    // Both commands get the same arguments; list_contacts needs none and answers all the same.
    const auto answer = run(command, {{"peerId", bob_id_}});
    ASSERT_TRUE(answer) << command << ": " << answer.error();
    EXPECT_EQ(*answer, expected) << command;
  }
  // The page got what was stored, nulls and nested lists included.
  const Json listed = messages_with(bob_id_);
  EXPECT_EQ(listed[0]["text"], awkward);
  EXPECT_TRUE(listed[0]["reply_to_msg_id"].is_null());
  EXPECT_EQ(listed[1]["reactions"].size(), 2u);
  // The hash is that of the image's plain bytes, not of their encrypted form.
  EXPECT_EQ(listed[1]["attachment"]["sha256_hex"], hex::encode(crypto::sha256(image)));
  EXPECT_TRUE(listed[1]["attachment"]["preview_data_url"].is_null());
  // Each broken byte becomes one U+FFFD: 0xff can't occur in UTF-8, and 0xc3 opens a two-byte
  // character but is followed by a space, which is kept.
  EXPECT_EQ(value("list_contacts")[0]["display_name"], "Bob \xef\xbf\xbd\xef\xbf\xbd \"b\"\n");
}

TEST_F(ConversationCommands, ReadStateAndClearing) {
  store_message("in1", store::MessageDirection::Incoming, "a", 1);
  store_message("in2", store::MessageDirection::Incoming, "b", 2);
  // The counter is set by hand, since rows written straight into the vault don't pass through the
  // receiving code.
  ASSERT_TRUE(alice_vault([](store::ChatVault& vault) {
    return store::sql::execute(vault.connection(), "UPDATE contacts SET unread_count = 2");
  }));
  EXPECT_EQ(*run("mark_conversation_read", {{"peerId", bob_id_}}), "null");
  EXPECT_EQ(bob_contact().unread_count, 0u);
  // Marking a conversation that is already read succeeds with the same answer.
  EXPECT_EQ(*run("mark_conversation_read", {{"peerId", bob_id_}}), "null");

  ASSERT_TRUE(alice_vault([](store::ChatVault& vault) {
    return store::sql::execute(vault.connection(), "UPDATE contacts SET unread_count = 3");
  }));
  // The answer counts conversations, not messages: Bob's three unread make 1, and a second call
  // finds none left.
  EXPECT_EQ(*run("mark_all_conversations_read"), "1");
  EXPECT_EQ(*run("mark_all_conversations_read"), "0");

  // Here the answer counts the messages removed, and clearing an empty conversation is no error.
  EXPECT_EQ(*run("clear_dm_history", {{"peerId", bob_id_}}), "2");
  EXPECT_EQ(*run("clear_dm_history", {{"peerId", bob_id_}}), "0");
  EXPECT_EQ(logged().back(), fmt::format("Cleared 0 local message(s) for peer {}", bob_id_));
  EXPECT_TRUE(messages_with(bob_id_).empty());
  EXPECT_TRUE(events().empty());
}

TEST_F(ConversationCommands, TypingNeedsAConnectedMainRelay) {
  // No relay gets connected in this fixture. That is answered as a plain false, not as a failure
  // the page would have to show.
  EXPECT_EQ(*run("send_typing_indicator", {{"peerId", bob_id_}, {"isTyping", true}}), "false");
}

}  // namespace
}  // namespace quorvane::app
