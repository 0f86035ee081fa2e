// Two real vault files talking: first contact with and without a one-time
// pre-key, answers, receipts, order, duplicates, blocking, tampering, the
// previous session, chunked attachments, calls and Note to Self.

#include <algorithm>
#include <limits>
#include <variant>

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "common/json/codec.hpp"
#include "common/uuid.hpp"
#include "store/attachments.hpp"
#include "store/raw_attachment_send.hpp"
#include "store/receipts.hpp"
#include "store/test_conversation.hpp"
#include "store/test_messages.hpp"

namespace quorvane::store {
namespace {

using testing::must;
using testing::vault_rows;

// Unwraps the outcome type a test expects. Another alternative is reported with its index and then
// thrown, because a function returning a reference has nothing to give back in that case. The
// reference points into `outcome` and is valid only as long as that object lives.
template <class V>
const V& outcome_as(const IncomingEnvelopeOutcome& outcome) {
  const V* value = std::get_if<V>(&outcome);
  if (value == nullptr) {
    ADD_FAILURE() << "unexpected outcome index " << outcome.index();
    throw std::runtime_error("unexpected outcome");
  }
  return *value;
}

// The result refers into the outcome. Called on a temporary, it must be copied or used up within
// the same full expression, which is why callers take a `StoredMessage` by value or read a member
// at once.
const StoredMessage& stored(const IncomingEnvelopeOutcome& outcome) {
  return outcome_as<incoming::DirectMessageStored>(outcome).message;
}

// The flag is written straight to the contact row. That row must exist already: an UPDATE matching
// none still succeeds, and the test would go on with nobody blocked.
void block(ChatVault& vault, std::string_view peer_id, bool blocked) {
  must(sql::execute(vault.connection(), "UPDATE contacts SET is_blocked = ?2 WHERE peer_id = ?1", peer_id,
                    std::int64_t{blocked ? 1 : 0}));
}

// Adds an opened conversation and short row queries to the two-vault fixture. Tests about first
// contact itself leave out `open_conversation` and call `introduce` on their own, since an
// answered conversation no longer uses X3DH.
class DmConversation : public testing::TwoVaultTest {
 protected:
  // Ann opens the conversation and Bob answers, so both sides hold a session
  // that has sent and received.
  void open_conversation() {
    // The order matters: Ann needs Bob's bundle before she can send, Bob learns of Ann from her
    // first message, and his answer lets her later messages go without X3DH. Bob is left with one
    // incoming message, which tests counting his rows have to include.
    introduce(ann_, bob_, /*with_opk=*/true);
    receive(bob_, send(ann_, bob_id_, "hello"));
    receive(ann_, send(bob_, ann_id_, "hi"));
  }

  // Reads the stored column and not a returned message, so a check sees what a receipt or a
  // delivery report really left in Ann's vault.
  DeliveryState ann_state(std::string_view message_id) {
    return parse_delivery_state(
        row_text(ann_, "SELECT delivery_state FROM messages WHERE id = '" + std::string(message_id) + "'"));
  }

  std::int64_t count(ChatVault& vault, std::string_view query) { return testing::count_rows(vault, query); }
};

// ---- first contact ----

class FirstContact : public DmConversation, public ::testing::WithParamInterface<bool> {};

// Runs once with a one-time pre-key in Bob's bundle and once without. Message and contact must
// come out the same; the difference lies in how many pre-keys Bob has left.
TEST_P(FirstContact, ReachesThePeerAndOpensTheConversation) {
  const bool with_opk = GetParam();
  introduce(ann_, bob_, with_opk);
  // Counted after `introduce`, so the comparison below measures what receiving the message used up
  // and not what preparing the bundle did.
  const std::uint64_t opks_before = must(bob_.count_available_opks());

  // The blanks and the newline around the text are there to be trimmed: Bob must read "Hello Bob".
  const crypto::WireEnvelope first = send(ann_, bob_id_, "  Hello Bob \n");
  EXPECT_EQ(first.from_peer_id, ann_id_);
  EXPECT_EQ(first.to_peer_id, bob_id_);

  const StoredMessage received = stored(receive(bob_, first));
  // The message takes the envelope's id on both sides, which lets a receipt from Bob name a row in
  // Ann's vault.
  EXPECT_EQ(received.id, first.id);
  EXPECT_EQ(received.peer_id, ann_id_);
  EXPECT_EQ(received.direction, MessageDirection::Incoming);
  EXPECT_EQ(received.text, "Hello Bob");
  EXPECT_EQ(received.sent_at_ms, kStartMs);
  EXPECT_EQ(received.delivery_state, DeliveryState::Delivered);
  EXPECT_EQ(received.transport, "relay");
  EXPECT_TRUE(received.proof.used_x3dh);
  EXPECT_EQ(received.proof.protocol, "X3DH + Double Ratchet (ChaCha20-Poly1305)");
  EXPECT_FALSE(received.expires_at_ms);

  // With a one-time pre-key the count falls by exactly one and key 1 can no longer be loaded;
  // without one the count stays as it was.
  EXPECT_EQ(must(bob_.count_available_opks()), with_opk ? opks_before - 1 : opks_before);
  if (with_opk) {
    EXPECT_FALSE(must(bob_.load_opk(1))) << "the one-time pre-key is consumed";
  }
  const ContactRecord ann_at_bob = *must(get_contact(bob_, ann_id_));
  // A contact learnt from a message has no name yet, so the first 13 characters of its id serve as
  // one: "quor_000000000000000000000000" would show as "quor_00000000".
  EXPECT_EQ(ann_at_bob.display_name, ann_id_.substr(0, 13));
  EXPECT_EQ(ann_at_bob.verification_status, VerificationStatus::Unverified);
  EXPECT_EQ(ann_at_bob.unread_count, 1u);
  EXPECT_TRUE(ann_at_bob.has_active_session);
  EXPECT_EQ(count(bob_, "SELECT COUNT(*) FROM processed_envelopes WHERE envelope_id = '" + first.id + "'"), 1);
  // Bob storing the message tells Ann nothing. Until a receipt or a delivery report reaches her
  // vault, her row keeps its first state.
  EXPECT_EQ(ann_state(first.id), DeliveryState::EncryptedLocal);

  // Bob's answer needs no X3DH, and once Ann has heard back neither does she.
  const StoredMessage answer = stored(receive(ann_, send(bob_, ann_id_, "Hi Ann")));
  EXPECT_EQ(answer.text, "Hi Ann");
  EXPECT_FALSE(answer.proof.used_x3dh);
  EXPECT_EQ(answer.proof.protocol, "Double Ratchet (X25519 + ChaCha20-Poly1305)");
  EXPECT_FALSE(stored(receive(bob_, send(ann_, bob_id_, "again"))).proof.used_x3dh);
}

INSTANTIATE_TEST_SUITE_P(OneTimePreKey, FirstContact, ::testing::Bool(),
                         [](const auto& case_info) {
                           return case_info.param ? "WithOneTimePreKey" : "WithoutOneTimePreKey";
                         });

TEST_F(DmConversation, ReceiptsFlowBackWithoutMovingBack) {
  open_conversation();
  std::vector<crypto::WireEnvelope> sent;
  for (const char* text : {"one", "two", "three", "four", "five"}) {
    sent.push_back(send(ann_, bob_id_, text));
  }
  // The second never left Ann: Bob has the first and the third only.
  receive(bob_, sent[0]);
  receive(bob_, sent[2]);

  // A delivery receipt moves the message it names: the first becomes Delivered while the second,
  // sent after it, stays where it was.
  const crypto::WireEnvelope delivered = must(encrypt_delivery_receipt(bob_, ann_id_, sent[0].id));
  EXPECT_EQ(receive(ann_, delivered), IncomingEnvelopeOutcome(incoming::DeliveryReceiptApplied{bob_id_, sent[0].id}));
  EXPECT_EQ(ann_state(sent[0].id), DeliveryState::Delivered);
  EXPECT_EQ(ann_state(sent[1].id), DeliveryState::EncryptedLocal);

  // The read receipt names Bob's newest incoming message (the third) and
  // covers the earlier ones that left Ann: the second, still waiting, and
  // the last two keep their state and their place in the retry queue.
  const auto read = must(mark_conversation_read_and_receipt(bob_, ann_id_));
  // An empty optional would mean there is no receipt to send, so it is checked before it is
  // dereferenced.
  ASSERT_TRUE(read);
  EXPECT_EQ(receive(ann_, *read), IncomingEnvelopeOutcome(incoming::ReadReceiptApplied{bob_id_, sent[2].id}));
  // The first advances from Delivered. The third is still EncryptedLocal at Ann, just like the
  // second, and turns Read because the receipt names it; its state alone would not have been
  // enough.
  const std::vector<DeliveryState> expected{DeliveryState::Read, DeliveryState::EncryptedLocal, DeliveryState::Read,
                                            DeliveryState::EncryptedLocal, DeliveryState::EncryptedLocal};
  for (std::size_t index = 0; index < 5; ++index) {
    EXPECT_EQ(ann_state(sent[index].id), expected[index]) << index;
  }
  EXPECT_EQ(must(get_contact(bob_, ann_id_))->unread_count, 0u);

  // A late delivery receipt and the sender's own delivery report keep "read".
  receive(ann_, must(encrypt_delivery_receipt(bob_, ann_id_, sent[0].id)));
  // The update reports one row although the state does not move, so a result of 1 must not be
  // taken to mean that the message advanced.
  EXPECT_EQ(must(update_message_delivery(ann_, sent[2].id, DeliveryState::SentViaRelay, "relay")), 1u);
  EXPECT_EQ(ann_state(sent[0].id), DeliveryState::Read);
  EXPECT_EQ(ann_state(sent[2].id), DeliveryState::Read);
}

// Each state an earlier message may be in when a read receipt arrives:
// only one that left Ann turns "read".
TEST_F(DmConversation, AReadReceiptAdvancesOnlyMessagesThatLeft) {
  open_conversation();
  const std::vector<std::pair<DeliveryState, DeliveryState>> cases{
      {DeliveryState::EncryptedLocal, DeliveryState::EncryptedLocal},
      {DeliveryState::Failed, DeliveryState::Failed},
      {DeliveryState::SentViaRelay, DeliveryState::Read},
      {DeliveryState::SentViaLan, DeliveryState::Read},
      {DeliveryState::Delivered, DeliveryState::Read},
  };
  std::vector<std::string> earlier;
  // Bob receives none of these five. Their states are forced into Ann's rows, so the receipt's
  // effect has to follow from the stored state and not from a real delivery.
  for (const auto& [before, after] : cases) {
    earlier.push_back(send(ann_, bob_id_, "earlier").id);
    must(sql::execute(ann_.connection(), "UPDATE messages SET delivery_state = ?2 WHERE id = ?1", earlier.back(),
                      to_text(before)));
  }
  // Sent after the five and the only one of them all that Bob gets, so it is his newest incoming
  // message and the one the receipt names; the five then count as earlier.
  const crypto::WireEnvelope named = send(ann_, bob_id_, "named");
  receive(bob_, named);
  receive(ann_, *must(mark_conversation_read_and_receipt(bob_, ann_id_)));
  for (std::size_t index = 0; index < cases.size(); ++index) {
    EXPECT_EQ(ann_state(earlier[index]), cases[index].second) << to_text(cases[index].first);
  }
  EXPECT_EQ(ann_state(named.id), DeliveryState::Read) << "the peer named it, so it has it";
}

TEST_F(DmConversation, MessagesArriveOutOfOrder) {
  open_conversation();
  std::vector<crypto::WireEnvelope> envelopes;
  for (const char* text : {"m0", "m1", "m2", "m3"}) {
    envelopes.push_back(send(ann_, bob_id_, text));
  }
  // Starting with 3 makes Bob's ratchet step over three messages and keep their keys. Each late
  // message then needs its own kept key, and 1 coming last shows that its key outlived the use of
  // those for 0 and 2.
  for (const std::size_t index : {3u, 0u, 2u, 1u}) {
    EXPECT_EQ(stored(receive(bob_, envelopes[index])).text, "m" + std::to_string(index));
  }
  // Four from this test and the "hello" from `open_conversation`.
  EXPECT_EQ(count(bob_, "SELECT COUNT(*) FROM messages WHERE direction = 'incoming'"), 5);
}

TEST_F(DmConversation, AnEnvelopeArrivingTwiceIsRefusedUnchanged) {
  open_conversation();
  const crypto::WireEnvelope envelope = send(ann_, bob_id_, "once");
  receive(bob_, envelope);
  // Taken after the first arrival, so that a row written while refusing the repeat would show up
  // in the comparison.
  const std::string before = vault_rows(bob_);

  // The second copy comes over another transport, which must not make it a new envelope.
  auto again = process_incoming_envelope(bob_, envelope, "lan");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is<StoreError::DuplicateEnvelope>());
  EXPECT_EQ(again.error().to_string(), "duplicate envelope already processed: " + envelope.id);
  EXPECT_EQ(vault_rows(bob_), before);
}

// Refused unread; the session keeps pace so that whatever the contact may
// still bring (workspace commits) opens after any number of refusals.
TEST_F(DmConversation, ABlockedSendersMessageIsRefusedAndTheSessionKeepsPace) {
  open_conversation();
  const crypto::WireEnvelope envelope = send(ann_, bob_id_, "let me in");
  block(bob_, ann_id_, true);
  const std::int64_t stored_before = count(bob_, "SELECT COUNT(*) FROM messages");

  auto refused = process_incoming_envelope(bob_, envelope, "relay");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "permission denied: Sender is blocked");
  EXPECT_EQ(count(bob_, "SELECT COUNT(*) FROM messages"), stored_before);

  block(bob_, ann_id_, false);
  // The refusal was recorded together with the envelope's id, so sending the same envelope again
  // after unblocking gives a duplicate and not the message. What was refused while blocked does
  // not turn up later.
  auto again = process_incoming_envelope(bob_, envelope, "relay");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is<StoreError::DuplicateEnvelope>());
  EXPECT_EQ(stored(receive(bob_, send(ann_, bob_id_, "after unblocking"))).text, "after unblocking");
}

// Each case damages a first message (X3DH with a one-time pre-key) in one way.
// Bob does not know Ann yet: a first message he cannot read has him ask for
// her bundle once (`UnknownSender`), and refuses the next one within the
// interval with its error.
struct Tampering {
  const char* name;
  // Ann's id is passed in for the case that addresses the envelope back to its sender; the others
  // ignore it.
  void (*damage)(crypto::WireEnvelope& envelope, const std::string& ann_id);
  // Null where the exact text is not compared; the test then checks that the error is of the
  // serialization kind.
  const char* error;
};

// Returns a decoded copy. A case that changes it must put it back with `with_payload`, or the
// damage never reaches the envelope.
crypto::EncryptedPayload payload_of(const crypto::WireEnvelope& envelope) { return envelope.decode_payload().value(); }

// The first two cases change what the authentication tag covers, the ciphertext and the ratchet
// header, and so end in the same error. The next two break the match between a peer id and the
// identity keys. The last adds a "*", which is outside the base64 alphabet, so the payload cannot
// even be decoded.
const Tampering kTamperings[] = {
    {"CiphertextByte",
     [](crypto::WireEnvelope& e, const std::string&) {
       auto p = payload_of(e);
       p.ciphertext[3] ^= 0x01;
       e = testing::with_payload(e, p);
     },
     "crypto error: message authentication failed (ciphertext or header tampered)"},
    {"RatchetCounter",
     [](crypto::WireEnvelope& e, const std::string&) {
       auto p = payload_of(e);
       p.header.n += 1;
       e = testing::with_payload(e, p);
     },
     "crypto error: message authentication failed (ciphertext or header tampered)"},
    {"X3dhSender",
     [](crypto::WireEnvelope& e, const std::string&) {
       auto p = payload_of(e);
       p.x3dh_init->sender_peer_id = "quor_000000000000000000000000";
       e = testing::with_payload(e, p);
     },
     "crypto error: peer identifier does not match public identity keys"},
    {"Recipient", [](crypto::WireEnvelope& e, const std::string& ann_id) { e.to_peer_id = ann_id; },
     "crypto error: peer identifier does not match public identity keys"},
    {"PayloadText", [](crypto::WireEnvelope& e, const std::string&) { e.payload_b64.insert(0, "*"); }, nullptr},
};

class TamperedEnvelope : public DmConversation, public ::testing::WithParamInterface<Tampering> {};

TEST_P(TamperedEnvelope, ChangesNothing) {
  introduce(ann_, bob_, /*with_opk=*/true);
  const crypto::WireEnvelope genuine = send(ann_, bob_id_, "genuine");
  // The damaged copy keeps the id of the genuine envelope, which arrives last. Were the copy
  // recorded as processed, the genuine one would be refused as a duplicate.
  crypto::WireEnvelope tampered = genuine;
  GetParam().damage(tampered, ann_id_);
  const std::string before = vault_rows(bob_);

  auto refused = process_incoming_envelope(bob_, tampered, "relay");
  // A first attempt that asks for the bundle counts as a success and carries no error. The same
  // envelope is then tried again and its result put in the same variable, so the checks below find
  // an error whichever way the case went.
  if (refused) {
    EXPECT_EQ(*refused, IncomingEnvelopeOutcome(incoming::UnknownSender{ann_id_}));
    refused = process_incoming_envelope(bob_, tampered, "relay");
  }
  ASSERT_FALSE(refused);
  if (GetParam().error != nullptr) {
    EXPECT_EQ(refused.error().to_string(), GetParam().error);
  } else {
    EXPECT_TRUE(testing::is_crypto_error<crypto::CryptoError::Serialization>(refused.error())) << refused.error();
  }
  // The snapshot dates from before the first attempt, so it also shows that asking for the bundle
  // left no mark in these rows.
  EXPECT_EQ(vault_rows(bob_), before);
  EXPECT_EQ(stored(receive(bob_, genuine)).text, "genuine") << "the pre-key and session are still usable";
}

INSTANTIATE_TEST_SUITE_P(Cases, TamperedEnvelope, ::testing::ValuesIn(kTamperings),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

TEST_F(DmConversation, AnInFlightMessageStillDecryptsWithThePreviousSession) {
  open_conversation();
  const crypto::WireEnvelope delivered = send(ann_, bob_id_, "delivered");
  // Sealed with the old session and held back until Bob has moved on to the new one.
  const crypto::WireEnvelope in_flight = send(ann_, bob_id_, "in flight");
  receive(bob_, delivered);

  // Ann loses her session and opens a new one from Bob's current bundle.
  must(set_contact_verified(bob_, ann_id_, true));
  // Without her session row Ann has to start again with X3DH, while Bob still holds the session
  // that the message in flight was sealed with.
  must(sql::execute(ann_.connection(), "DELETE FROM sessions WHERE peer_id = ?1", bob_id_));
  introduce(ann_, bob_, /*with_opk=*/true);
  const crypto::WireEnvelope restart = send(ann_, bob_id_, "new session");
  EXPECT_TRUE(stored(receive(bob_, restart)).proof.used_x3dh);
  // The new first message does not discard Bob's old session but moves it to `previous`, where
  // late messages can still find it.
  EXPECT_TRUE(must(bob_.load_session(ann_id_))->previous.has_value());
  EXPECT_EQ(must(get_contact(bob_, ann_id_))->verification_status, VerificationStatus::Verified)
      << "the same keys keep their trust";

  // Reads the sealed column as it is stored, so a rewrite of the previous session can be noticed
  // without opening it. Each call queries again, which lets the same lambda serve before and after
  // a message.
  const auto sealed_previous = [&] {
    return must(sql::query_optional(
        bob_.connection(), "SELECT prev_session_ciphertext FROM sessions WHERE peer_id = ?1",
        [](RowReader& columns) { return columns.blob(0); }, ann_id_));
  };
  // A message the current session opens leaves the previous record as it is.
  const auto previous_before = sealed_previous();
  EXPECT_EQ(stored(receive(bob_, send(ann_, bob_id_, "between"))).text, "between");
  EXPECT_EQ(sealed_previous(), previous_before);

  // The current session cannot open this message, so Bob falls back to the previous one, which
  // steps forward and is stored again. That must not put the old session back in first place,
  // which the last message checks.
  EXPECT_EQ(stored(receive(bob_, in_flight)).text, "in flight");
  EXPECT_NE(sealed_previous(), previous_before) << "the previous session moved on";
  EXPECT_EQ(stored(receive(bob_, send(ann_, bob_id_, "after"))).text, "after") << "the new session stays current";
}

TEST_F(DmConversation, AChunkedAttachmentArrivesChunkByChunk) {
  open_conversation();
  // Three full chunks of 65536 bytes and 10 bytes more make 196618 bytes, hence four chunks with a
  // short one at the end.
  const std::vector<std::uint8_t> bytes = testing::patterned_bytes(3 * 65536 + 10, 7);
  RawAttachmentInput input{"att_0123456789abcdef0123456789abcdef", "photo.png", "image/png",
                           testing::secret_copy(bytes)};
  OutgoingDmWithChunks sent =
      must(encrypt_outgoing_dm_with_raw_attachment(ann_, bob_id_, "a photo", std::nullopt, input, "local"));
  ASSERT_EQ(sent.chunk_envelopes.size(), 4u);
  const std::string id = input.attachment_id;
  const incoming::DirectMessageChanged chunk_outcome{ann_id_, id, "file_chunk"};

  // Chunks 2 and 0 arrive before the message that announces the file. They have to be kept under
  // the attachment's id, so that the announcement can already report 2 of 4.
  EXPECT_EQ(receive(bob_, sent.chunk_envelopes[2].envelope), IncomingEnvelopeOutcome(chunk_outcome));
  EXPECT_EQ(receive(bob_, sent.chunk_envelopes[0].envelope), IncomingEnvelopeOutcome(chunk_outcome));
  const StoredMessage announced = stored(receive(bob_, sent.envelope.value()));
  ASSERT_TRUE(announced.attachment);
  EXPECT_EQ(announced.attachment->received_chunks, 2);
  EXPECT_EQ(announced.attachment->total_chunks, 4);
  // The chunk with the highest index arrives while chunk 1 is still missing, so it must not
  // complete the file: what counts is that all are there, not which index came in.
  EXPECT_EQ(receive(bob_, sent.chunk_envelopes[3].envelope), IncomingEnvelopeOutcome(chunk_outcome));
  // The last chunk names the message whose file it completed.
  incoming::DirectMessageChanged completing = chunk_outcome;
  completing.made_whole = announced.id;
  EXPECT_EQ(receive(bob_, sent.chunk_envelopes[1].envelope), IncomingEnvelopeOutcome(completing));

  const StoredAttachment complete = must(get_attachment_bytes(bob_, id));
  // The chunks came in the order 2, 0, 3, 1, so equal bytes show that they are joined by index and
  // not by arrival. After that the tables for unfinished transfers must be empty.
  EXPECT_TRUE(std::ranges::equal(complete.content, bytes));
  EXPECT_EQ(count(bob_, "SELECT COUNT(*) FROM pending_attachments"), 0);
  EXPECT_EQ(count(bob_, "SELECT COUNT(*) FROM attachment_chunks"), 0);
}

// The announcement names a digest the joined chunks do not have: the last
// chunk's envelope still counts as processed (its session step kept, a
// redelivery a duplicate), and the rows wait as they are.
TEST_F(DmConversation, ChunksThatDoNotJoinToTheAnnouncedFileAreKeptAndTheirEnvelopeProcessed) {
  open_conversation();
  RawAttachmentInput input{"att_00000000000000000000000000000002", "f.bin", "application/octet-stream",
                           testing::secret_copy(testing::patterned_bytes(65536 + 10, 3))};
  OutgoingDmWithChunks sent =
      must(encrypt_outgoing_dm_with_raw_attachment(ann_, bob_id_, "a file", std::nullopt, input, "local"));
  // 65536 + 10 bytes need two chunks, so the second one sets off the joining.
  ASSERT_EQ(sent.chunk_envelopes.size(), 2u);
  receive(bob_, sent.envelope.value());
  // Puts a digest the file does not have in place of the announced one. This must come after the
  // announcement, which creates the row, and before the second chunk, which has the digest
  // compared. No WHERE is needed, as a single transfer is waiting.
  must(sql::execute(bob_.connection(), "UPDATE pending_attachments SET sha256_hex = ?1", std::string(64, '0')));

  const std::string id = input.attachment_id;
  EXPECT_EQ(receive(bob_, sent.chunk_envelopes[0].envelope),
            IncomingEnvelopeOutcome(incoming::DirectMessageChanged{ann_id_, id, "file_chunk"}));
  EXPECT_EQ(receive(bob_, sent.chunk_envelopes[1].envelope),
            IncomingEnvelopeOutcome(incoming::DirectMessageChanged{ann_id_, id, "file_chunk_failed"}));
  EXPECT_EQ(count(bob_, "SELECT COUNT(*) FROM attachment_chunks"), 2);
  EXPECT_EQ(count(bob_, "SELECT COUNT(*) FROM pending_attachments"), 1);
  EXPECT_EQ(count(bob_, "SELECT COUNT(*) FROM attachments"), 0);

  auto again = process_incoming_envelope(bob_, sent.chunk_envelopes[1].envelope, "relay");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is<StoreError::DuplicateEnvelope>()) << again.error();
  EXPECT_EQ(stored(receive(bob_, send(ann_, bob_id_, "next"))).text, "next") << "the session went on";
}

TEST_F(DmConversation, CallSignalsReachThePeerAndAreNotStored) {
  open_conversation();
  const crypto::WireEnvelope offer = must(encrypt_call_signal(ann_, bob_id_, "call-1", crypto::CallSignalKind::Offer,
                                                              crypto::CallMediaKind::Video, "v=0", std::nullopt));
  const std::int64_t messages_before = count(bob_, "SELECT COUNT(*) FROM messages");
  const CallSignalEvent event = outcome_as<incoming::CallSignalReceived>(receive(bob_, offer)).event;
  // The time is that of Ann's clock when the signal was made: the opening exchange has moved it
  // 2000 ms past the start, the moment at which a test's first message is sent.
  EXPECT_EQ(event, (CallSignalEvent{ann_id_, "call-1", crypto::CallSignalKind::Offer, crypto::CallMediaKind::Video,
                                    "v=0", std::nullopt, kStartMs + 2000}));
  // Pins the JSON form: the order of the fields, the lower-case names for kind and media, and a
  // missing candidate written as null and not left out.
  EXPECT_EQ(json::to_compact(event), "{\"peer_id\":\"" + ann_id_ +
                                         "\",\"call_id\":\"call-1\",\"signal_kind\":\"offer\",\"media\":\"video\","
                                         "\"sdp\":\"v=0\",\"candidate_json\":null,\"sent_at_ms\":" +
                                         std::to_string(kStartMs + 2000) + "}");
  EXPECT_EQ(count(bob_, "SELECT COUNT(*) FROM messages"), messages_before);

  // A message to one's own id becomes a note, but a call to it is refused.
  auto to_self = encrypt_call_signal(ann_, ann_id_, "call-2", crypto::CallSignalKind::Offer,
                                     crypto::CallMediaKind::Audio, std::nullopt, std::nullopt);
  ASSERT_FALSE(to_self);
  EXPECT_EQ(to_self.error().to_string(), "invalid workspace operation: Cannot initiate a call to local Note to Self");

  // Here the caller has blocked the other side, the reverse of a blocked sender. The refusal must
  // leave Ann's rows as they were, hence the snapshot taken after the block and before the call.
  block(ann_, bob_id_, true);
  const std::string before = vault_rows(ann_);
  auto blocked = encrypt_call_signal(ann_, bob_id_, "call-3", crypto::CallSignalKind::Offer,
                                     crypto::CallMediaKind::Audio, std::nullopt, std::nullopt);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().to_string(), "permission denied: Unblock this contact before calling");
  EXPECT_EQ(vault_rows(ann_), before);
  // Only calls are refused: messages still go to a blocked contact.
  EXPECT_TRUE(encrypt_outgoing_dm_rich(ann_, bob_id_, "still sent", std::nullopt, std::nullopt, "local"));
}

TEST_F(DmConversation, NoteToSelfStaysInTheVault) {
  // Whatever transport the caller names, the note is stored as "local" and is Delivered at once,
  // since no peer has to confirm it.
  for (const std::string_view transport : {"local", "relay"}) {
    const OutgoingDm note =
        must(encrypt_outgoing_dm_rich(ann_, ann_id_, " memo ", std::nullopt, std::nullopt, transport));
    EXPECT_EQ(note.envelope->id, note.message.id);
    EXPECT_EQ(note.envelope->from_peer_id, ann_id_);
    EXPECT_EQ(note.envelope->to_peer_id, ann_id_);
    EXPECT_EQ(note.envelope->payload_b64, "");
    EXPECT_EQ(note.message.text, "memo");
    EXPECT_EQ(note.message.delivery_state, DeliveryState::Delivered);
    EXPECT_EQ(note.message.transport, "local");
    const CiphertextProof& proof = note.message.proof;
    EXPECT_EQ(proof.protocol, "Local Vault (ChaCha20-Poly1305)");
    EXPECT_EQ(proof.dh_pub_short, "local-only");
    EXPECT_FALSE(proof.used_x3dh);
    EXPECT_EQ(proof.ciphertext_sha256.size(), 64u);
    // The preview decodes to as many bytes as the whole ciphertext, so nothing is cut off for a
    // note this short.
    EXPECT_EQ(base64::decode(proof.wire_preview_b64).value().size(), proof.ciphertext_bytes);
  }
  // Writing to oneself opens no session, and both notes, one for each transport, lie under Ann's
  // own id.
  EXPECT_EQ(count(ann_, "SELECT COUNT(*) FROM sessions"), 0);
  EXPECT_EQ(count(ann_, "SELECT COUNT(*) FROM messages WHERE peer_id = '" + ann_id_ + "'"), 2);

  const std::string before = vault_rows(ann_);
  const crypto::WireEnvelope control =
      must(encrypt_dm_control_kind(ann_, ann_id_, crypto::message_kind::ReadReceipt{"x"}));
  EXPECT_EQ(control.payload_b64, "");
  EXPECT_EQ(control.to_peer_id, ann_id_);
  // A control message to oneself gives an envelope but writes nothing to the vault.
  EXPECT_EQ(vault_rows(ann_), before);
}

// ---- changes a peer makes to stored messages ----

TEST_F(DmConversation, PeerEditsAndDeletesOnlyItsOwnMessages) {
  open_conversation();
  const StoredMessage anns = stored(receive(bob_, send(ann_, bob_id_, "typo")));
  // Ann does not receive this message in the test. The refusals are judged in Bob's vault, where
  // both his message and hers are stored, and her requests need just its id.
  const std::string bobs = send(bob_, ann_id_, "mine").id;

  receive(bob_, control(ann_, bob_id_, crypto::message_kind::EditMessage{anns.id, "  fixed  "}));
  const std::string query = "SELECT edited_at_ms FROM messages WHERE id = '" + anns.id + "'";
  // The edit leaves its time in the row, and the new text is trimmed just as a sent one is.
  EXPECT_NE(row_text(bob_, query), "<null>");
  EXPECT_EQ(must(load_dm_reply_preview(bob_, ann_id_, anns.id)), "fixed");

  struct Refusal {
    crypto::MessageKind kind;
    const char* error;
  };
  // The first two requests go against a message Bob wrote. The last two name one of Ann's own, so
  // what is refused there is the emoji itself: nine characters are too many, and blanks alone are
  // no emoji.
  const Refusal refusals[] = {
      {crypto::message_kind::EditMessage{bobs, "hijack"},
       "permission denied: Peer can only edit their own sent messages"},
      {crypto::message_kind::DeleteMessage{bobs}, "permission denied: Peer cannot delete your own message"},
      {crypto::message_kind::Reaction{anns.id, "123456789", true}, "invalid workspace operation: Invalid emoji"},
      {crypto::message_kind::Reaction{anns.id, " \t ", true}, "invalid workspace operation: Invalid emoji"},
  };
  for (const Refusal& refusal : refusals) {
    const crypto::WireEnvelope envelope = control(ann_, bob_id_, refusal.kind);
    // Taken anew for each case and after Ann has sealed the envelope, so it compares just what
    // Bob's side did with the refused change. The session must survive all four refusals, as the
    // reaction below still has to open.
    const std::string before = vault_rows(bob_);
    auto refused = process_incoming_envelope(bob_, envelope, "relay");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), refusal.error);
    EXPECT_EQ(vault_rows(bob_), before);
  }

  // An emoji with a skin-tone modifier is two characters.
  const crypto::WireEnvelope reaction =
      control(ann_, bob_id_, crypto::message_kind::Reaction{bobs, "\U0001F44D\U0001F3FD", true});
  // Unlike an edit or a deletion, a reaction may go to a message the peer did not write. The
  // outcome names that message and not the envelope that carried the reaction.
  EXPECT_EQ(receive(bob_, reaction),
            IncomingEnvelopeOutcome(incoming::DirectMessageChanged{ann_id_, bobs, "reaction"}));
  const auto reactions = must(load_reactions(bob_, "dm", bobs));
  ASSERT_EQ(reactions.size(), 1u);
  EXPECT_EQ(reactions[0].peer_ids, std::vector<std::string>{ann_id_});

  receive(bob_, control(ann_, bob_id_, crypto::message_kind::DeleteMessage{anns.id}));
  // Deleting sets a flag and keeps the row, so a reply that quotes the message still finds it and
  // shows a fixed marker in place of the text.
  EXPECT_EQ(row_text(bob_, "SELECT is_deleted FROM messages WHERE id = '" + anns.id + "'"), "1");
  EXPECT_EQ(must(load_dm_reply_preview(bob_, ann_id_, anns.id)), "[silindi]");
  // A deleted message can no longer be edited.
  auto late_edit = process_incoming_envelope(
      bob_, control(ann_, bob_id_, crypto::message_kind::EditMessage{anns.id, "again"}), "relay");
  // Ann did write this message, so the refusal comes from its being deleted and not from who asks.
  ASSERT_FALSE(late_edit);
  EXPECT_TRUE(late_edit.error().is<StoreError::PermissionDenied>());
}

TEST_F(DmConversation, DeletingAMessageRemovesItsAttachment) {
  open_conversation();
  const std::vector<std::uint8_t> bytes = testing::patterned_bytes(100);
  RawAttachmentInput input{"att_ffffffffffffffffffffffffffffffff", "a.bin", "application/octet-stream",
                           testing::secret_copy(bytes)};
  const OutgoingDmWithChunks sent =
      must(encrypt_outgoing_dm_with_raw_attachment(ann_, bob_id_, "", std::nullopt, input, "local"));
  // Bob is handed the message's envelope alone; the attachment's size is already known from it.
  const StoredMessage received = stored(receive(bob_, sent.envelope.value()));
  ASSERT_TRUE(received.attachment);
  EXPECT_EQ(received.attachment->size_bytes, 100u);

  receive(bob_, control(ann_, bob_id_, crypto::message_kind::DeleteMessage{received.id}));
  // The file's row is removed and the message's link to it becomes null, while the message row
  // itself stays and can still be queried.
  EXPECT_EQ(count(bob_, "SELECT COUNT(*) FROM attachments"), 0);
  EXPECT_EQ(row_text(bob_, "SELECT attachment_id FROM messages WHERE id = '" + received.id + "'"), "<null>");
}

TEST_F(DmConversation, ATimerChangeAppliesToWhatTheUserSendsNext) {
  open_conversation();
  const crypto::WireEnvelope timer = control(ann_, bob_id_, crypto::message_kind::SetDisappearingTimer{3600});
  // A timer change concerns no single message, so the outcome carries the id of the envelope
  // itself.
  EXPECT_EQ(receive(bob_, timer), IncomingEnvelopeOutcome(incoming::DirectMessageChanged{ann_id_, timer.id, "timer"}));

  // Read before the reply is written, to give the moment its expiry is counted from: 3600 seconds
  // later is 3'600'000 ms. It is Ann who set the timer, yet Bob's own message must now expire.
  const std::int64_t sent_at = clock_.now_ms();
  const OutgoingDm reply = must(encrypt_outgoing_dm_rich(bob_, ann_id_, "bye", std::nullopt, std::nullopt, "local"));
  EXPECT_EQ(reply.message.expires_at_ms, sent_at + 3'600'000);
  // The receiver keeps the expiry the sender computed.
  EXPECT_EQ(stored(receive(ann_, reply.envelope.value())).expires_at_ms, sent_at + 3'600'000);
}

}  // namespace
}  // namespace quorvane::store
