// How long a direct message may be: what fits one envelope goes, what
// cannot is refused before anything is stored, on every path that seals a
// text, and one kept past the bound is never sent again.

#include <gtest/gtest.h>

#include "store/dm_sealing.hpp"
#include "store/kept_envelopes.hpp"
#include "store/message_changes.hpp"
#include "store/message_rows.hpp"
#include "store/message_size.hpp"
#include "store/raw_attachment_send.hpp"
#include "store/retry_queue.hpp"
#include "store/test_conversation.hpp"
#include "store/test_messages.hpp"

namespace quorvane::store {
namespace {

using testing::count_rows;
using testing::must;

// Each takes six bytes in the body's JSON: the costliest character there is.
std::string control_characters(std::size_t count) { return std::string(count, '\x01'); }

class MessageSize : public testing::TwoVaultTest {
 protected:
  void SetUp() override {
    TwoVaultTest::SetUp();
    introduce(ann_, bob_, /*with_opk=*/true);
    must(sql::execute(ann_.connection(), "UPDATE contacts SET disappearing_ttl_secs = 3600 WHERE peer_id = ?1",
                      bob_id_));
  }

  std::string stored_text(const std::string& message_id) {
    auto found = must(find_live_outgoing_message(ann_, bob_id_, message_id));
    return found ? found->message.text : std::string();
  }
};

// The first message's X3DH header, a reply and a timer are the most a text
// travels with; the page holds texts to the same JSON length.
TEST_F(MessageSize, TheLongestTextsThatAlwaysFitTravelInOneEnvelope) {
  const OutgoingDm first = must(encrypt_outgoing_dm_rich(ann_, bob_id_, "hi", std::nullopt, std::nullopt, "local"));
  for (const std::string& text : {control_characters(kMessageCharsAlwaysSent), std::string(144'880, 'a')}) {
    const OutgoingDm sent =
        must(encrypt_outgoing_dm_rich(ann_, bob_id_, text, first.message.id, std::nullopt, "local"));
    ASSERT_TRUE(sent.envelope);
    EXPECT_LE(sent.envelope->payload_b64.size(), crypto::kMaxEnvelopePayloadB64Bytes);
    EXPECT_TRUE(sent.envelope->decode_payload().value().x3dh_init);
    EXPECT_TRUE(sent.message.expires_at_ms);
  }
}

TEST_F(MessageSize, TheLongestPlaintextSealsWithinTheBoundAndOneByteMoreIsRefused) {
  const std::vector<std::uint8_t> longest(kMaxSealedPlaintextBytes, '"');
  auto sealed = must(seal_plaintext_for_peer(ann_, must(obtain_sending_session(ann_, bob_id_)), longest,
                                             EnvelopeAddress{"00000000-0000-4000-8000-000000000000", bob_id_, 1}));
  EXPECT_TRUE(sealed.payload.x3dh_init);
  EXPECT_LE(sealed.envelope.payload_b64.size(), crypto::kMaxEnvelopePayloadB64Bytes);

  const std::vector<std::uint8_t> longer(kMaxSealedPlaintextBytes + 1, 'a');
  auto refused = seal_plaintext_for_peer(ann_, must(obtain_sending_session(ann_, bob_id_)), longer,
                                         EnvelopeAddress{"00000000-0000-4000-8000-000000000001", bob_id_, 2});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is_message_too_long(refused.error()));
  const std::vector<std::uint8_t> next_plaintext(8, 'a');
  auto next = must(seal_plaintext_for_peer(ann_, must(obtain_sending_session(ann_, bob_id_)), next_plaintext,
                                           EnvelopeAddress{"00000000-0000-4000-8000-000000000002", bob_id_, 3}));
  EXPECT_EQ(next.payload.header.n, sealed.payload.header.n + 1) << "the refusal did not move the session on";
}

TEST_F(MessageSize, ATextPastOneEnvelopeIsRefusedNamingTheLengthAndNothingIsStored) {
  for (const std::string& text : {std::string(1'000'000, 'a'), control_characters(25'000)}) {
    auto refused = encrypt_outgoing_dm_rich(ann_, bob_id_, text, std::nullopt, std::nullopt, "local");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "invalid workspace operation: " + std::string(kMessageTooLong));
    EXPECT_NE(refused.error().to_string().find("24,000 characters"), std::string::npos);
  }
  EXPECT_EQ(count_rows(ann_, "SELECT COUNT(*) FROM messages"), 0);
  EXPECT_FALSE(must(ann_.load_session(bob_id_))) << "no session was opened for it";
  // To oneself nothing travels, so any length is kept.
  EXPECT_TRUE(encrypt_outgoing_dm_rich(ann_, ann_id_, std::string(1'000'000, 'a'), std::nullopt, std::nullopt,
                                       "local"));
}

TEST_F(MessageSize, AnEditPastOneEnvelopeIsRefusedAndTheMessageKeepsItsText) {
  const OutgoingDm sent = must(encrypt_outgoing_dm_rich(ann_, bob_id_, "short", std::nullopt, std::nullopt, "local"));
  auto refused = edit_dm_message(ann_, bob_id_, sent.message.id, std::string(1'000'000, 'a'));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is_message_too_long(refused.error()));
  EXPECT_EQ(stored_text(sent.message.id), "short");
  EXPECT_TRUE(edit_dm_message(ann_, bob_id_, sent.message.id, control_characters(kMessageCharsAlwaysSent)));
}

// A message still waiting is sealed with its edited text and its inline
// file when a road comes: an edit that would take it past one envelope is
// refused before anything changes, while the same text is a fine edit of a
// message that went already (the edit travels alone).
TEST_F(MessageSize, AnEditThatWouldGrowAWaitingMessageWithItsFilePastOneEnvelopeIsRefused) {
  RawAttachmentInput file{"att_0123456789abcdef0123456789abcdef", "notes.bin", "application/octet-stream",
                          testing::secret_copy(testing::patterned_bytes(60 * 1024, 9))};
  const OutgoingDmWithChunks sent = must(
      encrypt_outgoing_dm_with_raw_attachment(ann_, bob_id_, "with a file", std::nullopt, std::move(file), "local"));
  ASSERT_TRUE(sent.chunk_envelopes.empty()) << "the file goes inline";
  const std::string long_text(100'000, 'a');

  auto refused = edit_dm_message(ann_, bob_id_, sent.message.id, long_text);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "invalid workspace operation: " + std::string(kMessageTooLong));
  EXPECT_EQ(stored_text(sent.message.id), "with a file");
  EXPECT_TRUE(must(reencrypt_dm_with_chunks_for_retry(ann_, bob_id_, sent.message.id)).envelope)
      << "the message still goes";

  must(edit_dm_message(ann_, bob_id_, sent.message.id, "a short edit"));
  EXPECT_EQ(stored_text(sent.message.id), "a short edit");
  must(sql::execute(ann_.connection(), "UPDATE messages SET delivery_state = 'delivered' WHERE id = ?1",
                    sent.message.id));
  must(edit_dm_message(ann_, bob_id_, sent.message.id, long_text));
  EXPECT_EQ(stored_text(sent.message.id), long_text);
}

// An older build stored messages that can never travel: one sealed into an
// envelope past what any relay takes, one too long to seal at all. Each
// reads failed once the queue meets it and leaves the queue for good, so no
// flush looks at it again nor holds back what was written after it; it stays
// in the conversation with its text, and a retry asked for says why, or
// sends it once an edit has shortened it.
TEST_F(MessageSize, AMessageAnOlderBuildStoredTooLongLeavesTheQueueAndReadsFailed) {
  const std::string long_text(1'000'000, 'a');
  const std::string kept = "00000000-0000-4000-8000-00000000000a";
  const std::string unsealed = "00000000-0000-4000-8000-00000000000b";
  for (const auto& [id, sent_at_ms] : {std::pair{kept, 1'000}, std::pair{unsealed, 2'000}}) {
    testing::insert_message(ann_, {.id = id,
                                   .peer_id = bob_id_,
                                   .text = long_text,
                                   .sent_at_ms = sent_at_ms,
                                   .direction = "outgoing",
                                   .delivery_state = "encrypted_local",
                                   .transport = "local"});
  }
  crypto::WireEnvelope oversize{.id = kept, .from_peer_id = ann_id_, .to_peer_id = bob_id_, .sent_at_ms = 1'000,
                                .payload_b64 = std::string(crypto::kMaxEnvelopePayloadB64Bytes + 4, 'A')};
  must(KeptEnvelopeSlot::of_message(bob_id_, kept).keep(ann_, oversize));

  const auto queued = [&] {
    std::vector<std::string> ids;
    for (const auto& waiting : must(list_pending_outgoing_dms(ann_, 100))) ids.push_back(waiting.message_id);
    return ids;
  };
  ASSERT_EQ(queued(), (std::vector<std::string>{kept, unsealed}));
  for (const std::string& id : {kept, unsealed}) {
    auto retry = reencrypt_dm_with_chunks_for_retry(ann_, bob_id_, id);
    ASSERT_FALSE(retry) << id;
    EXPECT_TRUE(is_message_too_long(retry.error())) << id;
  }
  EXPECT_TRUE(queued().empty());
  EXPECT_TRUE(must(room_to_seal(ann_, bob_id_, KeptShare::Messages)));
  const OutgoingDm after = must(encrypt_outgoing_dm_rich(ann_, bob_id_, "after", std::nullopt, std::nullopt, "local"));
  EXPECT_TRUE(after.envelope) << "sealed at once: nothing waits before it";
  EXPECT_EQ(queued(), std::vector<std::string>{after.message.id});

  for (const std::string& id : {kept, unsealed}) {
    auto found = must(find_live_outgoing_message(ann_, bob_id_, id));
    ASSERT_TRUE(found) << id;
    EXPECT_EQ(found->message.delivery_state, DeliveryState::Failed) << id;
    EXPECT_EQ(found->message.text, long_text) << id;
    auto asked = reencrypt_dm_with_chunks_for_retry(ann_, bob_id_, id);
    ASSERT_FALSE(asked) << id;
    EXPECT_TRUE(is_message_too_long(asked.error())) << id;
  }
  EXPECT_EQ(queued(), std::vector<std::string>{after.message.id});

  // Shortened by an edit, a retry seals it, and it waits in the queue until
  // a road confirms it.
  must(edit_dm_message(ann_, bob_id_, unsealed, "shortened"));
  const OutgoingDmWithChunks retried = must(reencrypt_dm_with_chunks_for_retry(ann_, bob_id_, unsealed));
  ASSERT_TRUE(retried.envelope);
  EXPECT_EQ(queued(), (std::vector<std::string>{unsealed, after.message.id}));
}

}  // namespace
}  // namespace quorvane::store
