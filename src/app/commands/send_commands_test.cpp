// Sending into a direct conversation: the attachment checks, what the
// vault records, and what happens when no road delivers.

#include <gtest/gtest.h>

#include <regex>

#include "app/commands/attachment_upload.hpp"
#include "app/commands/conversation_testkit.hpp"
#include "app/commands/send_commands.hpp"
#include "app/peers_testkit.hpp"
#include "common/base64.hpp"

namespace quorvane::app {
namespace {

using commands::build_raw_attachment;
using testing::Json;

// The length comes from the view, so a NUL inside `text` is encoded like any other byte.
std::string b64(std::string_view text) {
  return base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST(BuildRawAttachment, NamesAndTypesAreMadeSafeAndBounded) {
  // Holds an upload's name and type as given, then as they must come out; the data is the same for
  // every case.
  struct Case {
    std::string filename, mime_type, want_name, want_type;
  };
  // `/`, `\` and NUL each become `_`, so `../a/b.txt` turns into `.._a_b.txt`, and blank values
  // get a default. Names are cut at 120 and types at 80 characters, not bytes: in the last case
  // 119 `x` plus the two-byte `é` are kept, 121 bytes in all, and only the `€` is dropped.
  const Case cases[] = {
      {"../a/b.txt", "text/plain", ".._a_b.txt", "text/plain"},
      {std::string("a\\b") + '\0' + "c", "  image/png ", "a_b_c", "image/png"},
      {"   ", "\t", "file.bin", "application/octet-stream"},
      {std::string(130, 'n'), std::string(81, 'm'), std::string(120, 'n'), std::string(80, 'm')},
      {std::string(119, 'x') + "é€", "x", std::string(119, 'x') + "é", "x"},
  };
  for (const auto& c : cases) {
    // The result has two layers: the outer one says whether the upload was accepted, the inner one
    // whether there was an upload at all. Both must hold before the fields are read.
    auto built = build_raw_attachment(AttachmentUploadInput{c.filename, c.mime_type, b64("data")});
    ASSERT_TRUE(built && *built) << c.filename;
    EXPECT_EQ((*built)->filename, c.want_name);
    EXPECT_EQ((*built)->mime_type, c.want_type);
    EXPECT_EQ(std::string((*built)->bytes.begin(), (*built)->bytes.end()), "data");
  }
  // Sending without an attachment is a success with an empty inner value, not an error.
  auto none = build_raw_attachment(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(BuildRawAttachment, DataMustBeStrictBase64OfOneByteTo4MiB) {
  // 4 * 1024 * 1024 is 4194304 bytes and still allowed; the first refused case below adds one byte
  // and is reported as 4194305.
  const std::string limit(4 * 1024 * 1024, 'z');
  // Whitespace around the data is dropped before decoding, while a newline inside it is refused
  // below as symbol 10 at offset 4.
  auto at_limit = build_raw_attachment(AttachmentUploadInput{"f", "t", " \n" + b64(limit) + "\n "});
  ASSERT_TRUE(at_limit && *at_limit);
  EXPECT_EQ((*at_limit)->bytes.size(), limit.size());

  // The two short inputs fail differently: `ZGF0YQ` lacks only its `==`, but `ZGF0Y` leaves a
  // single symbol after the first group of four, and six bits cannot make a byte, so its length is
  // what is refused.
  const std::pair<std::string, std::string> refused[] = {
      {b64(limit + "z"), "Attachment size 4194305 bytes exceeds 4 MiB E2EE limit"},
      {"ZGF0\nYQ==", "Invalid attachment base64: Invalid symbol 10, offset 4."},
      {"ZGF0YQ", "Invalid attachment base64: Invalid padding"},
      {"ZGF0Y", "Invalid attachment base64: Invalid input length: 5"},
      {"", "Attachment is empty"},
  };
  for (const auto& [data, text] : refused) {
    auto built = build_raw_attachment(AttachmentUploadInput{"f", "t", data});
    // Only the start of the data is printed, since the oversized case runs to more than five
    // million characters.
    ASSERT_FALSE(built) << data.substr(0, 16);
    EXPECT_EQ(built.error(), text);
  }
}

TEST(BuildRawAttachment, EachUploadGetsItsOwnVersion4Id) {
  // Sixteen hex digits follow `att_`. The thirteenth must be 4, which is where a version 4 UUID
  // written without hyphens carries its version.
  const std::regex id_form("att_[0-9a-f]{12}4[0-9a-f]{3}");
  // Both uploads have the same name, type and data, so an id derived from the content would repeat
  // and fail the last check.
  auto first = build_raw_attachment(AttachmentUploadInput{"f", "t", b64("x")});
  auto second = build_raw_attachment(AttachmentUploadInput{"f", "t", b64("x")});
  ASSERT_TRUE(first && *first && second && *second);
  EXPECT_TRUE(std::regex_match((*first)->attachment_id, id_form)) << (*first)->attachment_id;
  EXPECT_TRUE(std::regex_match((*second)->attachment_id, id_form));
  EXPECT_NE((*first)->attachment_id, (*second)->attachment_id);
}

class SendCommands : public testing::ConversationTest {
 protected:
  // Picks the kinds of the page events about one message, in the order they were recorded. An
  // empty result therefore means the page heard nothing about that message, even if other messages
  // caused events.
  std::vector<std::string> delivery_events_for(const Json& sent) {
    std::vector<std::string> kinds;
    for (const auto& [name, payload] : events()) {
      // The payload is parsed before the name is compared, so events of other names must carry
      // valid JSON as well.
      const Json event = Json::parse(payload);
      if (name == event::kDmMutated && event["msg_id"] == sent["id"]) kinds.push_back(event["kind"]);
    }
    return kinds;
  }
};

// A send answers with the message as stored, before any road is tried;
// what no road took then keeps waiting, since the auto-flush sends it by
// itself: it never reads failed, and the page hears of no failure.
TEST_F(SendCommands, UndeliveredRichMessageKeepsWaitingWithItsAttachment) {
  const Json sent = value("send_dm_rich", {{"peerId", bob_id_},
                                           {"text", "  hello  "},
                                           {"attachment", {{"filename", "a.txt"}, {"mime_type", "text/plain"},
                                                           {"data_b64", b64("file body")}}}});
  EXPECT_EQ(sent["text"], "hello");
  EXPECT_EQ(sent["direction"], "outgoing");
  EXPECT_EQ(sent["delivery_state"], "encrypted_local");
  EXPECT_EQ(sent["transport"], "local");
  EXPECT_EQ(sent["attachment"]["filename"], "a.txt");
  // The size is that of the decoded `file body`, nine bytes, not of its longer base64 text.
  EXPECT_EQ(sent["attachment"]["size_bytes"], 9);
  // The whole message is compared, so the failed attempt may not have altered any field of the
  // answer, not only its state.
  EXPECT_EQ(settled(sent), sent);
  EXPECT_TRUE(delivery_events_for(sent).empty());
  EXPECT_EQ(audited_transports(), std::vector<std::string>{"local"});

  // A chunked file whose message found no road: its chunks are not even tried.
  const Json big = value("send_dm_rich", {{"peerId", bob_id_},
                                          {"text", ""},
                                          {"attachment", {{"filename", "big.bin"}, {"mime_type", "x/y"},
                                                          {"data_b64", b64(std::string(200'000, 'q'))}}}});
  EXPECT_EQ(settled(big)["delivery_state"], "encrypted_local");
  // The list covers the whole test: one entry from the first send and one for the large file,
  // however many chunks that file has.
  EXPECT_EQ(audited_transports(), (std::vector<std::string>{"local", "local"}));
}

TEST_F(SendCommands, ARefusedUploadStoresNothing) {
  // `*` is symbol 42 and stands at offset 0. The text `x` alone would be sendable, so this shows
  // that a bad attachment refuses the whole message.
  EXPECT_EQ(error("send_dm_rich", {{"peerId", bob_id_},
                                   {"text", "x"},
                                   {"attachment", {{"filename", "a"}, {"mime_type", "b"}, {"data_b64", "***"}}}}),
            "Invalid attachment base64: Invalid symbol 42, offset 0.");
  // Text is trimmed before it is judged, so three spaces without an attachment count as nothing to
  // send.
  EXPECT_EQ(error("send_dm_rich", {{"peerId", bob_id_}, {"text", "   "}}),
            "invalid workspace operation: Message text or attachment is required");
  // One look covers both refusals above, as either would have left a row here.
  EXPECT_TRUE(messages_with(bob_id_).empty());
}

TEST_F(SendCommands, NoteToSelfIsOnlyStored) {
  // The peer is the sender's own id, which is what makes this a note.
  const Json sent = value("send_dm_rich", {{"peerId", alice_id_}, {"text", "remember"}});
  EXPECT_EQ(sent["transport"], "local");
  EXPECT_EQ(messages_with(alice_id_)[0], sent);
  // No audit entry at all, unlike an undelivered message to a contact, which leaves one reading
  // `local`.
  EXPECT_TRUE(audited_transports().empty());
}

TEST_F(SendCommands, SendMessageRefusesBeforeStoring) {
  EXPECT_EQ(error("send_message", {{"peerId", bob_id_}, {"text", " \n "}}), "Message cannot be empty");
  // The text is valid here, so only the unknown peer can cause the refusal.
  EXPECT_EQ(error("send_message", {{"peerId", "quor_000000000000000000000000"}, {"text", "hi"}}),
            "Contact quor_000000000000000000000000 not found");
  EXPECT_TRUE(messages_with(bob_id_).empty());
  alice_vault([](store::ChatVault& vault) {
    vault.lock();
    return 0;
  });
  // Peer and text are both acceptable now, which leaves the locked vault as the only reason to
  // refuse.
  EXPECT_EQ(error("send_message", {{"peerId", bob_id_}, {"text", "hi"}}), testing::kVaultLocked);
}

TEST_F(SendCommands, SendMessageWithoutARouteKeepsWaitingAndAuditsLocal) {
  // The mode is changed before the send, so the delivery attempt already runs under `LanOnly`.
  ASSERT_TRUE(alice_vault([](store::ChatVault& vault) {
    store::SettingsUpdate update;
    update.transport_mode = store::TransportMode::LanOnly;
    return vault.update_settings(update);
  }));
  const Json sent = value("send_message", {{"peerId", bob_id_}, {"text", " hi "}});
  EXPECT_EQ(sent["text"], "hi");
  EXPECT_EQ(sent["delivery_state"], "encrypted_local");
  // `sent` shows the message as answered, before a road was tried; `after` shows it once the
  // attempt is over. Both must read as waiting.
  const Json after = settled(sent);
  EXPECT_EQ(after["delivery_state"], "encrypted_local");
  EXPECT_EQ(after["transport"], "local");
  EXPECT_TRUE(delivery_events_for(sent).empty());
  EXPECT_EQ(audited_transports(), std::vector<std::string>{"local"});
}

// A retry answers at once, without waiting for a road, with the message
// reading waiting (one an older build marked failed as well); one no road
// takes keeps waiting, and the page hears of no failure.
TEST_F(SendCommands, RetryAnswersAtOnceAndAMessageNoRoadTakesKeepsWaiting) {
  // The first attempt has to be over before the row is changed below, or its own outcome could mix
  // with the retry's.
  const Json waiting = settled(value("send_dm_rich", {{"peerId", bob_id_}, {"text", "again"}}));
  ASSERT_EQ(waiting["delivery_state"], "encrypted_local");
  // Writes the failed state straight into the row, because a send without a road no longer
  // produces it.
  ASSERT_TRUE(alice_vault([&](store::ChatVault& vault) {
    return store::update_message_delivery(vault, waiting["id"].get<std::string>(), store::DeliveryState::Failed, "local");
  }));
  const Json retried = value("retry_dm_message", {{"peerId", bob_id_}, {"msgId", waiting["id"]}});
  EXPECT_EQ(retried["id"], waiting["id"]);
  // The answer itself must already have left `Failed`, before the new attempt has reported
  // anything.
  EXPECT_EQ(retried["delivery_state"], "encrypted_local");
  // The attempt runs beside the answer, so its audit entry is waited for. Two are expected: one
  // from the send, one from the retry.
  EXPECT_TRUE(testing::eventually([&] { return audited_transports().size() == 2; }));
  EXPECT_EQ(audited_transports(), (std::vector<std::string>{"local", "local"}));
  EXPECT_EQ(messages_with(bob_id_).back()["delivery_state"], "encrypted_local");
  // The retry keeps the message id, so this covers the events of both attempts.
  EXPECT_TRUE(delivery_events_for(waiting).empty());
  EXPECT_EQ(error("retry_dm_message", {{"peerId", bob_id_}, {"msgId", "nope"}}),
            "invalid workspace operation: Message not found for retry");
}

TEST(DeliveryState, AConfirmedStateIsNeverTakenBack) {
  using S = store::DeliveryState;
  // `current` is what the row holds, `reached` what a delivery attempt reports, and `kept` what
  // must be stored.
  struct Case {
    S current, reached, kept;
  };
  // Waiting and failed rows take the new result. Delivered and read rows stay, whether the late
  // report is a success or a failure: `Read` with `Failed` remains `Read`.
  const Case cases[] = {{S::EncryptedLocal, S::SentViaLan, S::SentViaLan}, {S::Failed, S::SentViaRelay, S::SentViaRelay},
                        {S::Delivered, S::SentViaRelay, S::Delivered},    {S::Read, S::SentViaLan, S::Read},
                        {S::Delivered, S::Failed, S::Delivered},          {S::Read, S::Failed, S::Read}};
  for (const auto& c : cases) {
    EXPECT_EQ(commands::settle_delivery_state(c.current, c.reached), c.kept);
  }
  EXPECT_EQ(commands::delivered_state("lan"), S::SentViaLan);
  EXPECT_EQ(commands::delivered_state("relay"), S::SentViaRelay);
}

}  // namespace
}  // namespace quorvane::app
