/*
 * Checks what recording a call returns and what the conversation then lists, and that a locked
 * vault refuses it. A table of inputs drives the first test: each case is recorded, its returned
 * message is compared field by field, and the list is read once at the end.
 */
#include "store/call_log.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/hex.hpp"
#include "crypto/kdf.hpp"
#include "store/message_history.hpp"
#include "store/test_messages.hpp"

namespace quorvane::store {
namespace {

constexpr std::string_view kPeer = "quor_0123456789abcdef01234567";  // no contact row needed

using CallLog = testing::UnlockedVaultTest;

TEST_F(CallLog, RecordsDirectionMediaAndOutcome) {
  struct Case {
    std::string direction;
    std::string media;
    std::string outcome;
    std::uint64_t duration;
    MessageDirection stored_direction;
    std::string text;
  };
  // The third case shows that the comparisons are exact: "Incoming" is stored as outgoing and
  // "VIDEO" as audio, while the quotes in the outcome are escaped. The fourth passes empty texts
  // and the largest 64-bit duration, which must keep all its digits.
  const Case cases[] = {
      {"incoming", "video", "answered", 42, MessageDirection::Incoming,
       "::quorcall::{\"duration\":42,\"media\":\"video\",\"outcome\":\"answered\"}"},
      {"outgoing", "audio", "missed", 0, MessageDirection::Outgoing,
       "::quorcall::{\"duration\":0,\"media\":\"audio\",\"outcome\":\"missed\"}"},
      {"Incoming", "VIDEO", "say \"hi\"", 7, MessageDirection::Outgoing,
       "::quorcall::{\"duration\":7,\"media\":\"audio\",\"outcome\":\"say \\\"hi\\\"\"}"},
      {"", "screen", "", 18446744073709551615ULL, MessageDirection::Outgoing,
       "::quorcall::{\"duration\":18446744073709551615,\"media\":\"audio\",\"outcome\":\"\"}"},
  };
  for (const Case& c : cases) {
    // Each entry gets its own time, so the first case is strictly the oldest when the list is read
    // below.
    clock_.advance_ms(1);
    auto recorded = record_local_call_log(vault_, kPeer, c.direction, c.media, c.outcome, c.duration);
    ASSERT_TRUE(recorded) << recorded.error();
    const StoredMessage& m = *recorded;
    EXPECT_EQ(m.text, c.text);
    EXPECT_EQ(m.direction, c.stored_direction);
    EXPECT_EQ(m.peer_id, kPeer);
    EXPECT_EQ(m.sent_at_ms, clock_.now_ms());
    EXPECT_EQ(m.delivery_state, DeliveryState::Delivered);
    EXPECT_EQ(m.transport, "local");
    EXPECT_EQ(m.id.size(), 36U);
    // In the text form of a UUID the version digit follows eight digits, a hyphen, four digits and
    // a hyphen, hence index 14.
    EXPECT_EQ(m.id[14], '4');
    EXPECT_FALSE(m.reply_to_msg_id || m.attachment || m.edited_at_ms || m.expires_at_ms || m.is_deleted);

    // Members not set here keep their defaults, so the comparison also catches a ratchet counter
    // or a preview that recording should have left alone.
    CiphertextProof proof;
    proof.protocol = "WebRTC DTLS-SRTP + Signal Double Ratchet";
    proof.dh_pub_short = "dtls-srtp";
    proof.ciphertext_bytes = c.text.size();
    proof.ciphertext_sha256 = hex::encode(crypto::sha256(
        std::span(reinterpret_cast<const std::uint8_t*>(c.text.data()), c.text.size())));
    EXPECT_EQ(m.proof, proof);
    EXPECT_EQ(m.proof.ciphertext_sha256.size(), 64U);
  }

  // Stored like any message: the conversation lists them as recorded.
  auto listed = list_messages(vault_, kPeer, kConversationPageLimit);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), std::size(cases));
  EXPECT_EQ((*listed)[0].text, cases[0].text);
  EXPECT_EQ((*listed)[0].proof.protocol, "WebRTC DTLS-SRTP + Signal Double Ratchet");
}

TEST_F(CallLog, NeedsTheKey) {
  vault_.lock();
  auto recorded = record_local_call_log(vault_, kPeer, "incoming", "audio", "missed", 1);
  ASSERT_FALSE(recorded);
  EXPECT_TRUE(recorded.error().is<StoreError::VaultLocked>());
}

}  // namespace
}  // namespace quorvane::store
