// Messages sent with raw attachments: inline or chunked, the sender's own
// copy, Note to Self.

#include <gtest/gtest.h>

#include <algorithm>

#include "common/base64.hpp"
#include "store/attachments.hpp"
#include "store/raw_attachment_send.hpp"
#include "store/test_conversation.hpp"
#include "store/test_messages.hpp"

namespace quorvane::store {
namespace {

using testing::must;

// Ann sends to Bob, who has been introduced to her. Sending only returns the envelopes; a test
// hands them to Bob itself, so it can choose the order in which they arrive or leave some out.
class RawAttachmentSend : public testing::TwoVaultTest {
 protected:
  void SetUp() override {
    TwoVaultTest::SetUp();
    introduce(ann_, bob_, /*with_opk=*/false);
  }

  // The id is the same on each call, so a test can look the file up by it, and two senders using
  // this helper name the same attachment. The content follows from the size, so a test can make it
  // again to compare instead of keeping it.
  static RawAttachmentInput attachment(std::size_t size, std::string mime_type = "application/octet-stream") {
    return RawAttachmentInput{"att_0123456789abcdef0123456789abcdef", "file.bin", std::move(mime_type),
                              testing::secret_copy(testing::patterned_bytes(size))};
  }

  OutgoingDmWithChunks send_with(std::string_view to, RawAttachmentInput input, std::string_view text = "") {
    return must(encrypt_outgoing_dm_with_raw_attachment(ann_, to, text, std::nullopt, std::move(input), "local"));
  }
};

// 65536 bytes is the largest size that still goes inline: the announcement counts no chunks and
// carries the whole content itself.
TEST_F(RawAttachmentSend, UpTo64KiBTravelsInline) {
  const OutgoingDmWithChunks sent = send_with(bob_id_, attachment(65536));
  EXPECT_TRUE(sent.chunk_envelopes.empty());
  const crypto::DecryptedMessageBody body = testing::peek_body(bob_, sent.envelope.value());
  ASSERT_TRUE(body.attachment);
  EXPECT_EQ(body.attachment->chunk_count, 0);
  EXPECT_EQ(base64::decode(body.attachment->data_b64).value(), testing::patterned_bytes(65536));
}

// One byte over the inline limit is enough to switch to chunks. The announcement then has a chunk
// count and empty data, and the content comes only in the chunks.
TEST_F(RawAttachmentSend, LargerFilesFollowInChunks) {
  const OutgoingDmWithChunks sent = send_with(bob_id_, attachment(65537), "see attached");
  ASSERT_EQ(sent.chunk_envelopes.size(), 2u);
  EXPECT_EQ(sent.message.text, "see attached");
  ASSERT_TRUE(sent.message.attachment);
  EXPECT_EQ(sent.message.attachment->size_bytes, 65537u);
  EXPECT_EQ(sent.message.attachment->total_chunks, 0) << "the sender's copy is complete";

  const crypto::DecryptedMessageBody announcement = testing::peek_body(bob_, sent.envelope.value());
  ASSERT_TRUE(announcement.attachment);
  EXPECT_EQ(announcement.attachment->chunk_count, 2);
  EXPECT_EQ(announcement.attachment->data_b64, "");
  // 65537 bytes split into one full chunk and a last one holding the single byte left over.
  const std::size_t sizes[] = {65536, 1};
  for (std::uint16_t index = 0; index < 2; ++index) {
    const crypto::DecryptedMessageBody body = testing::peek_body(bob_, sent.chunk_envelopes[index].envelope);
    const auto* chunk = std::get_if<crypto::message_kind::FileChunk>(&body.kind);
    ASSERT_NE(chunk, nullptr);
    EXPECT_EQ(chunk->attachment_id, "att_0123456789abcdef0123456789abcdef");
    EXPECT_EQ(chunk->chunk_index, index);
    EXPECT_EQ(chunk->total_chunks, 2);
    EXPECT_EQ(base64::decode(chunk->data_b64).value().size(), sizes[index]);
    // A chunk travels as a message of its own, so it must not share the announcement's id.
    EXPECT_NE(sent.chunk_envelopes[index].envelope.id, sent.envelope->id);
  }
}

TEST_F(RawAttachmentSend, AnImageIsWholeForItsSenderThoughChunked) {
  const OutgoingDmWithChunks sent = send_with(bob_id_, attachment(200'000, "image/png"));
  ASSERT_TRUE(sent.message.attachment);
  EXPECT_EQ(sent.message.attachment->total_chunks, 0);
  // The content is only patterned bytes under an image type, and no preview comes of it.
  EXPECT_EQ(sent.message.attachment->preview_data_url, std::nullopt);
  // Read back from Ann's vault, not Bob's: her copy holds all 200000 bytes without any chunk
  // having been delivered.
  auto stored = get_attachment_bytes(ann_, sent.message.attachment->attachment_id);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->content.size(), 200'000u);
}

// One MiB would make 16 chunks for another peer; here none are returned, and the message counts as
// delivered at once.
TEST_F(RawAttachmentSend, NoteToSelfKeepsTheFileWithoutChunks) {
  const OutgoingDmWithChunks sent = send_with(ann_id_, attachment(1 << 20));
  EXPECT_TRUE(sent.chunk_envelopes.empty());
  // There is still an envelope to return, but its payload is empty.
  EXPECT_EQ(sent.envelope->payload_b64, "");
  EXPECT_EQ(sent.message.delivery_state, DeliveryState::Delivered);
  EXPECT_EQ(must(get_attachment_bytes(ann_, "att_0123456789abcdef0123456789abcdef")).content.size(), 1u << 20);
}

// The text is trimmed before it is stored, so " hi " becomes "hi". The transport named by the
// caller decides the delivery state.
TEST_F(RawAttachmentSend, WithoutAnAttachmentItIsAPlainMessage) {
  const OutgoingDmWithChunks sent =
      must(encrypt_outgoing_dm_with_raw_attachment(ann_, bob_id_, " hi ", std::nullopt, std::nullopt, "relay"));
  EXPECT_TRUE(sent.chunk_envelopes.empty());
  EXPECT_EQ(sent.message.text, "hi");
  EXPECT_EQ(sent.message.delivery_state, DeliveryState::SentViaRelay);
  EXPECT_FALSE(sent.message.attachment);

  // Trimming leaves nothing of this text, and there is no attachment to make up for it, so the
  // message is refused.
  auto blank = encrypt_outgoing_dm_with_raw_attachment(ann_, bob_id_, " ", std::nullopt, std::nullopt, "local");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().to_string(), "invalid workspace operation: Message text or attachment is required");
}

TEST_F(RawAttachmentSend, RefusedFilesAndLockedVaults) {
  // Zero bytes lies below the allowed range. Its upper end, 4194304, is 64 chunks of 65536 bytes.
  auto empty = encrypt_outgoing_dm_with_raw_attachment(ann_, bob_id_, "x", std::nullopt, attachment(0), "local");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(),
            "crypto error: invalid or unsupported invite bundle: attachment size 0 exceeds allowed 1..=4194304 bytes "
            "(4 MiB)");
  // The refusal comes before the message is recorded, so the text "x" is not left behind without
  // its file.
  EXPECT_EQ(testing::count_rows(ann_, "SELECT COUNT(*) FROM messages"), 0);

  ann_.lock();
  // The blank text alone would be refused as well; getting `VaultLocked` shows that the lock is
  // checked first.
  auto locked = encrypt_outgoing_dm_with_raw_attachment(ann_, bob_id_, "", std::nullopt, std::nullopt, "local");
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().is<StoreError::VaultLocked>());
}

// Another peer who names the same attachment id, before or after the
// announcement, neither changes what is expected nor completes the file.
class AttachmentOfAnotherSender : public RawAttachmentSend {
 protected:
  // Mallory is introduced to Bob just as Ann is, so what the tests see depends on who sent an
  // envelope, not on her being a stranger to him.
  void SetUp() override {
    RawAttachmentSend::SetUp();
    must(mallory_.initialize_identity("Mallory", std::nullopt, std::nullopt));
    introduce(mallory_, bob_, /*with_opk=*/false);
  }

  // Same id, size and chunk count as Ann's file, with other content from the pattern's second
  // argument. Only a comparison of the bytes can tell the two files apart.
  OutgoingDmWithChunks mallory_sends_the_same_id() {
    RawAttachmentInput forged = attachment(70'000);
    forged.bytes = testing::secret_copy(testing::patterned_bytes(70'000, 99));
    return must(encrypt_outgoing_dm_with_raw_attachment(mallory_, bob_id_, "mine", std::nullopt, forged, "local"));
  }

  // The attachment built here serves only for its id. The content is compared, since a size check
  // would pass for Mallory's file too.
  void expect_ann_file_at_bob() {
    const StoredAttachment stored = must(get_attachment_bytes(bob_, attachment(70'000).attachment_id));
    EXPECT_TRUE(std::ranges::equal(stored.content, testing::patterned_bytes(70'000)));
  }

  // Declared before the vault that lives in it: members are destroyed in reverse order, so the
  // vault goes before its directory.
  testing::TempDir mallory_dir_;
  ChatVault mallory_ = testing::open_vault(mallory_dir_ / "mallory.db", options_with(clock_));
};

TEST_F(AttachmentOfAnotherSender, CannotReplaceTheAnnouncementNorSupplyChunks) {
  const OutgoingDmWithChunks sent = send_with(bob_id_, attachment(70'000));
  const OutgoingDmWithChunks forged = mallory_sends_the_same_id();
  ASSERT_EQ(forged.chunk_envelopes.size(), 2u);
  // Ann's announcement reaches Bob first, so the id is already tied to her file when Mallory's
  // envelopes arrive.
  receive(bob_, sent.envelope.value());

  EXPECT_FALSE(process_incoming_envelope(bob_, forged.envelope.value(), "relay"));
  for (const auto& [index, chunk] : forged.chunk_envelopes) {
    EXPECT_FALSE(process_incoming_envelope(bob_, chunk, "relay"));
  }
  // Counted before Ann's chunks are delivered, so a row here could only be one of Mallory's.
  EXPECT_EQ(testing::count_rows(bob_, "SELECT COUNT(*) FROM attachment_chunks"), 0);
  for (const auto& [index, chunk] : sent.chunk_envelopes) {
    receive(bob_, chunk);
  }
  expect_ann_file_at_bob();
}

// The opposite order: Bob has no announcement yet, so chunks from both senders arrive under one
// id, with Mallory's ahead of Ann's.
TEST_F(AttachmentOfAnotherSender, ChunksThatCameFirstDoNotBlockTheAnnouncedFile) {
  const OutgoingDmWithChunks sent = send_with(bob_id_, attachment(70'000));
  const OutgoingDmWithChunks forged = mallory_sends_the_same_id();
  for (const auto& [index, chunk] : forged.chunk_envelopes) {
    receive(bob_, chunk);
  }
  for (const auto& [index, chunk] : sent.chunk_envelopes) {
    receive(bob_, chunk);
  }
  // Arrives last, so the file has to be put together from chunks already received, and from Ann's
  // alone: 65536 and 4464 bytes. Mallory's announcement is not delivered in this test.
  receive(bob_, sent.envelope.value());
  expect_ann_file_at_bob();
}

}  // namespace
}  // namespace quorvane::store
