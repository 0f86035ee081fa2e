// This program's vault against a peer written from the protocol's design
// alone, which keeps only two sessions per contact (two_slot_peer_testkit.hpp):
// however the session starts of both sides cross, every message and every
// receipt ends readable both ways.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "crypto/pairwise_testkit.hpp"
#include "store/backup.hpp"
#include "store/message_history.hpp"
#include "store/outgoing_chunks.hpp"
#include "store/pending_receipts.hpp"
#include "store/raw_attachment_send.hpp"
#include "store/relay_refusals.hpp"
#include "store/receipts.hpp"
#include "store/retry_queue.hpp"
#include "store/session_requeue.hpp"
#include "store/session_restart.hpp"
#include "store/test_conversation.hpp"
#include "store/test_messages.hpp"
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

// ---- what the program's restarts, marks and receipts make of such a peer ----

class TwoSlotPeerContact : public TwoSlotPeerTest {
 protected:
  void SetUp() override {
    TwoSlotPeerTest::SetUp();
    must(upsert_contact_from_bundle(ann_, peer_.bundle(), std::nullopt));
    peer_sends("hello");
    program_takes_the_road();
    program_sends("hi");
    settle();
  }

  // Both sides write and read in turn: each side's ratchet key moves on.
  void talk_in_turns(int turns) {
    for (int turn = 0; turn < turns; ++turn) {
      program_sends("program turn " + std::to_string(turn));
      peer_takes_the_road();
      program_takes_the_road();
      peer_sends("peer turn " + std::to_string(turn));
      program_takes_the_road();
      peer_takes_the_road();
    }
  }

  std::vector<std::uint8_t> backup() { return must(export_encrypted_backup_bytes(ann_, kPassphrase)); }

  // The backup replaces the vault; the session starts it marks go out as
  // the program's first flush makes them.
  void restore(const std::vector<std::uint8_t>& bytes) {
    must(restore_encrypted_backup_bytes(ann_, kPassphrase, bytes));
    must(ann_.unlock(std::nullopt));
    must(start_due_session_restarts(ann_));
    hand_over_starts();
  }

  int notices() {
    int count = 0;
    for (const StoredMessage& message : must(list_messages(ann_, peer_.peer_id(), 500))) {
      count += is_unreadable_notice(message) ? 1 : 0;
    }
    return count;
  }

  // What goes to the peer when the program retries what waits, chunks included.
  int program_resends() {
    int envelopes = 0;
    for (const PendingOutgoingDm& pending : must(list_pending_outgoing_dms(ann_, 100))) {
      OutgoingDmWithChunks again = must(reencrypt_dm_with_chunks_for_retry(ann_, pending.peer_id, pending.message_id));
      envelopes += 1 + static_cast<int>(again.chunk_envelopes.size());
      to_peer_.push_back(again.envelope.value());
      for (OutgoingChunk& chunk : again.chunk_envelopes) {
        must(confirm_outgoing_chunk(ann_, pending.message_id, chunk.index));
        to_peer_.push_back(std::move(chunk.envelope));
      }
      must(mark_confirmed_by_relay(ann_, peer_.peer_id(), pending.message_id));
    }
    return envelopes;
  }

  static constexpr std::string_view kPassphrase = "backup passphrase";
};

// The program restores a backup older than its session with the peer, and
// the peer writes before it has taken the program's start: what it sends
// cannot be read, and the peer never sends it again. Nothing of it is
// dropped unseen: one notice stands for the texts that came unread in a row.
TEST_F(TwoSlotPeerContact, ThePeersTextsJustAfterARestoreAreReadOrNoticed) {
  const std::vector<std::uint8_t> older = backup();
  talk_in_turns(2);

  starts_wait_ = true;  // the program's start reaches the peer only later
  restore(older);
  clock_.advance_ms(5'000);
  const std::vector<std::string> read_before = program_texts_from_peer();
  for (int i = 1; i <= 3; ++i) {
    peer_sends("just after " + std::to_string(i));
  }
  while (!to_program_.empty()) {
    (void)program_takes(to_program_.front());
    to_program_.pop_front();
  }
  const std::size_t read_now = program_texts_from_peer().size() - read_before.size();
  EXPECT_TRUE(read_now == 3 || (read_now == 0 && notices() == 1))
      << read_now << " read, " << notices() << " notices";

  starts_wait_ = false;
  hand_over_starts();
  settle();
  const std::string after = peer_sends("after the start");
  settle();
  EXPECT_TRUE(program_texts_from_peer().back() == "after the start") << "the conversation goes on";
  EXPECT_TRUE(peer_.acknowledged().contains(after));
}

// A file of five chunks the peer takes whole reads delivered once its
// receipt (a plain id) names the message, whether that receipt comes before
// or after the road took the last chunk; the peer's read receipt then reads
// it read. A restore afterwards sends nothing of it again.
class TwoSlotPeerFile : public TwoSlotPeerContact, public ::testing::WithParamInterface<bool> {};

TEST_P(TwoSlotPeerFile, ReadsDeliveredAndReadAndGoesNoMoreAfterARestore) {
  const bool receipt_before_the_road = GetParam();
  OutgoingDmWithChunks sent = must(encrypt_outgoing_dm_with_raw_attachment(
      ann_, peer_.peer_id(), "the file", std::nullopt,
      RawAttachmentInput{"att_00112233445566778899aabbccddeeff", "f.bin", "application/x-test",
                         secret_copy(patterned_bytes(300'000, 3))},
      "local"));
  const std::string& id = sent.message.id;
  ASSERT_EQ(sent.chunk_envelopes.size(), 5u);
  to_peer_.push_back(sent.envelope.value());
  for (const OutgoingChunk& chunk : sent.chunk_envelopes) {
    to_peer_.push_back(chunk.envelope);
  }
  const auto road_takes_the_file = [&] {
    for (const OutgoingChunk& chunk : sent.chunk_envelopes) {
      must(confirm_outgoing_chunk(ann_, id, chunk.index));
    }
    must(mark_confirmed_by_relay(ann_, peer_.peer_id(), id));
  };
  if (!receipt_before_the_road) {
    road_takes_the_file();
  }
  peer_takes_the_road();
  ASSERT_TRUE(peer_.holds_whole("att_00112233445566778899aabbccddeeff"));
  program_takes_the_road();
  if (receipt_before_the_road) {
    EXPECT_NE(delivery_state(id), "delivered") << "chunks still wait for the road";
    road_takes_the_file();
  }
  EXPECT_EQ(delivery_state(id), "delivered");

  to_program_.push_back(peer_.read_receipt(ann_id_, id));
  program_takes_the_road();
  EXPECT_EQ(delivery_state(id), "read");

  const int chunks_before = peer_.chunks_taken();
  restore(backup());
  EXPECT_EQ(program_resends(), 0);
  settle();
  EXPECT_EQ(peer_.chunks_taken(), chunks_before) << "no chunk went again";
  EXPECT_EQ(delivery_state(id), "read");
}

INSTANTIATE_TEST_SUITE_P(TwoSlotPeer, TwoSlotPeerFile, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return std::string(param.param ? "ReceiptBeforeTheRoadTookTheChunks"
                                                          : "ReceiptAfterTheRoadTookTheChunks");
                         });

// The receipts the peer gets for texts are the body the peer itself
// writes, byte for byte: the acknowledged id alone, whichever way the
// program makes them (at once, kept until a road takes them, or when the
// conversation is read).
TEST_F(TwoSlotPeerContact, TextReceiptsAreExactlyThePeersOwnBodies) {
  const std::string first = peer_sends("one");
  const std::string second = peer_sends("two");
  program_takes_the_road();  // answers each at once
  const PendingReceipt kept = must(keep_receipt(ann_, peer_.peer_id(), first, ReceiptKind::Delivered));
  to_peer_.push_back(must(encrypt_pending_receipt(ann_, kept)).value());
  to_peer_.push_back(must(mark_conversation_read_and_receipt(ann_, peer_.peer_id())).value());
  const std::size_t before = peer_.receipt_bodies().size();
  std::vector<crypto::WireEnvelope> going(to_peer_.begin(), to_peer_.end());
  peer_takes_the_road();

  const std::vector<std::string> bodies(peer_.receipt_bodies().begin() + static_cast<std::ptrdiff_t>(before),
                                        peer_.receipt_bodies().end());
  const std::vector<std::pair<std::string, std::string>> expected{
      {"delivery_receipt", first}, {"delivery_receipt", second}, {"delivery_receipt", first}, {"read_receipt", second}};
  ASSERT_EQ(bodies.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(bodies[i], "{\"client_msg_id\":\"" + going[i].id + "\",\"kind\":{\"" + expected[i].first +
                             "\":{\"ack_msg_id\":\"" + expected[i].second + "\"}},\"text\":\"\",\"sent_at_ms\":" +
                             std::to_string(going[i].sent_at_ms) +
                             ",\"reply_to_msg_id\":null,\"attachment\":null,\"expires_at_ms\":null}");
  }
}

// The peer starts session after session, eight in 25 s, while the program
// has texts the peer never confirmed: the program seals them again for the
// first start only, and once the interval is over once more, in the session
// the peer holds then, which reads them all.
TEST_F(TwoSlotPeerContact, EightStartsIn25SecondsCostOneResend) {
  std::vector<std::string> waiting;
  for (int i = 1; i <= 6; ++i) {
    waiting.push_back("waiting " + std::to_string(i));
    program_sends(waiting.back());
  }
  to_peer_.clear();  // lost on the way

  int resent = 0;
  for (int start = 0; start < 8; ++start) {
    peer_.start_session(must(ann_.build_public_bundle(true)));
    peer_sends("start " + std::to_string(start));
    program_takes_the_road();
    resent += program_resends();
    clock_.advance_ms(2'500);
  }
  EXPECT_EQ(resent, 6) << "one resend of what waits";

  // The owed resend falls due a minute after the first, and not before.
  const std::optional<std::int64_t> due = must(next_owed_requeue_ms(ann_));
  ASSERT_TRUE(due.has_value());
  clock_.set_ms(*due - 1);
  must(start_due_session_restarts(ann_));
  EXPECT_EQ(program_resends(), 0);
  clock_.set_ms(*due);
  must(start_due_session_restarts(ann_));
  resent += program_resends();
  EXPECT_EQ(resent, 12) << "and one more once the interval is over";
  EXPECT_FALSE(must(next_owed_requeue_ms(ann_)).has_value()) << "nothing owed any more";
  settle();
  std::vector<std::string> seen = peer_.texts();
  for (const std::string& text : waiting) {
    EXPECT_NE(std::find(seen.begin(), seen.end(), text), seen.end()) << text;
  }
}

// A text written between two starts of the peer within the minute went in
// a session the second start may have dropped: it goes again at that start,
// alone, while what waited before the first waits for the owed resend.
TEST_F(TwoSlotPeerContact, AStartWithinTheMinuteSendsAgainWhatWasWrittenSinceThePrevious) {
  program_sends("waiting");
  to_peer_.clear();  // lost on the way
  peer_.start_session(must(ann_.build_public_bundle(true)));
  peer_sends("first start");
  program_takes_the_road();
  EXPECT_EQ(program_resends(), 1) << "what waits, at the first start";
  to_peer_.clear();  // lost again: it waits

  clock_.advance_ms(5'000);
  program_sends("between");
  to_peer_.clear();
  peer_.start_session(must(ann_.build_public_bundle(true)));
  peer_sends("second start");
  program_takes_the_road();
  EXPECT_EQ(program_resends(), 1) << "what was written since the first start, alone";
  settle();
  const std::vector<std::string> seen = peer_.texts();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "between"), seen.end());
  EXPECT_EQ(std::find(seen.begin(), seen.end(), "waiting"), seen.end()) << "waits for the owed resend";
}

// A second restore within a minute of the first starts its session at once
// too: the restored vault holds neither the first restore's session nor the
// contact's newer state, and the two talk again without waiting a minute.
TEST_F(TwoSlotPeerContact, ASecondRestoreWithinAMinuteTalksAtOnce) {
  const std::vector<std::uint8_t> older = backup();
  restore(older);
  EXPECT_EQ(starts_handed_over_, 1);
  settle();
  clock_.advance_ms(20'000);
  restore(older);
  EXPECT_EQ(starts_handed_over_, 2) << "the second restore started at once";

  settle();
  const std::string after = peer_sends("after both");
  const std::string answer = program_sends("answer");
  settle();
  EXPECT_TRUE(peer_.acknowledged().contains(after));
  EXPECT_EQ(delivery_state(answer), "delivered");
  EXPECT_EQ(starts_handed_over_, 2);
}

}  // namespace
}  // namespace quorvane::store::testing
