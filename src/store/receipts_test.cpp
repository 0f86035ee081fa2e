// Delivery and read receipts built by the receiving side.

#include <gtest/gtest.h>

#include "store/receipts.hpp"
#include "store/test_conversation.hpp"
#include "store/test_messages.hpp"
#include "store/vault_meta.hpp"

namespace quorvane::store {
namespace {

using testing::must;

// The fixture for both kinds of receipt. In most cases Bob's vault is the receiving side under
// test, and Ann's vault opens the envelope he builds, so the checks see what the sender would
// read.
class Receipts : public testing::TwoVaultTest {
 protected:
  // Ann writes to Bob, so Bob holds a session and one unread message.
  std::string ann_writes(std::string_view text = "hello") {
    // Only the first call introduces the two. A second call in the same test goes on in the stored
    // session, so its message joins the same conversation and raises the unread count further.
    if (!must(ann_.load_session(bob_id_))) {
      introduce(ann_, bob_, /*with_opk=*/false);
    }
    const crypto::WireEnvelope envelope = send(ann_, bob_id_, text);
    receive(bob_, envelope);
    return envelope.id;
  }

  // The count comes back as text, so the tests compare it with "0" or "2" rather than with a
  // number.
  std::string unread(ChatVault& vault, const std::string& peer_id) {
    return row_text(vault, "SELECT unread_count FROM contacts WHERE peer_id = '" + peer_id + "'");
  }
};

TEST_F(Receipts, TheDeliveryReceiptNamesTheMessageUnderItsOwnId) {
  const std::string message_id = ann_writes();
  const crypto::WireEnvelope receipt = must(encrypt_delivery_receipt(bob_, ann_id_, message_id));
  EXPECT_EQ(receipt.from_peer_id, bob_id_);
  EXPECT_EQ(receipt.to_peer_id, ann_id_);
  EXPECT_EQ(receipt.sent_at_ms, clock_.now_ms());
  const crypto::DecryptedMessageBody body = testing::peek_body(ann_, receipt);
  EXPECT_EQ(body.client_msg_id, receipt.id);
  // The expected kind is given only the message id, so equality also requires the whole-file field
  // to keep its default for a plain text message.
  EXPECT_EQ(body.kind, crypto::MessageKind(crypto::message_kind::DeliveryReceipt{message_id}));
  EXPECT_EQ(body.text, "");
}

TEST_F(Receipts, ADeliveryReceiptNeverOpensAConversation) {
  introduce(bob_, ann_, /*with_opk=*/false);  // a bundle, but no session
  auto failed = encrypt_delivery_receipt(bob_, ann_id_, "m1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "contact " + ann_id_ + " not found");
  EXPECT_FALSE(must(bob_.load_session(ann_id_)));

  bob_.lock();
  // The session is still missing here, yet the error changes, because the vault key is asked for
  // before the session is looked up.
  auto locked = encrypt_delivery_receipt(bob_, ann_id_, "m1");
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().is<StoreError::VaultLocked>());
}

TEST_F(Receipts, MarkingReadResetsTheCountAndBuildsOneReceipt) {
  ann_writes("one");
  const std::string newest = ann_writes("two");
  EXPECT_EQ(unread(bob_, ann_id_), "2");

  const auto receipt = must(mark_conversation_read_and_receipt(bob_, ann_id_));
  ASSERT_TRUE(receipt);
  EXPECT_EQ(unread(bob_, ann_id_), "0");
  const crypto::DecryptedMessageBody body = testing::peek_body(ann_, *receipt);
  EXPECT_EQ(body.kind, crypto::MessageKind(crypto::message_kind::ReadReceipt{newest}));
  EXPECT_EQ(body.client_msg_id, receipt->id);

  // Nothing unread any more: no receipt, even with receipts on.
  EXPECT_FALSE(must(mark_conversation_read_and_receipt(bob_, ann_id_)));
  // A peer without a contact row has no count to read. That is taken as 0 unread, so the answer is
  // an empty result and not an error.
  EXPECT_FALSE(must(mark_conversation_read_and_receipt(bob_, "quor_000000000000000000000009")));
}

TEST_F(Receipts, TheSettingDecidesWhetherAReceiptIsBuilt) {
  // Only "0" turns receipts off. An absent setting counts as on, and so does a value the flag
  // doesn't know, such as "no".
  const std::pair<std::optional<std::string_view>, bool> cases[] = {
      {"0", false}, {"1", true}, {std::nullopt, true}, {"no", true}};
  for (const auto& [setting, sent] : cases) {
    if (setting) {
      must(bob_.set_meta(meta::kSendReadReceipts, *setting));
    } else {
      must(sql::execute(bob_.connection(), "DELETE FROM meta WHERE key = ?1", meta::kSendReadReceipts));
    }
    // Each pass needs a fresh message: the pass before cleared the count, and with nothing unread
    // no receipt would come whatever the setting says.
    ann_writes();
    EXPECT_EQ(must(mark_conversation_read_and_receipt(bob_, ann_id_)).has_value(), sent) << setting.value_or("absent");
    // The count is cleared before the setting is read, so it drops to 0 in the "0" case too.
    EXPECT_EQ(unread(bob_, ann_id_), "0");
  }
}

TEST_F(Receipts, ADeletedNewestMessageIsStillNamed) {
  ann_writes("one");
  const std::string newest = ann_writes("two");
  // The query for the newest message doesn't look at `is_deleted`, so the receipt names "two" and
  // doesn't fall back to "one".
  must(sql::execute(bob_.connection(), "UPDATE messages SET is_deleted = 1 WHERE id = ?1", newest));
  const auto receipt = must(mark_conversation_read_and_receipt(bob_, ann_id_));
  ASSERT_TRUE(receipt);
  EXPECT_EQ(testing::peek_body(ann_, *receipt).kind, crypto::MessageKind(crypto::message_kind::ReadReceipt{newest}));
}

TEST_F(Receipts, NoteToSelfAndUnreachablePeersGetNoReceipt) {
  must(ensure_self_notes_contact(ann_));
  // Without a WHERE clause this reaches every contact of Ann's, her own row included. Her notes
  // then pass the unread check and stop only where the peer id is compared with her own.
  must(sql::execute(ann_.connection(), "UPDATE contacts SET unread_count = 3"));
  EXPECT_FALSE(must(mark_conversation_read_and_receipt(ann_, ann_id_)));
  EXPECT_EQ(unread(ann_, ann_id_), "0");

  // Unread but without any session or bundle: the receipt cannot be built.
  must(ensure_contact_from_x3dh(ann_, bob_id_, crypto::PublicKey32{}, crypto::PublicKey32{}));
  testing::insert_message(ann_, {.id = "m1", .peer_id = bob_id_});
  must(sql::execute(ann_.connection(), "UPDATE contacts SET unread_count = 1 WHERE peer_id = ?1", bob_id_));
  // A failed build comes back as an empty result rather than an error, so must() accepts it.
  EXPECT_FALSE(must(mark_conversation_read_and_receipt(ann_, bob_id_)));
  EXPECT_EQ(unread(ann_, bob_id_), "0");
}

// Counting and clearing need no key, so both are done before the vault is found locked. The error
// therefore arrives with the count already at 0. Receipts have to be on for this: with them off,
// the call returns empty before it asks for the key.
TEST_F(Receipts, ALockedVaultStillResetsTheCount) {
  ann_writes();
  bob_.lock();
  auto locked = mark_conversation_read_and_receipt(bob_, ann_id_);
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().is<StoreError::VaultLocked>());
  EXPECT_EQ(unread(bob_, ann_id_), "0");
}

}  // namespace
}  // namespace quorvane::store
