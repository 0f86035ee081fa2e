// Forwarding to a contact, to Note to Self and to a channel, and the local
// stars, through the dispatcher.

#include <gtest/gtest.h>

#include "app/commands/conversation_testkit.hpp"
#include "common/base64.hpp"
#include "store/space/space_lifecycle.hpp"
#include "store/space/space_messages.hpp"

namespace quorvane::app {
namespace {

using testing::Json;

// Compared whole in the tests: unlike the other refusals here, this message comes back without the
// "invalid workspace operation: " prefix.
constexpr std::string_view kNoTarget = "Select a destination contact or workspace #channel";

class ForwardCommands : public testing::ConversationTest {
 protected:
  // Sends Bob a text with a 70,000-byte attachment (93,336 characters once in base64) and returns
  // the sent message as JSON, so a test can compare the forwarded copy with it field by field.
  Json send_with_file() {
    return send_settled({{"peerId", bob_id_},
                         {"text", "see attached"},
                         {"attachment", {{"filename", "notes.txt"},
                                         {"mime_type", "text/plain"},
                                         {"data_b64", base64::encode(std::vector<std::uint8_t>(70'000, 7))}}}});
  }
  // The command answers with the id of the new message as a bare JSON string; any other kind of
  // answer makes the get throw and fails the test.
  std::string forward(const Json& args) { return value("forward_message", args).get<std::string>(); }
};

TEST_F(ForwardCommands, ToAContactMakesAFreshMessageWithItsOwnAttachment) {
  const Json source = send_with_file();
  // Two rules in one call: a scope other than "space" is looked up as a direct message, and a
  // contact target wins over a workspace and channel given beside it.
  const std::string id = forward({{"sourceScope", "anything but space"},
                                  {"sourceMsgId", source["id"]},
                                  {"targetPeerId", bob_id_},
                                  {"targetSpaceId", "ignored"},
                                  {"targetChannelId", "ignored"}});
  const Json listed = messages_with(bob_id_);
  ASSERT_EQ(listed.size(), 2u);
  const Json& copy = listed[1];
  EXPECT_EQ(copy["id"], id);
  EXPECT_NE(id, source["id"]);
  EXPECT_EQ(copy["text"], "see attached");
  EXPECT_EQ(copy["delivery_state"], "encrypted_local") << "no road took it: it waits for a flush";
  EXPECT_EQ(copy["transport"], "local");
  // The copy has an attachment id of its own, while the name, type, size and hash below must match
  // the source, so the content is the same under a second record.
  EXPECT_NE(copy["attachment"]["attachment_id"], source["attachment"]["attachment_id"]);
  for (const char* same : {"filename", "mime_type", "size_bytes", "sha256_hex"}) {
    EXPECT_EQ(copy["attachment"][same], source["attachment"][same]) << same;
  }
  // The whole event list is compared, so the forward may announce itself once and nothing else may
  // be sent; the payload is compared as dumped text.
  EXPECT_EQ(events(), (std::vector<std::pair<std::string, std::string>>{
                          {std::string(event::kDmMutated),
                           Json{{"peer_id", bob_id_}, {"msg_id", id}, {"kind", "forward"}}.dump()}}));
}

TEST_F(ForwardCommands, IntoNoteToSelfIsOnlyRecorded) {
  const Json source = send_settled({{"peerId", bob_id_}, {"text", "keep this"}});
  // Taken after the source was sent, so the entries of that send stand on both sides of the last
  // check and only the forward could make them differ.
  const auto audited = audited_transports();
  // Alice's own id as the target peer is what selects Note to Self.
  const std::string id = forward({{"sourceScope", "dm"}, {"sourceMsgId", source["id"]}, {"targetPeerId", alice_id_}});
  const Json notes = messages_with(alice_id_);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["id"], id);
  EXPECT_EQ(notes[0]["text"], "keep this");
  EXPECT_EQ(events().size(), 1u);
  EXPECT_EQ(audited_transports(), audited);
}

// Each refusal leaves Bob's conversation as it was. The first call is wrong twice, with an unknown
// message and no target, and the message is what gets reported.
TEST_F(ForwardCommands, TheSourceIsCheckedBeforeTheTarget) {
  const Json source = send_settled({{"peerId", bob_id_}, {"text", "x"}});
  EXPECT_EQ(error("forward_message", {{"sourceScope", "dm"}, {"sourceMsgId", "nope"}}),
            "invalid workspace operation: Message not found");
  // A workspace without a channel is no destination, so this counts as no target at all.
  EXPECT_EQ(error("forward_message", {{"sourceScope", "dm"}, {"sourceMsgId", source["id"]}, {"targetSpaceId", "s"}}),
            kNoTarget);
  EXPECT_EQ(*run("delete_dm_message", {{"peerId", bob_id_}, {"msgId", source["id"]}}), "null");
  EXPECT_EQ(error("forward_message", {{"sourceScope", "dm"}, {"sourceMsgId", source["id"]}, {"targetPeerId", bob_id_}}),
            "invalid workspace operation: Cannot forward deleted message");
  // The deleted message still takes its place in the list, so a size of one means that no refused
  // forward added a message.
  EXPECT_EQ(messages_with(bob_id_).size(), 1u);
}

TEST_F(ForwardCommands, ToAChannelRecordsTheLabelAndTellsThePage) {
  store::space::NewSpace request;
  request.name = "Team";
  request.first_channel_name = "general";
  // The workspace is made directly in Alice's vault, and its channel id is borrowed from the
  // result, which has to stay alive until the end of the test.
  auto space = alice_vault([&](store::ChatVault& vault) { return store::space::create_space(vault, request); });
  ASSERT_TRUE(space) << space.error();
  const std::string& channel_id = space->channels.at(0).channel_id;
  const Json source = send_with_file();
  const std::string id = forward({{"sourceScope", "dm"},
                                  {"sourceMsgId", source["id"]},
                                  {"targetSpaceId", space->space_id},
                                  {"targetChannelId", channel_id}});
  // The limit of 10 lies above the one expected post, so a forward recorded twice would show up as
  // a size of two.
  auto posted = alice_vault([&](store::ChatVault& vault) {
    return store::space::list_space_messages(vault, space->space_id, channel_id, 10);
  });
  ASSERT_TRUE(posted && posted->size() == 1u);
  EXPECT_EQ(posted->at(0).id, id);
  EXPECT_EQ(posted->at(0).text, "see attached");
  EXPECT_EQ(posted->at(0).transport, "local");
  ASSERT_TRUE(posted->at(0).attachment);
  EXPECT_EQ(posted->at(0).attachment->filename, "notes.txt");
  // Only the newest event is checked here, with the workspace id and a fixed summary that gives
  // away nothing of the forwarded text.
  EXPECT_EQ(events().back(),
            std::make_pair(std::string(event::kSpaceUpdated),
                           Json{{"space_id", space->space_id}, {"summary", "Forwarded encrypted message"}}.dump()));
  // The channel exists, but the unknown workspace is what the error names, again without the usual
  // prefix.
  EXPECT_EQ(error("forward_message", {{"sourceScope", "dm"},
                                      {"sourceMsgId", source["id"]},
                                      {"targetSpaceId", "missing"},
                                      {"targetChannelId", channel_id}}),
            "workspace missing not found");
}

TEST_F(ForwardCommands, StarsToggleAndListWithTheirTexts) {
  const Json message = send_settled({{"peerId", bob_id_}, {"text", "worth keeping"}});
  // The toggle answers the state after the call: true for a star just set, false for one just
  // removed.
  EXPECT_EQ(*run("toggle_starred_message", {{"scope", "dm"}, {"msgId", message["id"]}}), "true");
  // Both times are read from the fixture's clock, which gives the same value for sending, starring
  // and this check. Fields that don't apply to a direct message are written as null rather than
  // left out.
  EXPECT_EQ(*run("list_starred_messages"), Json::array({Json{{"scope", "dm"},
                                                             {"msg_id", message["id"]},
                                                             {"peer_id", bob_id_},
                                                             {"space_id", nullptr},
                                                             {"channel_id", nullptr},
                                                             {"thread_root_id", nullptr},
                                                             {"title", "Bob"},
                                                             {"subtitle", "DM"},
                                                             {"sender_name", "Alice"},
                                                             {"text", "worth keeping"},
                                                             {"attachment_filename", nullptr},
                                                             {"sent_at_ms", clock_.now_ms()},
                                                             {"starred_at_ms", clock_.now_ms()}}})
                                                .dump());
  EXPECT_EQ(*run("delete_dm_message", {{"peerId", bob_id_}, {"msgId", message["id"]}}), "null");
  // Deleting the message hides its star from the list but does not remove it. The next toggle
  // therefore answers false, as it takes the leftover star away, and the one after it is refused
  // because a deleted message can't be starred anew.
  EXPECT_EQ(*run("list_starred_messages"), "[]");
  EXPECT_EQ(*run("toggle_starred_message", {{"scope", "dm"}, {"msgId", message["id"]}}), "false");
  EXPECT_EQ(error("toggle_starred_message", {{"scope", "dm"}, {"msgId", message["id"]}}),
            "invalid workspace operation: Target message not found or deleted");
  // Scopes are matched by case, and the scope is judged before the message: this one is deleted
  // too, yet the scope error is the one returned.
  EXPECT_EQ(error("toggle_starred_message", {{"scope", "DM"}, {"msgId", message["id"]}}),
            "invalid workspace operation: Star scope must be 'dm' or 'space'");
}

}  // namespace
}  // namespace quorvane::app
