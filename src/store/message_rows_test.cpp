/*
 * Checks how stored message rows read back, together with the reply preview and reaction look-ups
 * behind them. Each test plants rows through the insert helpers, in places altering them with raw
 * SQL, then reads them through the fixture or calls a look-up directly. The fixture selects
 * exactly the column list the reader expects, so a mismatch in order between the two shows up
 * here. Covered are full rows, unknown or malformed values, deleted rows, rows that must fail with
 * a particular error, and a locked vault.
 */
#include "store/message_rows.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/base64.hpp"
#include "store/attachments.hpp"
#include "store/test_messages.hpp"

namespace quorvane::store {
namespace {

using testing::insert_message;
using testing::insert_reaction;
using testing::insert_star;
using testing::is_crypto_error;
using testing::MessageRow;

constexpr std::string_view kPeer = "quor_0123456789abcdef01234567";

class MessageRows : public testing::UnlockedVaultTest {
 protected:
  // Steps the statement onto the row before handing it over, because `read_message_row` reads the
  // current row and does not advance it. A missing row is reported under its id.
  StoreResult<StoredMessage> read(std::string_view id) {
    auto statement =
        sql::prepare(vault_.connection(), fmt::format("SELECT {} FROM messages WHERE id = ?1", kMessageRowColumns), id);
    EXPECT_TRUE(statement);
    auto row = sql::next_row(*statement);
    EXPECT_TRUE(row && *row) << "no message " << id;
    return read_message_row(vault_, *statement);
  }

  // On an error the expectation fails but an empty message comes back, so the caller's remaining
  // checks still run.
  StoredMessage read_ok(std::string_view id) {
    auto message = read(id);
    EXPECT_TRUE(message) << message.error();
    return message.value_or(StoredMessage{});
  }
};

TEST_F(MessageRows, ReadsEveryColumn) {
  const CiphertextProof proof{
      "Double Ratchet (X25519 + ChaCha20-Poly1305)", false, 3, 1, "a1b2c3d4e5f6", 48, "0011223344556677", "AAAA"};
  // Stored before the row is read: a row naming an absent attachment would leave `m.attachment`
  // empty.
  ASSERT_TRUE(save_raw_encrypted_attachment(vault_, "att_1", "n.txt", "text/plain", std::vector<std::uint8_t>{7}));
  MessageRow row{.id = "m1",
                 .peer_id = std::string(kPeer),
                 .text = "Grüße",
                 .sent_at_ms = 42,
                 .direction = "outgoing",
                 .delivery_state = "sent_via_lan"};
  row.attachment_id = "att_1";
  row.expires_at_ms = 99;
  row.proof_json = json::to_compact(proof);
  insert_message(vault_, row);
  ASSERT_TRUE(sql::execute(vault_.connection(), "UPDATE messages SET edited_at_ms = 50 WHERE id = 'm1'"));
  insert_star(vault_, "dm", "m1");

  const StoredMessage m = read_ok("m1");
  EXPECT_EQ(m.id, "m1");
  EXPECT_EQ(m.peer_id, kPeer);
  EXPECT_EQ(m.direction, MessageDirection::Outgoing);
  EXPECT_EQ(m.text, "Grüße");
  EXPECT_EQ(m.sent_at_ms, 42);
  EXPECT_EQ(m.delivery_state, DeliveryState::SentViaLan);
  // The row above sets no transport, so this value is the insert helper's default.
  EXPECT_EQ(m.transport, "relay");
  EXPECT_EQ(m.proof, proof);
  EXPECT_EQ(m.reply_to_msg_id, std::nullopt);
  ASSERT_TRUE(m.attachment);
  EXPECT_EQ(m.attachment->filename, "n.txt");
  EXPECT_EQ(m.edited_at_ms, 50);
  EXPECT_EQ(m.expires_at_ms, 99);
  EXPECT_FALSE(m.is_deleted);
  EXPECT_TRUE(m.is_starred);
}

TEST_F(MessageRows, LenientTextsAndLossyBodies) {
  // The byte 0xFF never occurs in valid UTF-8; it reads as one U+FFFD and its neighbours survive.
  insert_message(vault_, {.id = "m1",
                          .peer_id = std::string(kPeer),
                          .text = "ok\xFF!",
                          .direction = "OUTGOING",
                          .delivery_state = "encrypted_local"});
  insert_message(vault_, {.id = "m2", .peer_id = std::string(kPeer), .direction = "", .delivery_state = "READ"});
  const StoredMessage first = read_ok("m1");
  EXPECT_EQ(first.text, "ok\uFFFD!");
  // Direction texts match by exact case: "OUTGOING" is not "outgoing" and falls back to incoming.
  EXPECT_EQ(first.direction, MessageDirection::Incoming);
  EXPECT_EQ(first.delivery_state, DeliveryState::EncryptedLocal);
  // An unknown delivery state, here the upper-case "READ", falls back to `EncryptedLocal` instead
  // of failing the row.
  EXPECT_EQ(read_ok("m2").delivery_state, DeliveryState::EncryptedLocal);
}

TEST_F(MessageRows, DeletedRowKeepsReactionsOnly) {
  ASSERT_TRUE(save_raw_encrypted_attachment(vault_, "att_1", "n.txt", "text/plain", std::vector<std::uint8_t>{7}));
  MessageRow row{.id = "m1", .peer_id = std::string(kPeer), .text = "", .is_deleted = true};
  row.attachment_id = "att_1";
  insert_message(vault_, row);
  // A deleted body is never opened, whatever it holds.
  ASSERT_TRUE(sql::execute(vault_.connection(), "UPDATE messages SET body_ciphertext = x'00' WHERE id = 'm1'"));
  insert_star(vault_, "dm", "m1");
  insert_reaction(vault_, "dm", "m1", kPeer, "👍", 1);

  const StoredMessage m = read_ok("m1");
  EXPECT_TRUE(m.is_deleted);
  EXPECT_EQ(m.text, "");
  // The attachment exists and the row still names it, so only the deleted flag hides it. The star
  // is hidden likewise.
  EXPECT_EQ(m.attachment, std::nullopt);
  EXPECT_FALSE(m.is_starred);
  ASSERT_EQ(m.reactions.size(), 1u);
  EXPECT_EQ(m.reactions[0].emoji, "👍");
}

TEST_F(MessageRows, UnreadableRowsFail) {
  insert_message(vault_, {.id = "short", .peer_id = std::string(kPeer)});
  // Four bytes are too few to hold even an authentication tag, so opening must fail cleanly.
  ASSERT_TRUE(
      sql::execute(vault_.connection(), "UPDATE messages SET body_ciphertext = x'51525631' WHERE id = 'short'"));
  insert_message(vault_, {.id = "moved", .peer_id = std::string(kPeer)});
  // The text was sealed under "msg:moved:" plus the old peer id; with the peer changed, the
  // associated data differs and authentication fails.
  ASSERT_TRUE(sql::execute(vault_.connection(), "UPDATE messages SET peer_id = 'quor_other' WHERE id = 'moved'"));
  // Well-formed JSON, but with the other proof fields absent, so parsing succeeds and reading the
  // proof does not.
  insert_message(vault_, {.id = "proof", .peer_id = std::string(kPeer), .proof_json = "{\"protocol\":\"x\"}"});

  for (const std::string_view id : {"short", "moved"}) {
    auto message = read(id);
    ASSERT_FALSE(message);
    EXPECT_TRUE(is_crypto_error<crypto::CryptoError::DecryptionFailed>(message.error())) << id;
  }
  auto bad_proof = read("proof");
  ASSERT_FALSE(bad_proof);
  EXPECT_TRUE(bad_proof.error().is<StoreError::Serialization>()) << bad_proof.error();
}

TEST_F(MessageRows, LockedVaultCannotReadRows) {
  // A deleted row has no text to open, so the refusal must come from the lock itself and not from
  // a failed decryption.
  insert_message(vault_, {.id = "m1", .peer_id = std::string(kPeer), .is_deleted = true});
  vault_.lock();
  auto message = read("m1");
  ASSERT_FALSE(message);
  EXPECT_TRUE(message.error().is<StoreError::VaultLocked>());
  EXPECT_TRUE(load_dm_reply_preview(vault_, kPeer, "m1").error().is<StoreError::VaultLocked>());
  EXPECT_TRUE(load_reactions(vault_, "dm", "m1").error().is<StoreError::VaultLocked>());
}

TEST_F(MessageRows, ReplyPreviews) {
  const std::string long_text = std::string(110, 'a') + std::string(90, 'b');
  std::string multibyte;
  for (int i = 0; i < 100; ++i) {
    // Each "é" is two bytes in UTF-8: the 100 here make 200 bytes, and a cut after 90 scalars
    // leaves 180.
    multibyte += "é";
  }
  struct Case {
    std::string name;
    MessageRow target;
    std::optional<std::string> preview;
  };
  // The target in the other conversation does exist; it gives no preview because its peer differs.
  const Case cases[] = {
      {"plain", {.id = "t_plain", .peer_id = std::string(kPeer), .text = "See you"}, "See you"},
      {"deleted", {.id = "t_deleted", .peer_id = std::string(kPeer), .text = "", .is_deleted = true}, "[silindi]"},
      {"other conversation", {.id = "t_other", .peer_id = "quor_someoneelse", .text = "x"}, std::nullopt},
      {"200 characters", {.id = "t_long", .peer_id = std::string(kPeer), .text = long_text}, std::string(90, 'a')},
      {"multi-byte characters count once",
       {.id = "t_mb", .peer_id = std::string(kPeer), .text = multibyte},
       multibyte.substr(0, 180)},
      {"poll",
       {.id = "t_poll", .peer_id = std::string(kPeer), .text = R"(::quorpoll::{"q":"Lunch?","o":[]})"},
       "📊 Lunch?"},
      {"call log shows itself",
       {.id = "t_call", .peer_id = std::string(kPeer), .text = "::quorcall::{}"},
       "::quorcall::{}"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    insert_message(vault_, c.target);
    const std::string reply_id = fmt::format("reply_{}", n++);
    // In the deleted case the reply is deleted too, which shows that a deleted row still carries
    // its preview.
    MessageRow reply{.id = reply_id, .peer_id = std::string(kPeer), .text = "re", .is_deleted = c.name == "deleted"};
    reply.reply_to_msg_id = c.target.id;
    insert_message(vault_, reply);
    EXPECT_EQ(read_ok(reply_id).reply_preview, c.preview);
    // The look-up called directly must agree with what the row reader filled in.
    auto direct = load_dm_reply_preview(vault_, kPeer, c.target.id);
    ASSERT_TRUE(direct) << direct.error();
    EXPECT_EQ(*direct, c.preview);
  }
  auto missing = load_dm_reply_preview(vault_, kPeer, "nothing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, std::nullopt);
}

TEST_F(MessageRows, ReactionsGroupedByEmojiBytes) {
  const std::string heart = "\u2764";
  const std::string thumbs = "\U0001F44D";
  insert_reaction(vault_, "dm", "m1", "quor_b", thumbs, 30);
  // Inserted second but with the earlier time, 10 against 30, so it must be listed first.
  insert_reaction(vault_, "dm", "m1", local_peer_id_, thumbs, 10);
  insert_reaction(vault_, "dm", "m1", "quor_c", heart, 20);
  // Same message id in another scope, then another message in the same scope: neither may be
  // counted below.
  insert_reaction(vault_, "space", "m1", "quor_d", heart, 5);
  insert_reaction(vault_, "dm", "m2", "quor_e", heart, 5);

  auto reactions = load_reactions(vault_, "dm", "m1");
  ASSERT_TRUE(reactions) << reactions.error();
  // The heart's UTF-8 starts with 0xE2 and the thumb's with 0xF0, so the heart comes first
  // although its reaction is later than the user's own thumb.
  const std::vector<ReactionSummary> expected{
      {heart, 1, {"quor_c"}, false},
      {thumbs, 2, {local_peer_id_, "quor_b"}, true},
  };
  EXPECT_EQ(*reactions, expected);
  // No reactions is an empty list, not an error.
  auto none = load_reactions(vault_, "dm", "m3");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace quorvane::store
