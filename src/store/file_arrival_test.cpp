// A file sent in chunks reads delivered only once it is whole on the
// receiver: the receipt says so, a receipt that does not (the previous
// release answered a file's announcement) marks nothing, and a whole
// receipt settles the sender's upload. Nor is it read before then: the
// read receipt leaves out a file still arriving, and the sender takes no
// read receipt for a file the receiver never said it holds whole.

#include <gtest/gtest.h>

#include "store/attachments.hpp"
#include "store/file_arrival.hpp"
#include "store/pending_receipts.hpp"
#include "store/outgoing_chunks.hpp"
#include "store/raw_attachment_send.hpp"
#include "store/receipts.hpp"
#include "store/relay_refusals.hpp"
#include "store/retry_queue.hpp"
#include "store/test_conversation.hpp"
#include "store/test_messages.hpp"

namespace quorvane::store {
namespace {

using testing::must;

class FileArrival : public testing::TwoVaultTest {
 protected:
  void SetUp() override {
    TwoVaultTest::SetUp();
    introduce(ann_, bob_, /*with_opk=*/false);
    // Bob's program has said of an earlier file that it holds it whole.
    must(note_writes_whole_receipts(ann_, bob_id_));
  }

  // Ann's file of three chunks to Bob.
  OutgoingDmWithChunks send_file() {
    return must(encrypt_outgoing_dm_with_raw_attachment(
        ann_, bob_id_, "file", std::nullopt,
        RawAttachmentInput{kAttachmentId, "f.bin", "application/x-test",
                           testing::secret_copy(testing::patterned_bytes(140'000, 5))},
        "local"));
  }
  std::string ann_state(const std::string& id) {
    return row_text(ann_, "SELECT delivery_state FROM messages WHERE id = '" + id + "'");
  }
  crypto::message_kind::DeliveryReceipt receipt_in(const crypto::WireEnvelope& envelope) {
    return std::get<crypto::message_kind::DeliveryReceipt>(testing::peek_body(ann_, envelope).kind);
  }

  static constexpr const char* kAttachmentId = "att_0123456789abcdef0123456789abcdef";
};

TEST_F(FileArrival, OnlyAReceiptForTheWholeFileMarksItDelivered) {
  const OutgoingDmWithChunks sent = send_file();
  const std::string& id = sent.message.id;
  for (std::uint16_t index = 0; index < 3; ++index) {
    must(confirm_outgoing_chunk(ann_, id, index));
  }
  ASSERT_TRUE(must(mark_confirmed_by_relay(ann_, bob_id_, id)));
  ASSERT_EQ(ann_state(id), "sent_via_relay");

  // Bob holds the announcement and none of the chunks.
  const auto stored = std::get<incoming::DirectMessageStored>(receive(bob_, sent.envelope.value())).message;
  EXPECT_FALSE(arrived_whole(stored));
  EXPECT_TRUE(must(file_outstanding(bob_, ann_id_, id)));
  const crypto::WireEnvelope early = must(encrypt_delivery_receipt(bob_, ann_id_, id));
  EXPECT_FALSE(receipt_in(early).whole);
  EXPECT_EQ(receive(ann_, early), IncomingEnvelopeOutcome(incoming::DirectMessageChanged{bob_id_, id, "receipt_held"}));
  // The previous release answers the announcement with a receipt that names no file.
  const crypto::WireEnvelope previous_release =
      control(bob_, ann_id_, crypto::message_kind::DeliveryReceipt{.ack_msg_id = id});
  EXPECT_EQ(receive(ann_, previous_release),
            IncomingEnvelopeOutcome(incoming::DirectMessageChanged{bob_id_, id, "receipt_held"}));
  EXPECT_EQ(ann_state(id), "sent_via_relay");

  // The last chunk completes the file and names the message it belongs to.
  receive(bob_, sent.chunk_envelopes[0].envelope);
  receive(bob_, sent.chunk_envelopes[2].envelope);
  EXPECT_EQ(receive(bob_, sent.chunk_envelopes[1].envelope),
            IncomingEnvelopeOutcome(incoming::DirectMessageChanged{ann_id_, kAttachmentId, "file_chunk", id}));
  EXPECT_FALSE(must(file_outstanding(bob_, ann_id_, id)));
  const crypto::WireEnvelope whole = must(encrypt_delivery_receipt(bob_, ann_id_, id));
  EXPECT_TRUE(receipt_in(whole).whole);
  EXPECT_EQ(receive(ann_, whole), IncomingEnvelopeOutcome(incoming::DeliveryReceiptApplied{bob_id_, id}));
  EXPECT_EQ(ann_state(id), "delivered");
}

// The relay's confirmations may still be on their way when the receiver
// already holds the file: its receipt settles the upload, so nothing of the
// file goes again and the page hears the file whole. Another contact's
// receipt for the message changes nothing.
TEST_F(FileArrival, AWholeReceiptSettlesTheUploadOfItsOwnReceiverOnly) {
  const OutgoingDmWithChunks sent = send_file();
  const std::string& id = sent.message.id;
  receive(bob_, sent.envelope.value());
  for (const auto& chunk : sent.chunk_envelopes) {
    receive(bob_, chunk.envelope);
  }

  ChatVault carol = testing::open_vault(dir_ / "carol.db", options_with(clock_));
  const std::string carol_id = must(carol.initialize_identity("Carol", std::nullopt, std::nullopt)).peer_id;
  introduce(carol, ann_, /*with_opk=*/false);
  const crypto::WireEnvelope forged =
      control(carol, ann_id_, crypto::message_kind::DeliveryReceipt{.ack_msg_id = id, .whole = true});
  receive(ann_, forged);
  EXPECT_EQ(must(outgoing_chunks_left(ann_, id)), (std::vector<std::uint16_t>{0, 1, 2}));
  EXPECT_EQ(ann_state(id), "encrypted_local");

  // The page's count, shown short while the relay took part of the file, ends whole.
  EXPECT_EQ(receive(ann_, must(encrypt_delivery_receipt(bob_, ann_id_, id))),
            IncomingEnvelopeOutcome(incoming::DeliveryReceiptApplied{bob_id_, id, UploadProgress{3, 3}}));
  EXPECT_TRUE(must(outgoing_chunks_left(ann_, id)).empty());
  EXPECT_EQ(ann_state(id), "delivered");
  EXPECT_TRUE(must(reencrypt_dm_with_chunks_for_retry(ann_, bob_id_, id)).chunk_envelopes.empty());
}

// Bob opens the conversation while the file is still arriving: his read
// receipt names the text before it, and one naming the file (as the
// previous release sends) reads only the text at Ann. Once the file is
// whole, the read receipt for it follows its whole-file receipt.
TEST_F(FileArrival, AFileIsReadOnlyOnceTheReaderHoldsItWhole) {
  const crypto::WireEnvelope text = send(ann_, bob_id_, "before the file", "relay");
  const OutgoingDmWithChunks sent = send_file();
  const std::string& id = sent.message.id;
  for (std::uint16_t index = 0; index < 3; ++index) {
    must(confirm_outgoing_chunk(ann_, id, index));
  }
  ASSERT_TRUE(must(mark_confirmed_by_relay(ann_, bob_id_, id)));
  receive(bob_, text);
  receive(bob_, sent.envelope.value());

  const auto read = must(mark_conversation_read_and_receipt(bob_, ann_id_));
  ASSERT_TRUE(read);
  EXPECT_EQ(std::get<crypto::message_kind::ReadReceipt>(testing::peek_body(ann_, *read).kind).ack_msg_id, text.id)
      << "the newest message held whole";
  receive(ann_, control(bob_, ann_id_, crypto::message_kind::ReadReceipt{id}));
  EXPECT_EQ(ann_state(text.id), "read");
  EXPECT_EQ(ann_state(id), "sent_via_relay") << "Bob holds none of the file";

  for (const auto& chunk : sent.chunk_envelopes) {
    receive(bob_, chunk.envelope);
  }
  must(keep_read_receipt_again(bob_, ann_id_));
  const auto kept = must(list_pending_receipts(bob_, 10));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].message_id, id);
  EXPECT_EQ(kept[0].kind, ReceiptKind::Read);
  receive(ann_, must(encrypt_delivery_receipt(bob_, ann_id_, id)));
  EXPECT_EQ(ann_state(id), "delivered");
  receive(ann_, must(encrypt_pending_receipt(bob_, kept[0])).value());
  EXPECT_EQ(ann_state(id), "read");
}

}  // namespace
}  // namespace quorvane::store
