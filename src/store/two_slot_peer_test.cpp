// This program's vault against a peer written from the protocol's design
// alone, which keeps only two sessions per contact (two_slot_peer_testkit.hpp):
// however the session starts of both sides cross, every message and every
// receipt ends readable both ways.

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "crypto/pairwise_testkit.hpp"
#include "store/message_history.hpp"
#include "store/receipts.hpp"
#include "store/retry_queue.hpp"
#include "store/session_restart.hpp"
#include "store/test_conversation.hpp"
#include "store/two_slot_peer_testkit.hpp"
#include "store/unreadable_envelopes.hpp"

namespace quorvane::store::testing {
namespace {

class TwoSlotPeerTest : public TwoVaultTest {
 protected:
  void SetUp() override {
    TwoVaultTest::SetUp();
    program_bundle_ = must(ann_.build_public_bundle(true));
  }

  // The peer's envelopes the program cannot read: one sealed in a session
  // the program never had, one whose X3DH header names someone else.
  std::vector<crypto::WireEnvelope> unreadable_from_peer() {
    const crypto::testing::Party stranger;
    auto initiation = crypto::x3dh_initiate(stranger.identity, program_bundle_);
    EXPECT_TRUE(initiation);
    auto session = crypto::RatchetSession::init_sender(uuid::v4(), initiation->shared_secret, program_bundle_.spk_pub,
                                                       initiation->associated_data, initiation->header);
    EXPECT_TRUE(session);
    std::vector<crypto::WireEnvelope> envelopes;
    for (const bool with_header : {false, true}) {
      auto payload = session->encrypt(std::vector<std::uint8_t>{'{', '}'});
      EXPECT_TRUE(payload);
      if (!with_header) {
        payload->x3dh_init.reset();
      }
      envelopes.push_back(
          crypto::WireEnvelope::from_payload(uuid::v4(), peer_.peer_id(), ann_id_, clock_.now_ms(), *payload).value());
    }
    return envelopes;
  }

  // The program takes an envelope as its transports do: a stored text is
  // answered with a delivery receipt, a session start of its own goes on
  // the road, a sender who is no contact has their bundle fetched.
  StoreResult<IncomingEnvelopeOutcome> program_takes(const crypto::WireEnvelope& envelope) {
    auto outcome = process_incoming_envelope(ann_, envelope, "relay");
    if (!outcome) {
      return outcome;
    }
    if (const auto* stored = std::get_if<incoming::DirectMessageStored>(&*outcome)) {
      to_peer_.push_back(must(encrypt_delivery_receipt(ann_, peer_.peer_id(), stored->message.id)));
    } else if (const auto* applied = std::get_if<incoming::DeliveryReceiptApplied>(&*outcome)) {
      receipts_read_.insert(applied->ack_msg_id);
    } else if (const auto* held = std::get_if<incoming::DirectMessageChanged>(&*outcome);
               held && held->kind == incoming::kReceiptHeld) {
      receipts_read_.insert(held->message_id);
    } else if (std::holds_alternative<incoming::UnknownSender>(*outcome)) {
      must(take_unknown_senders_bundle(ann_, peer_.bundle()));
      must(start_due_session_restart(ann_, peer_.peer_id()));
    }
    hand_over_starts();
    return outcome;
  }

  // The session starts the program keeps go on the road, which takes
  // them, unless the road is not there yet.
  void hand_over_starts() {
    if (starts_wait_) {
      return;
    }
    for (const crypto::WireEnvelope& start : must(kept_session_starts(ann_, peer_.peer_id()))) {
      ++starts_handed_over_;
      to_peer_.push_back(start);
      must(settle_session_start(ann_, peer_.peer_id(), start.id));
    }
  }

  // A message of the program's, taken by the relay.
  std::string program_sends(std::string_view text) {
    crypto::WireEnvelope envelope = send(ann_, peer_.peer_id(), text, "relay");
    to_peer_.push_back(envelope);
    return envelope.id;
  }

  // What the program queued again goes again, sealed afresh.
  void program_retries() {
    for (const PendingOutgoingDm& pending : must(list_pending_outgoing_dms(ann_, 25))) {
      to_peer_.push_back(
          must(reencrypt_dm_with_chunks_for_retry(ann_, pending.peer_id, pending.message_id)).envelope.value());
      must(update_message_delivery(ann_, pending.message_id, DeliveryState::SentViaRelay, "relay"));
    }
  }

  std::string peer_sends(std::string_view text) {
    crypto::WireEnvelope envelope = peer_.send_text(program_bundle_, text);
    clock_.advance_ms(1000);
    to_program_.push_back(envelope);
    return envelope.id;
  }

  void peer_takes_the_road() {
    while (!to_peer_.empty()) {
      const crypto::WireEnvelope envelope = to_peer_.front();
      to_peer_.pop_front();
      if (auto receipt = peer_.receive(envelope)) {
        to_program_.push_back(*receipt);
      }
    }
  }

  void program_takes_the_road() {
    while (!to_program_.empty()) {
      const crypto::WireEnvelope envelope = to_program_.front();
      to_program_.pop_front();
      EXPECT_TRUE(program_takes(envelope)) << envelope.id;
    }
  }

  // Both take what waits for them until nothing does.
  void settle() {
    for (int round = 0; round < 8 && !(to_peer_.empty() && to_program_.empty()); ++round) {
      program_retries();
      peer_takes_the_road();
      program_takes_the_road();
    }
    EXPECT_TRUE(to_peer_.empty() && to_program_.empty());
  }

  std::vector<std::string> program_texts_from_peer() {
    std::vector<std::string> texts;
    for (const StoredMessage& message : must(list_messages(ann_, peer_.peer_id(), 500))) {
      if (message.direction == MessageDirection::Incoming && !is_unreadable_notice(message)) {
        texts.push_back(message.text);
      }
    }
    return texts;
  }

  std::string delivery_state(const std::string& id) {
    return row_text(ann_, "SELECT delivery_state FROM messages WHERE id = '" + id + "'");
  }

  // Every text reached the other side, and every receipt of either side
  // was read by the other.
  void expect_readable_both_ways(const std::vector<std::string>& program_ids,
                                 const std::vector<std::string>& program_texts,
                                 const std::vector<std::string>& peer_ids,
                                 const std::vector<std::string>& peer_texts) {
    EXPECT_EQ(peer_.texts(), program_texts);
    EXPECT_EQ(program_texts_from_peer(), peer_texts);
    for (const std::string& id : peer_ids) {
      EXPECT_TRUE(peer_.acknowledged().contains(id)) << "the program's receipt for " << id;
    }
    for (const std::string& id : program_ids) {
      EXPECT_TRUE(receipts_read_.contains(id)) << "the peer's receipt for " << id;
    }
  }

  TwoSlotPeer peer_{clock_};
  crypto::PreKeyBundle program_bundle_;
  std::deque<crypto::WireEnvelope> to_peer_;
  std::deque<crypto::WireEnvelope> to_program_;
  std::set<std::string> receipts_read_;
  bool starts_wait_ = false;
  int starts_handed_over_ = 0;
};

// Someone unknown sends two envelopes the program cannot read, then starts
// a session of their own and writes. The program fetches the sender's
// bundle after the first and starts one session, not a second for the
// second envelope. Whether that start reaches the sender after the sender's
// own start, or is dropped because the sender's start came first, both
// sides end up reading every message and every receipt.
class UnknownSenderJourney : public TwoSlotPeerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UnknownSenderJourney, EndsWithEverythingReadableBothWays) {
  const bool start_goes_first = GetParam();
  starts_wait_ = !start_goes_first;
  const std::vector<crypto::WireEnvelope> unreadable = unreadable_from_peer();
  EXPECT_EQ(must(program_takes(unreadable[0])), IncomingEnvelopeOutcome(incoming::UnknownSender{peer_.peer_id()}));
  ASSERT_FALSE(program_takes(unreadable[1]));
  EXPECT_EQ(to_peer_.size() + must(kept_session_starts(ann_)).size(), 1u) << "one session start, not two";

  std::vector<std::string> peer_ids;
  std::vector<std::string> peer_texts;
  for (int i = 1; i <= 6; ++i) {
    peer_texts.push_back("peer " + std::to_string(i));
    peer_ids.push_back(peer_sends(peer_texts.back()));
    if (i == 3) {
      peer_takes_the_road();  // the program's start, if it went, after the peer's own
    }
  }
  program_takes_the_road();
  starts_wait_ = false;
  hand_over_starts();

  std::vector<std::string> program_ids;
  std::vector<std::string> program_texts;
  for (int i = 1; i <= 5; ++i) {
    program_texts.push_back("program " + std::to_string(i));
    program_ids.push_back(program_sends(program_texts.back()));
  }
  settle();
  expect_readable_both_ways(program_ids, program_texts, peer_ids, peer_texts);
  for (const std::string& id : program_ids) {
    EXPECT_EQ(delivery_state(id), "delivered");
  }
  EXPECT_EQ(peer_.unopened(), 0);
}

INSTANTIATE_TEST_SUITE_P(TwoSlotPeer, UnknownSenderJourney, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return std::string(param.param ? "TheProgramsStartGoesFirst" : "TheSendersStartComesFirst");
                         });

// Both sides write first at once, each starting a session: each takes the
// other's start, and both go on reading everything.
TEST_F(TwoSlotPeerTest, BothSidesStartingAtOnceEndWithEverythingReadableBothWays) {
  must(upsert_contact_from_bundle(ann_, peer_.bundle(), std::nullopt));
  std::vector<std::string> program_ids{program_sends("program 1")};
  std::vector<std::string> peer_ids{peer_sends("peer 1")};
  peer_takes_the_road();
  program_takes_the_road();
  for (int i = 2; i <= 3; ++i) {
    program_ids.push_back(program_sends("program " + std::to_string(i)));
    peer_ids.push_back(peer_sends("peer " + std::to_string(i)));
  }
  settle();
  expect_readable_both_ways(program_ids, {"program 1", "program 2", "program 3"}, peer_ids,
                            {"peer 1", "peer 2", "peer 3"});
  EXPECT_EQ(peer_.unopened(), 0);
}

// A break forced by two starts of the program's in a row, made past the
// bound: the peer keeps only those two, so its own newer start is gone from
// it, and it opens nothing the program seals in that start. The program
// sees its message go unanswered while the peer's keep coming in an older
// session; once it has waited the interval it starts afresh, once, and
// both sides read each other again.
TEST_F(TwoSlotPeerTest, AOneWayBreakIsNoticedAndHealedOnce) {
  must(upsert_contact_from_bundle(ann_, peer_.bundle(), std::nullopt));
  peer_sends("hello");
  settle();
  for (int start = 0; start < 2; ++start) {
    to_peer_.push_back(must(restart_session(ann_, peer_.peer_id())));
  }
  must(sql::execute(ann_.connection(), "UPDATE session_restarts SET start_envelope = NULL"));
  peer_.start_session(must(ann_.build_public_bundle(true)));
  peer_sends("in my own session");
  peer_takes_the_road();
  program_takes_the_road();
  const std::string unread = program_sends("can you read me?");
  peer_takes_the_road();
  EXPECT_GT(peer_.unopened(), 0) << "the break";
  EXPECT_TRUE(peer_.texts().empty());

  peer_sends("still there?");
  program_takes_the_road();
  EXPECT_EQ(starts_handed_over_, 0) << "a slow road looks the same for a while";
  clock_.advance_ms(kSessionStartIntervalMs);
  peer_sends("anyone?");
  program_takes_the_road();
  EXPECT_EQ(starts_handed_over_, 1);

  settle();
  EXPECT_EQ(peer_.texts(), std::vector<std::string>{"can you read me?"});
  EXPECT_EQ(delivery_state(unread), "delivered");
  const std::string after = peer_sends("healed");
  const std::string answer = program_sends("yes");
  settle();
  EXPECT_TRUE(peer_.acknowledged().contains(after));
  EXPECT_EQ(delivery_state(answer), "delivered");
  EXPECT_EQ(program_texts_from_peer(),
            (std::vector<std::string>{"hello", "in my own session", "still there?", "anyone?", "healed"}));
  EXPECT_EQ(starts_handed_over_, 1) << "started afresh once";
}

}  // namespace
}  // namespace quorvane::store::testing
