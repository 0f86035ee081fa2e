// Two profiles on loopback, delivery through the direct-message road: what
// Ann's conversation commands send arrives at Bob's vault exactly, and what
// Bob answers changes Ann's records.

#include <gtest/gtest.h>

#include "app/commands/peer_commands_testkit.hpp"
#include "common/base64.hpp"
#include "net/request_checks.hpp"
#include "store/attachments.hpp"
#include "store/message_history.hpp"
#include "store/outgoing_messages.hpp"
#include "store/receipts.hpp"

namespace quorvane::app {
namespace {

using testing::Json;
using testing::PeerCommands;
namespace incoming = store::incoming;

// Command arguments travel as JSON, so raw attachment bytes have to go in as base64 text, in the
// data_b64 field.
std::string b64(const std::vector<std::uint8_t>& bytes) { return base64::encode(bytes); }

// Ann's live relay connection is up before each test, so her sends take that road rather than
// HTTP. Envelopes from Bob are instead made straight from his vault and given to ann_processes, so
// the relay plays no part in that direction.
class PeerDelivery : public PeerCommands {
 protected:
  void SetUp() override {
    PeerCommands::SetUp();
    connect_ann();
  }
  // The answer is the row as stored, before any road was tried, so its delivery_state says nothing
  // about the outcome. Tests poll delivery_state_at_ann for that. The arguments are copied so that
  // peerId can be added.
  Json send(const Json& args) {
    Json full = args;
    full["peerId"] = bob().peer_id;
    return value("send_dm_rich", full);
  }
  // Reads the row afresh on each call and gives the vault lock back on return, so polling leaves
  // room for whoever writes the relay's answer. An id not among the rows listed gives "missing",
  // which matches no real state and makes the caller's comparison fail.
  std::string delivery_state_at_ann(const std::string& id) {
    auto vault = ann().state->vault->lock();
    auto listed = store::list_messages(**vault, bob().peer_id, 500);
    EXPECT_TRUE(listed);
    for (const auto& message : *listed) {
      if (message.id == id) return std::string(json::enum_name(message.delivery_state));
    }
    return "missing";
  }
};

TEST_F(PeerDelivery, TextReplyAndInlineAttachmentArrive) {
  const Json first = send({{"text", "first"}});
  EXPECT_TRUE(testing::eventually([&] { return delivery_state_at_ann(first["id"]) == "sent_via_relay"; }));
  ASSERT_TRUE(bob_takes_next<incoming::DirectMessageStored>());

  // 1,000 bytes, 1,336 characters as base64, travel inside the message itself: the bytes are
  // readable at Bob's without taking a single file_chunk event.
  const std::vector<std::uint8_t> photo(1'000, 0x5a);
  const Json reply = send({{"text", "answer"},
                           {"replyToMsgId", first["id"]},
                           {"attachment", {{"filename", "p.bin"}, {"mime_type", "image/x-test"}, {"data_b64", b64(photo)}}}});
  const auto stored = bob_takes_next<incoming::DirectMessageStored>();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->message.id, reply["id"]);
  EXPECT_EQ(stored->message.text, "answer");
  EXPECT_EQ(stored->message.reply_to_msg_id, first["id"].get<std::string>());
  ASSERT_TRUE(stored->message.attachment);
  EXPECT_EQ(stored->message.attachment->filename, "p.bin");
  auto vault = bob().state->vault->lock();
  auto bytes = store::get_attachment_bytes(**vault, stored->message.attachment->attachment_id);
  ASSERT_TRUE(bytes) << bytes.error();
  // The form of std::equal with four iterators compares lengths too, so a truncated or padded file
  // fails instead of matching on its common part.
  EXPECT_TRUE(std::equal(bytes->content.begin(), bytes->content.end(), photo.begin(), photo.end()));
}

TEST_F(PeerDelivery, AChunkedAttachmentFollowsItsMessage) {
  std::vector<std::uint8_t> big(200'000);
  // Multiplying by 7 steps through all 256 byte values before repeating (0, 7, 14, and at index 37
  // it wraps to 3), so lost or shifted bytes show up unless the shift is a multiple of 256.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  const Json sent = send({{"text", "big"}, {"attachment", {{"filename", "b.bin"}, {"mime_type", "x/y"}, {"data_b64", b64(big)}}}});
  // deliver_outgoing_dm hands over the message before its chunks, so Bob knows the attachment id
  // and the number of chunks before any content arrives.
  const auto announced = bob_takes_next<incoming::DirectMessageStored>();
  ASSERT_TRUE(announced && announced->message.attachment);
  const std::string id = announced->message.attachment->attachment_id;
  // Takes exactly as many events as the message announced. Each chunk is an envelope of its own,
  // and one left untaken here would be mistaken for the repeated message below.
  for (int chunk = 0; chunk < announced->message.attachment->total_chunks; ++chunk) {
    const auto arrived = bob_takes_next<incoming::DirectMessageChanged>();
    ASSERT_TRUE(arrived);
    EXPECT_EQ(arrived->kind, "file_chunk");
  }
  {
    // The inner scope gives Bob's vault lock back before the test waits for his next envelope.
    auto vault = bob().state->vault->lock();
    auto bytes = store::get_attachment_bytes(**vault, id);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_TRUE(std::equal(bytes->content.begin(), bytes->content.end(), big.begin(), big.end()));
  }
  // Sent once the relay took every chunk: the message goes once more then.
  const auto again = bob_next_envelope();
  ASSERT_TRUE(again);
  // The repeat keeps the id of the first copy, so it is compared as an envelope and not expected
  // as a newly stored message.
  EXPECT_EQ(again->id, sent["id"]);
  EXPECT_TRUE(testing::eventually([&] { return delivery_state_at_ann(sent["id"]) == "sent_via_relay"; }));
}

TEST_F(PeerDelivery, AReceiptIsNeverUndoneByALaterDeliveryReport) {
  const Json sent = send({{"text", "confirm me"}});
  ASSERT_TRUE(bob_takes_next<incoming::DirectMessageStored>());
  // The relay's confirmation has to be on the row before the receipt is applied; otherwise
  // "delivered" below would not show a step up from "sent_via_relay".
  ASSERT_TRUE(testing::eventually([&] { return delivery_state_at_ann(sent["id"]) == "sent_via_relay"; }));
  // The lambda holds Bob's vault lock only while the receipt is sealed.
  auto receipt = [&] {
    auto vault = bob().state->vault->lock();
    return store::encrypt_delivery_receipt(**vault, ann().peer_id, sent["id"].get<std::string>());
  }();
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_TRUE(std::holds_alternative<incoming::DeliveryReceiptApplied>(ann_processes(*receipt)));
  EXPECT_EQ(delivery_state_at_ann(sent["id"]), "delivered");

  // A retry seals the message again and passes through mark_waiting before it answers with the
  // reloaded row. That step may turn a failed message back to waiting, but must leave one the peer
  // confirmed as it is.
  const Json retried = value("retry_dm_message", {{"peerId", bob().peer_id}, {"msgId", sent["id"]}});
  EXPECT_EQ(retried["delivery_state"], "delivered");
  EXPECT_EQ(retried["transport"], "relay");
  EXPECT_EQ(delivery_state_at_ann(sent["id"]), "delivered");
}

TEST_F(PeerDelivery, ChangesReachThePeer) {
  const Json sent = send({{"text", "draft"}});
  ASSERT_TRUE(bob_takes_next<incoming::DirectMessageStored>());
  const std::string id = sent["id"];
  // A change waits for its message's confirmation, then goes at once.
  ASSERT_TRUE(testing::eventually([&] { return delivery_state_at_ann(id) == "sent_via_relay"; }));
  // The left side is the kind Bob must report. Order matters: the edit and the reaction need the
  // message, so the delete comes after them. The timer belongs to the conversation and carries no
  // msgId.
  const std::pair<const char*, Json> changes[] = {
      {"edit", Json{{"cmd", "edit_dm_message"}, {"args", {{"msgId", id}, {"newText", "final"}}}}},
      {"reaction", Json{{"cmd", "toggle_dm_reaction"}, {"args", {{"msgId", id}, {"emoji", "🎉"}}}}},
      {"delete", Json{{"cmd", "delete_dm_message"}, {"args", {{"msgId", id}}}}},
      {"timer", Json{{"cmd", "set_dm_disappearing_timer"}, {"args", {{"ttlSecs", 30}}}}},
  };
  for (const auto& [kind, call] : changes) {
    Json args = call["args"];
    args["peerId"] = bob().peer_id;
    ASSERT_TRUE(run(call["cmd"].get<std::string>(), args)) << kind;
    // Each change is taken at Bob's before the next is sent, so a kind can only match its own
    // command.
    const auto changed = bob_takes_next<incoming::DirectMessageChanged>();
    ASSERT_TRUE(changed) << kind;
    EXPECT_EQ(changed->kind, kind);
  }
  auto vault = bob().state->vault->lock();
  auto contact = store::get_contact(**vault, ann().peer_id);
  // The timer is kept on Bob's contact record for Ann, in seconds.
  EXPECT_EQ((*contact)->disappearing_ttl_secs, 30u);
}

TEST_F(PeerDelivery, ReadingAConversationSendsAReadReceipt) {
  const Json sent = send({{"text", "hi"}});
  ASSERT_TRUE(bob_takes_next<incoming::DirectMessageStored>());
  // Ann needs an incoming message to mark as read, so Bob's vault seals one and ann_processes
  // stores it directly.
  auto answer = [&] {
    auto vault = bob().state->vault->lock();
    return store::encrypt_outgoing_dm_rich(**vault, ann().peer_id, "hello Ann", std::nullopt, std::nullopt, "relay");
  }();
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_TRUE(std::holds_alternative<incoming::DirectMessageStored>(ann_processes(answer->envelope.value())));
  EXPECT_EQ(*run("mark_conversation_read", {{"peerId", bob().peer_id}}), "null");
  const auto read = bob_takes_next<incoming::ReadReceiptApplied>();
  ASSERT_TRUE(read);
  // The receipt names Bob's own message, not the "hi" Ann sent.
  EXPECT_EQ(read->ack_msg_id, answer->message.id);
}

TEST_F(PeerDelivery, ForwardedCopyArrivesAsANewMessage) {
  const Json source = send({{"text", "pass it on"}});
  ASSERT_TRUE(bob_takes_next<incoming::DirectMessageStored>());
  // The command answers with the id of the new copy alone, not with a message record.
  const std::string id = value("forward_message", {{"sourceScope", "dm"}, {"sourceMsgId", source["id"]},
                                                   {"targetPeerId", bob().peer_id}});
  const auto copy = bob_takes_next<incoming::DirectMessageStored>();
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->message.id, id);
  EXPECT_EQ(copy->message.text, "pass it on");
}

TEST_F(PeerDelivery, CallSignalsTravelBothWaysAndTheCallIsLoggedLocally) {
  // The answer names the road as "relay" even over the live connection; only the audit tells
  // "relay-ws" apart.
  EXPECT_EQ(value("send_call_signal", {{"peerId", bob().peer_id}, {"callId", "call-1"}, {"signalKind", "offer"},
                                       {"media", "video"}, {"sdp", "v=0 offer"}}),
            "relay");
  const auto offer = bob_takes_next<incoming::CallSignalReceived>();
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->event.peer_id, ann().peer_id);
  EXPECT_EQ(offer->event.call_id, "call-1");
  EXPECT_EQ(offer->event.signal_kind, crypto::CallSignalKind::Offer);
  EXPECT_EQ(offer->event.media, crypto::CallMediaKind::Video);
  EXPECT_EQ(offer->event.sdp, "v=0 offer");

  auto answer = [&] {
    auto vault = bob().state->vault->lock();
    return store::encrypt_call_signal(**vault, ann().peer_id, "call-1", crypto::CallSignalKind::Answer,
                                      crypto::CallMediaKind::Video, "v=0 answer", std::nullopt);
  }();
  ASSERT_TRUE(answer) << answer.error();
  const auto answered = ann_processes(*answer);
  ASSERT_TRUE(std::holds_alternative<incoming::CallSignalReceived>(answered));
  EXPECT_EQ(std::get<incoming::CallSignalReceived>(answered).event.signal_kind, crypto::CallSignalKind::Answer);

  // A hangup has no session to describe, so sdp is left out.
  EXPECT_EQ(value("send_call_signal", {{"peerId", bob().peer_id}, {"callId", "call-1"}, {"signalKind", "hangup"},
                                       {"media", "video"}}),
            "relay");
  EXPECT_EQ(bob_takes_next<incoming::CallSignalReceived>()->event.signal_kind, crypto::CallSignalKind::Hangup);

  // Counted after Bob took the hangup, so the comparison below covers the log entry alone.
  const auto audited = ann_audit().size();
  const Json entry = value("record_call_log", {{"peerId", bob().peer_id}, {"direction", "outgoing"},
                                               {"media", "video"}, {"outcome", "completed"}, {"durationSecs", 42}});
  // The entry is stored as message text: a prefix, then JSON with its keys in alphabetical order.
  // durationSecs 42 becomes "duration":42, and the direction is not part of the text.
  EXPECT_EQ(entry["text"], R"(::quorcall::{"duration":42,"media":"video","outcome":"completed"})");
  EXPECT_EQ(ann_audit().size(), audited) << "a call-log entry never leaves the device";
}

TEST_F(PeerDelivery, ACallSignalBeyondTheRelayLimitIsRefusedBeforeSending) {
  const auto audited = ann_audit().size();
  // The sdp alone is as long as the whole payload may be, so sealing and encoding can only push it
  // over the limit.
  const std::string huge_sdp(net::kMaxEnvelopePayloadB64Bytes, 'a');
  // Uses run, which hands back the error, because a refusal is the expected result here.
  const auto refused = run("send_call_signal", {{"peerId", bob().peer_id}, {"callId", "call-big"},
                                                {"signalKind", "offer"}, {"media", "audio"}, {"sdp", huge_sdp}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Call signal is too large to send");
  EXPECT_EQ(ann_audit().size(), audited) << "nothing left the device";

  // The conversation goes on: the next signal arrives.
  EXPECT_EQ(value("send_call_signal", {{"peerId", bob().peer_id}, {"callId", "call-2"}, {"signalKind", "offer"},
                                       {"media", "audio"}, {"sdp", "v=0 small"}}),
            "relay");
  const auto offer = bob_takes_next<incoming::CallSignalReceived>();
  ASSERT_TRUE(offer);
  // Had the refused signal got out after all, Bob would see "call-big" here first.
  EXPECT_EQ(offer->event.call_id, "call-2");
}

}  // namespace
}  // namespace quorvane::app
