// The sending side: validation, the first message's X3DH, what is written
// when, expiry and reply previews, control bodies and delivery updates.

#include <gtest/gtest.h>

#include "store/test_conversation.hpp"
#include "store/test_messages.hpp"

namespace quorvane::store {
namespace {

using testing::must;
using testing::vault_rows;

class OutgoingMessages : public testing::TwoVaultTest {
 protected:
  // Writes the column directly, so a test can store a value such as -5 without passing through a
  // store function that might treat it differently.
  void set_timer(ChatVault& vault, std::string_view peer_id, std::int64_t ttl_secs) {
    must(sql::execute(vault.connection(), "UPDATE contacts SET disappearing_ttl_secs = ?2 WHERE peer_id = ?1", peer_id,
                      ttl_secs));
  }
};

// The vault is locked before both calls, so the two errors show the order of the checks: the blank
// text is refused for its content, and only a text with content gets as far as the lock check.
TEST_F(OutgoingMessages, ATextOrAnAttachmentIsRequiredEvenWhenLocked) {
  introduce(ann_, bob_, /*with_opk=*/false);
  ann_.lock();
  // U+3000 is the ideographic space, so this passes only if trimming knows Unicode white space and
  // not just the ASCII kind.
  auto blank = encrypt_outgoing_dm_rich(ann_, bob_id_, " \u3000\n", std::nullopt, std::nullopt, "local");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().to_string(), "invalid workspace operation: Message text or attachment is required");
  auto locked = encrypt_outgoing_dm_rich(ann_, bob_id_, "hi", std::nullopt, std::nullopt, "local");
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().is<StoreError::VaultLocked>());
}

TEST_F(OutgoingMessages, TheFirstMessageOpensTheSessionAndIsRecorded) {
  introduce(ann_, bob_, /*with_opk=*/true);
  const OutgoingDm sent =
      must(encrypt_outgoing_dm_rich(ann_, bob_id_, "\t hi Bob  ", std::nullopt, std::nullopt, "local"));
  // One id serves the envelope, the recorded row and, as checked further down, the client message
  // id inside the encrypted body. Later edits, receipts and delivery updates can name the message
  // by it on both sides.
  EXPECT_EQ(sent.envelope->id, sent.message.id);
  EXPECT_EQ(sent.envelope->sent_at_ms, kStartMs);
  EXPECT_EQ(sent.message.text, "hi Bob");
  EXPECT_EQ(sent.message.direction, MessageDirection::Outgoing);
  EXPECT_EQ(sent.message.delivery_state, DeliveryState::EncryptedLocal);
  EXPECT_EQ(sent.message.transport, "local");
  EXPECT_EQ(sent.message.proof.protocol, "X3DH + Double Ratchet (ChaCha20-Poly1305)");
  // The X3DH header has to travel with the message that opens the session, because the peer has no
  // session yet and needs the header to derive the same secret.
  EXPECT_TRUE(sent.envelope->decode_payload().value().x3dh_init);

  // What the row reads back as is what was returned.
  auto rows = sql::prepare(ann_.connection(), "SELECT " + std::string(kMessageRowColumns) + " FROM messages");
  ASSERT_TRUE(rows && sql::next_row(*rows).value_or(false));
  // Compares the whole struct, so a field that is returned but not stored, or stored in another
  // form, fails here.
  EXPECT_EQ(must(read_message_row(ann_, *rows)), sent.message);
  EXPECT_TRUE(must(ann_.load_session(bob_id_)));

  const crypto::DecryptedMessageBody body = testing::peek_body(bob_, sent.envelope.value());
  EXPECT_EQ(body.client_msg_id, sent.message.id);
  EXPECT_EQ(body.text, "hi Bob");
  EXPECT_TRUE(std::holds_alternative<crypto::message_kind::Text>(body.kind));
}

// The first round opens the session and the later ones continue it, so the state is seen to depend
// on the transport text alone. "Relay" shows that the match is case-sensitive: it falls through to
// `EncryptedLocal`, while the text itself is recorded as given.
TEST_F(OutgoingMessages, TheTransportTextGivesTheInitialState) {
  introduce(ann_, bob_, /*with_opk=*/false);
  const std::pair<std::string_view, DeliveryState> cases[] = {{"lan", DeliveryState::SentViaLan},
                                                              {"relay", DeliveryState::SentViaRelay},
                                                              {"local", DeliveryState::EncryptedLocal},
                                                              {"Relay", DeliveryState::EncryptedLocal}};
  for (const auto& [transport, state] : cases) {
    const StoredMessage message =
        must(encrypt_outgoing_dm_rich(ann_, bob_id_, "x", std::nullopt, std::nullopt, transport)).message;
    EXPECT_EQ(message.delivery_state, state) << transport;
    EXPECT_EQ(message.transport, transport);
  }
}

TEST_F(OutgoingMessages, NoSessionAndNoBundleWritesNothing) {
  // A contact first met through its X3DH header has no bundle.
  must(ensure_contact_from_x3dh(ann_, bob_id_, crypto::PublicKey32{}, crypto::PublicKey32{}));
  // Taken after the contact was added, so that contact's own row is not counted as a change made
  // by the refused calls.
  const std::string before = vault_rows(ann_);
  // The first peer is a known contact without a bundle, the second is no contact at all. Both must
  // end in the same error, for a user message as well as for a control message.
  for (const std::string& peer : {bob_id_, std::string("quor_ffffffffffffffffffffffff")}) {
    auto failed = encrypt_outgoing_dm_rich(ann_, peer, "hi", std::nullopt, std::nullopt, "local");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "no pre-key bundle available for contact " + peer);
    auto control = encrypt_dm_control_kind(ann_, peer, crypto::message_kind::DeleteMessage{"m"});
    ASSERT_FALSE(control);
    EXPECT_TRUE(control.error().is<StoreError::MissingContactBundle>());
  }
  // Compares the contents of the vault and not just a row count, so a session or message left
  // behind by one of the four refused calls would show.
  EXPECT_EQ(vault_rows(ann_), before);
}

// The timer is in seconds and the expiry an absolute time in milliseconds: 3600 gives kStartMs +
// 3600 * 1000 = kStartMs + 3,600,000. Zero and negative timers mean no expiry, not one that has
// already passed.
TEST_F(OutgoingMessages, TheConversationTimerSetsTheExpiry) {
  introduce(ann_, bob_, /*with_opk=*/false);
  const std::pair<std::int64_t, std::optional<std::int64_t>> cases[] = {
      {3600, kStartMs + 3'600'000}, {0, std::nullopt}, {-5, std::nullopt}};
  for (const auto& [ttl, expiry] : cases) {
    set_timer(ann_, bob_id_, ttl);
    const OutgoingDm sent = must(encrypt_outgoing_dm_rich(ann_, bob_id_, "x", std::nullopt, std::nullopt, "local"));
    EXPECT_EQ(sent.message.expires_at_ms, expiry) << ttl;
    // The peer receives the same absolute time, so both sides drop the message at one moment
    // however late it arrives.
    EXPECT_EQ(testing::peek_body(bob_, sent.envelope.value()).expires_at_ms, expiry) << ttl;
  }
}

TEST_F(OutgoingMessages, RepliesCarryTheirPreview) {
  introduce(ann_, bob_, /*with_opk=*/false);
  const std::string target = must(encrypt_outgoing_dm_rich(ann_, bob_id_, "the original", std::nullopt,
                                                           std::nullopt, "local"))
                                 .message.id;
  // A deleted target and a target from another conversation are the two cases in which the
  // original text must not be quoted.
  testing::insert_message(ann_, {.id = "gone", .peer_id = bob_id_, .is_deleted = true});
  testing::insert_message(ann_, {.id = "elsewhere", .peer_id = "quor_000000000000000000000001"});

  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {target, "the original"}, {"gone", "[silindi]"}, {"elsewhere", std::nullopt}};
  // The preview is looked up within the conversation: the deleted target gives a fixed text, the
  // one belonging to another peer gives none. The reply id is recorded and sent in all three
  // cases, whether or not a preview was found.
  for (const auto& [reply_to, preview] : cases) {
    const OutgoingDm sent = must(encrypt_outgoing_dm_rich(ann_, bob_id_, "re", reply_to, std::nullopt, "local"));
    EXPECT_EQ(sent.message.reply_to_msg_id, reply_to);
    EXPECT_EQ(sent.message.reply_preview, preview) << reply_to;
    EXPECT_EQ(testing::peek_body(bob_, sent.envelope.value()).reply_to_msg_id, reply_to);
  }
}

TEST_F(OutgoingMessages, ControlBodiesHaveNoTextAndNoExpiry) {
  introduce(ann_, bob_, /*with_opk=*/false);
  // With a timer of 60 seconds set, the missing expiry below comes from the message being a
  // control message and not from a conversation without a timer.
  set_timer(ann_, bob_id_, 60);
  const std::int64_t messages_before = testing::count_rows(ann_, "SELECT COUNT(*) FROM messages");
  const crypto::WireEnvelope envelope =
      must(encrypt_dm_control_kind(ann_, bob_id_, crypto::message_kind::Reaction{"m1", "\u2764", true}));
  const crypto::DecryptedMessageBody body = testing::peek_body(bob_, envelope);
  EXPECT_EQ(body.client_msg_id, envelope.id);
  EXPECT_EQ(body.text, "");
  EXPECT_EQ(body.sent_at_ms, kStartMs);
  EXPECT_FALSE(body.expires_at_ms);
  EXPECT_FALSE(body.reply_to_msg_id);
  EXPECT_FALSE(body.attachment);
  EXPECT_EQ(body.kind, crypto::MessageKind(crypto::message_kind::Reaction{"m1", "\u2764", true}));
  EXPECT_EQ(testing::count_rows(ann_, "SELECT COUNT(*) FROM messages"), messages_before);
  // Encrypting moved the sending chain on. If that step were not saved, the next message would be
  // encrypted from the old state and use the same message key again.
  EXPECT_TRUE(must(ann_.load_session(bob_id_))) << "the session is saved";
}

// The session is saved before the row is inserted and no transaction joins the two, so the aborted
// insert cannot take the session back. The peer sees at most a gap in the numbering, which the
// Double Ratchet tolerates, whereas a rolled back chain would repeat a message key.
TEST_F(OutgoingMessages, AFailedInsertLeavesTheSessionAdvancedAndNoRow) {
  introduce(ann_, bob_, /*with_opk=*/false);
  ASSERT_TRUE(ann_.connection().exec(
      "CREATE TRIGGER injected BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'injected'); END"));
  auto failed = encrypt_outgoing_dm_rich(ann_, bob_id_, "x", std::nullopt, std::nullopt, "local");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<StoreError::Sql>());
  EXPECT_TRUE(must(ann_.load_session(bob_id_)));
  EXPECT_EQ(testing::count_rows(ann_, "SELECT COUNT(*) FROM messages"), 0);
}

// ---- delivery updates ----

struct DeliveryUpdate {
  // The state as the column's own text, put there directly, so a case can start from any state
  // without playing through the deliveries that lead to it.
  const char* stored;
  DeliveryState reported;
  const char* expected;
};

// Adds a parameter to the two-vault fixture, which `TEST_P` needs in order to read its case
// through `GetParam`.
class DeliveryUpdates : public OutgoingMessages, public ::testing::WithParamInterface<DeliveryUpdate> {};

TEST_P(DeliveryUpdates, NeverMoveBackFromDeliveredOrRead) {
  testing::insert_message(ann_, {.id = "m1", .peer_id = bob_id_, .direction = "outgoing",
                                 .delivery_state = GetParam().stored});
  // The count is 1 even where the state stays as it was: for "read" reported as `Delivered` the
  // row is still matched and its transport becomes "lan". A caller can't take 1 to mean that the
  // state moved.
  EXPECT_EQ(must(update_message_delivery(ann_, "m1", GetParam().reported, "lan")), 1u);
  EXPECT_EQ(row_text(ann_, "SELECT delivery_state FROM messages WHERE id = 'm1'"), GetParam().expected);
  EXPECT_EQ(row_text(ann_, "SELECT transport FROM messages WHERE id = 'm1'"), "lan");
}

// "failed" is not final, since a retry may still turn it into "sent_via_relay". From "delivered"
// the one step accepted here is to "read", and "read" accepts none.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeliveryUpdates,
    ::testing::Values(DeliveryUpdate{"encrypted_local", DeliveryState::SentViaLan, "sent_via_lan"},
                      DeliveryUpdate{"sent_via_relay", DeliveryState::Failed, "failed"},
                      DeliveryUpdate{"failed", DeliveryState::SentViaRelay, "sent_via_relay"},
                      DeliveryUpdate{"delivered", DeliveryState::SentViaLan, "delivered"},
                      DeliveryUpdate{"delivered", DeliveryState::Failed, "delivered"},
                      DeliveryUpdate{"delivered", DeliveryState::Read, "read"},
                      DeliveryUpdate{"read", DeliveryState::SentViaRelay, "read"},
                      DeliveryUpdate{"read", DeliveryState::EncryptedLocal, "read"},
                      DeliveryUpdate{"read", DeliveryState::Delivered, "read"}),
    [](const auto& case_info) {
      // GoogleTest wants unique names made of letters, digits and underscores. Joining the stored
      // and the reported state is enough, because no pair occurs twice in the list.
      return std::string(case_info.param.stored) + "_reported_" + std::string(to_text(case_info.param.reported));
    });

TEST_F(OutgoingMessages, DeliveryUpdatesNeedNoKeyAndIgnoreUnknownIds) {
  testing::insert_message(ann_, {.id = "m1", .peer_id = bob_id_, .direction = "outgoing",
                                 .delivery_state = "encrypted_local"});
  // Locked on purpose: an outcome can arrive after the user locked the vault, and recording it
  // touches only unsealed columns.
  ann_.lock();
  EXPECT_EQ(must(update_message_delivery(ann_, "m1", DeliveryState::SentViaRelay, "relay")), 1u);
  EXPECT_EQ(must(update_message_delivery(ann_, "nope", DeliveryState::SentViaRelay, "relay")), 0u);
}

TEST_F(OutgoingMessages, InsertMessageNeedsTheKeyAndAFreshId) {
  StoredMessage message;
  message.id = "m1";
  message.peer_id = bob_id_;
  message.text = "t";
  must(insert_message(ann_, message));
  auto twice = insert_message(ann_, message);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().is<StoreError::Sql>());
  ann_.lock();
  // A fresh id, so that the failure that follows can come only from the lock and not from the
  // duplicate "m1".
  message.id = "m2";
  auto locked = insert_message(ann_, message);
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().is<StoreError::VaultLocked>());
}

}  // namespace
}  // namespace quorvane::store
