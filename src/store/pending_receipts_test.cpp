// Receipts no road confirmed yet: one per message for delivery, one per
// conversation for reading; gone with the conversation.

#include "store/pending_receipts.hpp"

#include <gtest/gtest.h>

#include "store/contacts.hpp"
#include "store/kept_outbox_testkit.hpp"
#include "store/message_history.hpp"
#include "store/receipts.hpp"
#include "store/sql_steps.hpp"

namespace quorvane::store {
namespace {

using testing::must;
namespace kind = crypto::message_kind;

class PendingReceipts : public testing::KeptOutboxTest {
 protected:
  void SetUp() override {
    KeptOutboxTest::SetUp();
    second_ = send(ann_, bob_id_, "second");
    receive(bob_, second_);
  }

  std::vector<PendingReceipt> kept_by_bob() { return must(list_pending_receipts(bob_, 25)); }
  // What Ann reads in the receipt's envelope as it would go now.
  std::optional<crypto::MessageKind> going_out(const PendingReceipt& receipt) {
    return read_by(ann_, must(encrypt_pending_receipt(bob_, receipt)));
  }

  crypto::WireEnvelope second_;
};

TEST_F(PendingReceipts, KeptUntilSettledOncePerMessageAndTheReadOnceForTheNewest) {
  const auto delivered = must(keep_receipt(bob_, ann_id_, first_.id, ReceiptKind::Delivered));
  EXPECT_TRUE(must(incoming_message_stored(bob_, ann_id_, first_.id)));
  EXPECT_FALSE(must(incoming_message_stored(bob_, ann_id_, "never-received")));
  const auto read = must(mark_conversation_read_and_keep_receipt(bob_, ann_id_));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->message_id, second_.id) << "the newest read covers the rest";

  const auto kept = kept_by_bob();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(going_out(kept[0]), crypto::MessageKind(kind::DeliveryReceipt{first_.id}));
  EXPECT_EQ(going_out(kept[1]), crypto::MessageKind(kind::ReadReceipt{second_.id}));

  // Kept again after it was listed: settling the older listing keeps it.
  must(keep_receipt(bob_, ann_id_, first_.id, ReceiptKind::Delivered));
  must(settle_pending_receipt(bob_, delivered));
  EXPECT_EQ(kept_by_bob().size(), 2u);
  must(settle_pending_receipt(bob_, kept_by_bob()[0]));
  EXPECT_EQ(must(list_pending_receipts(bob_, 25, ann_id_)).size(), 1u);
  EXPECT_TRUE(must(list_pending_receipts(bob_, 25, std::string_view("someone else"))).empty());
}

TEST_F(PendingReceipts, AReadReceiptKeptAgainReplacesTheEarlierOne) {
  must(keep_receipt(bob_, ann_id_, first_.id, ReceiptKind::Read));
  const auto newer = must(keep_receipt(bob_, ann_id_, second_.id, ReceiptKind::Read));
  const auto kept = kept_by_bob();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0], newer);
}

TEST_F(PendingReceipts, GoWithTheConversation) {
  must(keep_receipt(bob_, ann_id_, first_.id, ReceiptKind::Delivered));
  must(clear_dm_history(bob_, ann_id_));
  EXPECT_TRUE(kept_by_bob().empty()) << "cleared";

  const auto third = send(ann_, bob_id_, "third");
  receive(bob_, third);
  must(keep_receipt(bob_, ann_id_, third.id, ReceiptKind::Delivered));
  must(delete_contact(bob_, ann_id_));
  introduce(bob_, ann_, /*with_opk=*/true);
  EXPECT_TRUE(kept_by_bob().empty()) << "deleted";
}

// A message that expired on its way or since still arrived: its delivery
// receipt goes; a read receipt for it is dropped when it would go.
TEST_F(PendingReceipts, OnlyAReadReceiptWhoseMessageIsGoneIsDroppedWhenItWouldGo) {
  const auto delivered = must(keep_receipt(bob_, ann_id_, first_.id, ReceiptKind::Delivered));
  const auto read = must(keep_receipt(bob_, ann_id_, first_.id, ReceiptKind::Read));
  ASSERT_TRUE(sql::execute(bob_.connection(), "DELETE FROM messages WHERE id = ?1", first_.id));
  EXPECT_EQ(going_out(read), std::nullopt);
  EXPECT_NE(going_out(delivered), std::nullopt);
  EXPECT_EQ(kept_by_bob().size(), 1u);
}

}  // namespace
}  // namespace quorvane::store
