// The retry queue and re-encryption of an undelivered message.

#include <gtest/gtest.h>

#include "store/attachments.hpp"
#include "store/file_arrival.hpp"
#include "store/kept_envelopes.hpp"
#include "store/message_rows.hpp"
#include "store/outgoing_chunks.hpp"
#include "store/outgoing_messages.hpp"
#include "store/receipts.hpp"
#include "store/relay_refusals.hpp"
#include "store/retry_queue.hpp"
#include "store/test_conversation.hpp"
#include "store/test_messages.hpp"

namespace quorvane::store {
namespace {

using testing::must;

// The vaults of Ann and Bob, their ids and the clock come from the base class. The tests put rows
// into Ann's vault, or send through the real sealing calls, and then look at what the queue lists
// and what a retry hands back.
class RetryQueue : public testing::TwoVaultTest {
 protected:
  // A success is turned into a text of its own, so a test that expects a refusal fails with a
  // readable difference instead of asking a result that holds a value for its error.
  std::string failed_text(const StoreResult<OutgoingDmWithChunks>& result) {
    return result ? "<succeeded>" : result.error().to_string();
  }
  // Reads the state from the stored row at each call, not from a message returned earlier. The
  // look-up gives an optional, and `value()` throws when no live outgoing row has the id, so a
  // vanished message cannot pass for one in some state.
  DeliveryState ann_state(const std::string& id) {
    return must(find_live_outgoing_message(ann_, bob_id_, id)).value().message.delivery_state;
  }
};

// Each row that must stay out breaks one condition of the listing query: its state, its direction,
// the deletion mark, the block, Ann's own id, or having no contact row to join with.
TEST_F(RetryQueue, ListsUndeliveredOutgoingMessagesOldestFirst) {
  introduce(ann_, bob_, /*with_opk=*/false);
  // With a contact of her own, Ann's message to herself gets through the join with `contacts`, so
  // the comparison with the vault's own peer id is what has to keep it out.
  must(ensure_self_notes_contact(ann_));
  const testing::TestPeer carol;
  must(upsert_contact_from_bundle(ann_, carol.bundle("Carol"), std::nullopt));
  // Carol stays a contact and is only marked blocked, so the `is_blocked = 0` condition is what
  // drops her message, not a failed join.
  must(sql::execute(ann_.connection(), "UPDATE contacts SET is_blocked = 1 WHERE peer_id = ?1", carol.peer_id()));

  struct Row {
    const char* id;
    std::string peer_id;
    const char* direction;
    const char* state;
    std::int64_t sent_at_ms;
    bool deleted;
  };
  // The rows that must not appear are all timed 10, before the three queued ones, so one let in by
  // mistake would head the list. The queued ones are inserted as 300, 100, 200, so insertion order
  // cannot pass for time order.
  const Row rows[] = {
      {"queued-late", bob_id_, "outgoing", "encrypted_local", 300, false},
      {"queued-early", bob_id_, "outgoing", "failed", 100, false},
      {"queued-middle", bob_id_, "outgoing", "encrypted_local", 200, false},
      {"via-relay", bob_id_, "outgoing", "sent_via_relay", 10, false},
      {"via-lan", bob_id_, "outgoing", "sent_via_lan", 10, false},
      {"delivered", bob_id_, "outgoing", "delivered", 10, false},
      {"read", bob_id_, "outgoing", "read", 10, false},
      {"incoming", bob_id_, "incoming", "encrypted_local", 10, false},
      {"deleted", bob_id_, "outgoing", "encrypted_local", 10, true},
      {"to-blocked", carol.peer_id(), "outgoing", "encrypted_local", 10, false},
      {"to-self", ann_id_, "outgoing", "encrypted_local", 10, false},
      {"no-contact", "quor_000000000000000000000042", "outgoing", "failed", 10, false},
  };
  for (const Row& row : rows) {
    testing::insert_message(ann_, {.id = row.id,
                                   .peer_id = row.peer_id,
                                   .sent_at_ms = row.sent_at_ms,
                                   .direction = row.direction,
                                   .delivery_state = row.state,
                                   .is_deleted = row.deleted});
  }
  // The limit of 25 is above the number of rows, so it is the conditions that leave three, in the
  // order 100, 200, 300.
  EXPECT_EQ(must(list_pending_outgoing_dms(ann_, 25)),
            (std::vector<PendingOutgoingDm>{
                {bob_id_, "queued-early"}, {bob_id_, "queued-middle"}, {bob_id_, "queued-late"}}));
  // The limit is applied after the sorting: it leaves the message timed 100, not the first one
  // inserted, which is timed 300.
  EXPECT_EQ(must(list_pending_outgoing_dms(ann_, 1)), (std::vector<PendingOutgoingDm>{{bob_id_, "queued-early"}}));

  // The listing returns only ids, yet it takes Ann's own peer id from the key material, so it asks
  // for the unlocked vault before it runs the query.
  ann_.lock();
  auto locked = list_pending_outgoing_dms(ann_, 25);
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().is<StoreError::VaultLocked>());
}

// One peer's backlog never holds back another's: the peers take turns, each
// with its oldest first, and a peer left out is not listed at all.
TEST_F(RetryQueue, PeersTakeTurnsInTheQueueAndALeftOutPeerIsSkipped) {
  introduce(ann_, bob_, /*with_opk=*/false);
  const testing::TestPeer carol;
  must(upsert_contact_from_bundle(ann_, carol.bundle("Carol"), std::nullopt));
  struct Row {
    const char* id;
    std::string peer_id;
    std::int64_t sent_at_ms;
  };
  // Bob's two messages are newer than all of Carol's, and his newer one is inserted first. An
  // order by time alone would list Carol's three before his, and an order by insertion would put
  // bob-1 ahead of bob-2.
  for (const Row& row : {Row{"carol-1", carol.peer_id(), 100}, Row{"carol-2", carol.peer_id(), 110},
                         Row{"carol-3", carol.peer_id(), 120}, Row{"bob-1", bob_id_, 300},
                         Row{"bob-2", bob_id_, 200}}) {
    testing::insert_message(ann_, {.id = row.id,
                                   .peer_id = row.peer_id,
                                   .sent_at_ms = row.sent_at_ms,
                                   .direction = "outgoing",
                                   .delivery_state = "failed"});
  }
  const auto ids = [](const std::vector<PendingOutgoingDm>& listed) {
    std::vector<std::string> out;
    for (const auto& message : listed) out.push_back(message.message_id);
    return out;
  };
  // Places are counted within each peer and sorted before times. Place 1 holds carol-1 (100) and
  // bob-2 (200), place 2 holds carol-2 (110) and bob-1 (300), and place 3 holds carol-3 alone.
  EXPECT_EQ(ids(must(list_pending_outgoing_dms(ann_, 25))),
            (std::vector<std::string>{"carol-1", "bob-2", "carol-2", "bob-1", "carol-3"}));
  // Each peer offers its two oldest, and the outer limit then keeps the first two by place, one
  // from each peer. By time alone both would have been Carol's.
  EXPECT_EQ(ids(must(list_pending_outgoing_dms(ann_, 2))), (std::vector<std::string>{"carol-1", "bob-2"}));
  const std::vector<std::string> carol_left_out{carol.peer_id()};
  // A peer left out is dropped as a contact, before places are given and the limit is applied, so
  // its messages use up none of the answer.
  EXPECT_EQ(ids(must(list_pending_outgoing_dms(ann_, 25, carol_left_out))),
            (std::vector<std::string>{"bob-2", "bob-1"}));
}

// Every attempt sends the bytes sealed first: a refused or unanswered one
// never moves Bob's receiving chain on. Bytes that are gone (a new session)
// are sealed afresh, and the message's proof shows the new ones.
TEST_F(RetryQueue, ARetrySendsTheEnvelopeKeptFromTheFirstSealing) {
  introduce(ann_, bob_, /*with_opk=*/false);
  const OutgoingDm sent = must(encrypt_outgoing_dm_rich(ann_, bob_id_, "again?", std::nullopt, std::nullopt, "local"));
  // Moving the clock separates two times that would otherwise be equal: when the message was
  // written, which its body keeps, and when an envelope is sealed, which the envelope carries.
  clock_.advance_ms(60'000);

  // Nothing confirms the message between these two retries, so both find the kept envelope and
  // neither runs the sealing step.
  const OutgoingDmWithChunks first = must(reencrypt_dm_with_chunks_for_retry(ann_, bob_id_, sent.message.id));
  const OutgoingDmWithChunks second = must(reencrypt_dm_with_chunks_for_retry(ann_, bob_id_, sent.message.id));
  EXPECT_EQ(first.envelope, sent.envelope);
  EXPECT_EQ(second.envelope, sent.envelope);
  EXPECT_TRUE(first.chunk_envelopes.empty());
  EXPECT_EQ(first.message, sent.message) << "the stored message is returned unchanged";

  // With the kept bytes gone, the next retry has to seal the stored message again, which is the
  // other way `kept_or_sealed` can get an envelope.
  must(forget_kept_envelopes(ann_, bob_id_));
  const OutgoingDmWithChunks resealed = must(reencrypt_dm_with_chunks_for_retry(ann_, bob_id_, sent.message.id));
  ASSERT_TRUE(resealed.envelope);
  // The envelope keeps the message's id, so receipts and duplicates match the row.
  EXPECT_EQ(resealed.envelope->id, sent.message.id);
  EXPECT_NE(resealed.envelope->payload_b64, sent.envelope->payload_b64);
  EXPECT_EQ(resealed.envelope->sent_at_ms, kStartMs + 60'000);
  // One step past the first sealing, although this is the third retry: the two before it used no
  // step of the sending chain. Had each of them sealed, the number would be three higher.
  EXPECT_EQ(resealed.message.proof.ratchet_n, sent.message.proof.ratchet_n + 1);
  // The new proof was written to the row as well as to the returned message, so reading the row
  // again gives the same message.
  EXPECT_EQ(must(find_live_outgoing_message(ann_, bob_id_, sent.message.id)).value().message, resealed.message);
  // The fresh envelope is kept in its turn, so a further retry sends it and does not seal once
  // more.
  EXPECT_EQ(must(reencrypt_dm_with_chunks_for_retry(ann_, bob_id_, sent.message.id)).envelope, resealed.envelope);

  // Both envelopes open to the same id and text, and to the time the message was written, though
  // the second was sealed a minute later.
  for (const auto* retry : {&first, &resealed}) {
    const crypto::DecryptedMessageBody body = testing::peek_body(bob_, retry->envelope.value());
    EXPECT_EQ(body.client_msg_id, sent.message.id);
    EXPECT_EQ(body.text, "again?");
    EXPECT_EQ(body.sent_at_ms, kStartMs);
  }
  // Four retries have passed and the state is as it was: preparing an envelope is not a delivery,
  // so the message stays in the queue.
  EXPECT_EQ(row_text(ann_, "SELECT delivery_state FROM messages WHERE id = '" + sent.message.id + "'"),
            "encrypted_local");
}

// A receiver that missed the first attempt stores the retry once; one that
// has the message answers "duplicate" and keeps a single copy.
TEST_F(RetryQueue, TheReceiverKeepsOneCopyOfARetriedMessage) {
  introduce(ann_, bob_, /*with_opk=*/false);
  const OutgoingDm sent = must(encrypt_outgoing_dm_rich(ann_, bob_id_, "once", std::nullopt, std::nullopt, "local"));
  const OutgoingDmWithChunks retry = must(reencrypt_dm_with_chunks_for_retry(ann_, bob_id_, sent.message.id));
  const OutgoingDmWithChunks retry_again = must(reencrypt_dm_with_chunks_for_retry(ann_, bob_id_, sent.message.id));

  // Bob gets a retry before the original, as if the first attempt had been lost. `std::get` throws
  // on another kind of outcome, so this line also checks that the message was stored as new.
  const StoredMessage received = std::get<incoming::DirectMessageStored>(receive(bob_, retry.envelope.value())).message;
  EXPECT_EQ(received.id, sent.message.id);
  // The original and the other retry arrive late. Each is refused with an error, not reported as a
  // second stored message.
  for (const auto* late : {&sent.envelope, &retry_again.envelope}) {
    auto repeated = process_incoming_envelope(bob_, late->value(), "relay");
    ASSERT_FALSE(repeated);
    EXPECT_TRUE(repeated.error().is<StoreError::DuplicateEnvelope>()) << repeated.error();
  }
  EXPECT_EQ(testing::count_rows(bob_, "SELECT COUNT(*) FROM messages"), 1);
}

TEST_F(RetryQueue, ReachesTheMessageHoweverLateInTheConversation) {
  introduce(ann_, bob_, /*with_opk=*/false);
  // These rows are timed 0 to 499 and all come before the message retried below, so a look-up that
  // read only the start of the conversation would miss it.
  for (int i = 0; i < 500; ++i) {
    testing::insert_message(ann_, {.id = "early-" + std::to_string(i), .peer_id = bob_id_, .sent_at_ms = i,
                                   .direction = "outgoing", .delivery_state = "delivered"});
  }
  const OutgoingDm latest =
      must(encrypt_outgoing_dm_rich(ann_, bob_id_, "latest", std::nullopt, std::nullopt, "local"));
  const OutgoingDmWithChunks retry = must(reencrypt_dm_with_chunks_for_retry(ann_, bob_id_, latest.message.id));
  EXPECT_EQ(testing::peek_body(bob_, retry.envelope.value()).text, "latest");
  // Only the queue listing looks at the delivery state.
  EXPECT_TRUE(reencrypt_dm_with_chunks_for_retry(ann_, bob_id_, "early-3"));
}

// Each id fails the look-up for its own reason: wrong direction, deleted, expired, another
// conversation, or no such row. The answer is the same text for all of them.
TEST_F(RetryQueue, RefusesWhatIsNotAnUndeletedOutgoingMessageOfTheConversation) {
  introduce(ann_, bob_, /*with_opk=*/false);
  testing::insert_message(ann_, {.id = "incoming", .peer_id = bob_id_});
  testing::insert_message(ann_, {.id = "deleted", .peer_id = bob_id_, .direction = "outgoing", .is_deleted = true});
  // The clock still stands at `kStartMs`, so this message expires at the very millisecond of the
  // retry, and that already counts as expired.
  testing::insert_message(ann_, {.id = "expired", .peer_id = bob_id_, .direction = "outgoing",
                                 .expires_at_ms = kStartMs});
  testing::insert_message(ann_, {.id = "elsewhere", .peer_id = "quor_000000000000000000000042",
                                 .direction = "outgoing"});
  for (const char* id : {"incoming", "deleted", "expired", "elsewhere", "unknown"}) {
    EXPECT_EQ(failed_text(reencrypt_dm_with_chunks_for_retry(ann_, bob_id_, id)),
              "invalid workspace operation: Message not found for retry")
        << id;
  }
  // The row is gone from the table, not just passed over: the purge runs before the look-up, so
  // the first call of the loop has already removed it.
  EXPECT_EQ(testing::count_rows(ann_, "SELECT COUNT(*) FROM messages WHERE id = 'expired'"), 0) << "purged first";

  // No message has the id `any`. The answer is about Note to Self because the peer is compared
  // with the vault's own id before anything is looked up.
  EXPECT_EQ(failed_text(reencrypt_dm_with_chunks_for_retry(ann_, ann_id_, "any")),
            "invalid workspace operation: Local Note to Self does not require network retry");
}

// Bob is a contact here, but no `introduce` has run, and the row is inserted directly, so there is
// no envelope from an earlier sealing. The retry has to seal, needs a session for that, and
// returns the error of the attempt to get one.
TEST_F(RetryQueue, WithoutSessionOrBundleTheRetryFails) {
  must(ensure_contact_from_x3dh(ann_, bob_id_, crypto::PublicKey32{}, crypto::PublicKey32{}));
  testing::insert_message(ann_, {.id = "m1", .peer_id = bob_id_, .direction = "outgoing",
                                 .delivery_state = "encrypted_local"});
  EXPECT_EQ(failed_text(reencrypt_dm_with_chunks_for_retry(ann_, bob_id_, "m1")),
            "no pre-key bundle available for contact " + bob_id_);
}

TEST_F(RetryQueue, AChunkedAttachmentIsSentAgainWholeAndArrives) {
  introduce(ann_, bob_, /*with_opk=*/false);
  // 70'000 bytes are too many to go inline, so the file travels as chunks, two of them at this
  // size.
  const std::vector<std::uint8_t> bytes = testing::patterned_bytes(70'000, 3);
  const std::string attachment_id = "att_abcdefabcdefabcdefabcdefabcdefab";
  const OutgoingDmWithChunks sent = must(encrypt_outgoing_dm_with_raw_attachment(
      ann_, bob_id_, "file", std::nullopt, RawAttachmentInput{attachment_id, "f.bin", "application/x-test", testing::secret_copy(bytes)},
      "local"));

  // No chunk has been confirmed since the sending, so the retry carries both again.
  const OutgoingDmWithChunks retry = must(reencrypt_dm_with_chunks_for_retry(ann_, bob_id_, sent.message.id));
  ASSERT_EQ(retry.chunk_envelopes.size(), 2u);
  const StoredMessage received = std::get<incoming::DirectMessageStored>(receive(bob_, retry.envelope.value())).message;
  EXPECT_EQ(received.id, retry.envelope->id);
  // The chunks follow the message that announces the file, in the order the retry lists them.
  for (const auto& [index, chunk] : retry.chunk_envelopes) {
    receive(bob_, chunk);
  }
  EXPECT_EQ(must(get_attachment_bytes(bob_, attachment_id)).content.size(), bytes.size());

  // A small attachment goes inline, without chunks.
  const OutgoingDmWithChunks small = must(encrypt_outgoing_dm_with_raw_attachment(
      ann_, bob_id_, "", std::nullopt,
      RawAttachmentInput{"att_00000000000000000000000000000002", "s.txt", "text/plain",
                         testing::secret_copy(testing::patterned_bytes(10))},
      "local"));
  const OutgoingDmWithChunks small_retry = must(reencrypt_dm_with_chunks_for_retry(ann_, bob_id_, small.message.id));
  EXPECT_TRUE(small_retry.chunk_envelopes.empty());
  // Base64 writes every started group of 3 bytes as 4 characters: 10 bytes make 4 groups, so 16
  // characters with the padding.
  EXPECT_EQ(testing::peek_body(bob_, small_retry.envelope.value()).attachment->data_b64.size(), 16u);

  // An attachment that is no longer stored fails the retry.
  must(sql::execute(ann_.connection(), "DELETE FROM attachments WHERE attachment_id = ?1", attachment_id));
  // The attachment is rebuilt before a kept envelope is looked for, so a file that is gone ends
  // the retry even if the message's own envelope could still be sent.
  EXPECT_EQ(failed_text(reencrypt_dm_with_chunks_for_retry(ann_, bob_id_, sent.message.id)),
            "invalid workspace operation: Attachment " + attachment_id + " not found");
}


// A file counts as sent only once every chunk is confirmed: until then
// Bob's receipt is held back and a retry carries only the chunks still
// missing, which Bob joins with what he had, a repeated place dropped.
TEST_F(RetryQueue, AFileIsSentOnlyOnceEveryChunkIsConfirmedAndARetryCarriesTheRest) {
  introduce(ann_, bob_, /*with_opk=*/false);
  must(note_writes_whole_receipts(ann_, bob_id_));  // as Bob's program did for an earlier file
  const std::vector<std::uint8_t> bytes = testing::patterned_bytes(140'000, 5);
  const std::string attachment_id = "att_0123456789abcdef0123456789abcdef";
  const OutgoingDmWithChunks sent = must(encrypt_outgoing_dm_with_raw_attachment(
      ann_, bob_id_, "file", std::nullopt,
      RawAttachmentInput{attachment_id, "f.bin", "application/x-test", testing::secret_copy(bytes)}, "local"));
  const std::string& id = sent.message.id;
  ASSERT_EQ(sent.chunk_envelopes.size(), 3u);
  EXPECT_EQ(must(outgoing_chunks_left(ann_, id)), (std::vector<std::uint16_t>{0, 1, 2}));

  receive(bob_, sent.envelope.value());
  receive(bob_, sent.chunk_envelopes[0].envelope);
  // True only for the confirmation that closes the chunk. The same one again finds nothing open
  // and returns false.
  EXPECT_TRUE(must(confirm_outgoing_chunk(ann_, id, 0)));
  EXPECT_FALSE(must(confirm_outgoing_chunk(ann_, id, 0)));

  // Chunks 1 and 2 are still open, so neither the relay's word nor the local network's moves the
  // row, and the state below stays as it was.
  EXPECT_FALSE(must(mark_confirmed_by_relay(ann_, bob_id_, id)));
  must(update_message_delivery(ann_, id, DeliveryState::SentViaLan, "lan"));
  EXPECT_EQ(ann_state(id), DeliveryState::EncryptedLocal);
  // Bob writes this receipt while he holds one chunk of three. Ann reports it as held and leaves
  // the state alone, which keeps the message in the queue.
  const crypto::WireEnvelope early_receipt = must(encrypt_delivery_receipt(bob_, ann_id_, id));
  EXPECT_EQ(receive(ann_, early_receipt),
            IncomingEnvelopeOutcome(incoming::DirectMessageChanged{bob_id_, id, "receipt_held"}));
  EXPECT_EQ(ann_state(id), DeliveryState::EncryptedLocal);
  EXPECT_EQ(must(list_pending_outgoing_dms(ann_, 10)).size(), 1u);

  // Chunk 0 is confirmed, so the list begins with index 1: a position in the list is not the place
  // in the file, which each entry carries itself.
  const OutgoingDmWithChunks retry = must(reencrypt_dm_with_chunks_for_retry(ann_, bob_id_, id));
  ASSERT_EQ(retry.chunk_envelopes.size(), 2u);
  EXPECT_EQ(retry.chunk_envelopes[0].index, 1);
  EXPECT_EQ(retry.chunk_envelopes[1].index, 2);
  EXPECT_EQ(retry.chunk_envelopes[0].envelope, sent.chunk_envelopes[1].envelope) << "the bytes kept for it";
  receive(bob_, retry.chunk_envelopes[0].envelope);
  // Sealed again in a new session, a chunk Bob holds already takes no second place.
  must(forget_kept_envelopes(ann_, bob_id_));
  // Chunks 1 and 2 are both sealed anew here, and entry 0 is chunk 1, which Bob has just received
  // in its earlier envelope.
  const OutgoingDmWithChunks resealed = must(reencrypt_dm_with_chunks_for_retry(ann_, bob_id_, id));
  receive(bob_, resealed.chunk_envelopes[0].envelope);
  // Chunk 2 arrives in its earlier envelope, after Bob has taken a later sealing of chunk 1, so
  // envelopes may be opened out of the order they were sealed in.
  receive(bob_, retry.chunk_envelopes[1].envelope);
  const auto joined = must(get_attachment_bytes(bob_, attachment_id)).content;
  // Both ends of both ranges are given, so lengths are compared too: a chunk joined twice would
  // fail here as surely as a wrong byte.
  EXPECT_TRUE(std::equal(joined.begin(), joined.end(), bytes.begin(), bytes.end()));

  // With two of three confirmed, the relay's confirmation is still turned away. The row can move
  // only once the last one is in.
  must(confirm_outgoing_chunk(ann_, id, 1));
  EXPECT_FALSE(must(mark_confirmed_by_relay(ann_, bob_id_, id)));
  must(confirm_outgoing_chunk(ann_, id, 2));
  const OutgoingDmWithChunks last = must(reencrypt_dm_with_chunks_for_retry(ann_, bob_id_, id));
  // No chunk is left to send, but the message itself is not confirmed yet, so the retry still
  // carries its envelope.
  EXPECT_TRUE(last.chunk_envelopes.empty());
  EXPECT_NE(last.envelope, sent.envelope) << "the last announcement is a new envelope, which Bob answers anew";
  EXPECT_TRUE(must(mark_confirmed_by_relay(ann_, bob_id_, id)));
  // The same kind of receipt that was held before is applied now, because no chunk is open any
  // more, and the message reads delivered.
  EXPECT_EQ(receive(ann_, must(encrypt_delivery_receipt(bob_, ann_id_, id))),
            IncomingEnvelopeOutcome(incoming::DeliveryReceiptApplied{bob_id_, id}));
  EXPECT_EQ(ann_state(id), DeliveryState::Delivered);
}


// The relay's confirmation may come after the peer's receipt (a file's last
// announcement is answered at once): the row keeps what the peer confirmed
// and gains the road it went, unless another road is named already.
TEST_F(RetryQueue, TheRelaysConfirmationNamesTheRoadEvenAfterTheReceipt) {
  introduce(ann_, bob_, /*with_opk=*/false);
  struct Case {
    const char* state;
    const char* transport;
    const char* state_after;
    const char* transport_after;
  };
  // The first two cases were waiting, so they gain both the state and the road. Delivered and read
  // keep their state and only swap `local` for `relay`. The last two name `lan` already and stay
  // untouched.
  const Case cases[] = {
      {"encrypted_local", "local", "sent_via_relay", "relay"}, {"failed", "relay", "sent_via_relay", "relay"},
      {"delivered", "local", "delivered", "relay"},            {"read", "local", "read", "relay"},
      {"delivered", "lan", "delivered", "lan"},                {"sent_via_lan", "lan", "sent_via_lan", "lan"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "case-" + std::to_string(++n);
    testing::insert_message(ann_, {.id = id,
                                   .peer_id = bob_id_,
                                   .direction = "outgoing",
                                   .delivery_state = c.state,
                                   .transport = c.transport});
    const bool changed = must(mark_confirmed_by_relay(ann_, bob_id_, id));
    EXPECT_EQ(row_text(ann_, "SELECT delivery_state || ' ' || transport FROM messages WHERE id = '" + id + "'"),
              std::string(c.state_after) + " " + c.transport_after)
        << c.state << " " << c.transport;
    // The call must return true exactly when the row changed: delivered over `local` counts, since
    // the road is new, and delivered over `lan` does not. The `std::string` wrappers matter,
    // because two bare `const char*` would be compared by address.
    EXPECT_EQ(changed, std::string(c.transport) != c.transport_after || std::string(c.state) != c.state_after);
  }
}

// A build that kept no chunk rows left a file queued; after the update every
// chunk of it counts as unconfirmed, so the file is sent whole before it can
// read sent or delivered. What was sent already, and inline files, get no
// rows, and the rows are filled only once.
TEST_F(RetryQueue, AFileQueuedBeforeChunksWereKeptCountsEveryChunkAsUnconfirmed) {
  introduce(ann_, bob_, /*with_opk=*/false);
  const auto send_file = [&](const char* attachment_id, std::size_t size) {
    return must(encrypt_outgoing_dm_with_raw_attachment(
                    ann_, bob_id_, "file", std::nullopt,
                    RawAttachmentInput{attachment_id, "f.bin", "application/x-test",
                                       testing::secret_copy(testing::patterned_bytes(size, 3))},
                    "local"))
        .message.id;
  };
  // The sizes sit on both sides of the inline limit: 65'536 bytes still go inline, one byte more
  // makes two chunks, and 140'000 bytes make three.
  const std::string queued = send_file("att_00000000000000000000000000000011", 140'000);
  const std::string refused = send_file("att_00000000000000000000000000000012", 65'537);
  const std::string sent = send_file("att_00000000000000000000000000000013", 140'000);
  const std::string inline_file = send_file("att_00000000000000000000000000000014", 65'536);
  must(sql::execute(ann_.connection(), "UPDATE messages SET delivery_state = 'failed' WHERE id = ?1", refused));
  must(sql::execute(ann_.connection(), "UPDATE messages SET delivery_state = 'sent_via_relay' WHERE id = ?1", sent));
  // Without the table the store looks as one that never recorded chunks, while the messages and
  // their files are still there to count chunks from.
  must(sql::execute(ann_.connection(), "DROP TABLE outgoing_chunks"));

  ann_ = testing::reopen_vault(std::move(ann_), options_with(clock_));
  must(ann_.unlock(std::nullopt));
  EXPECT_EQ(must(outgoing_chunks_left(ann_, queued)), (std::vector<std::uint16_t>{0, 1, 2}));
  // A failed message is still queued, so its chunks are counted as open just like those of one
  // never sent.
  EXPECT_EQ(must(outgoing_chunks_left(ann_, refused)), (std::vector<std::uint16_t>{0, 1}));
  EXPECT_TRUE(must(outgoing_chunks_left(ann_, sent)).empty());
  EXPECT_TRUE(must(outgoing_chunks_left(ann_, inline_file)).empty());

  const OutgoingDmWithChunks retry = must(reencrypt_dm_with_chunks_for_retry(ann_, bob_id_, queued));
  EXPECT_EQ(retry.chunk_envelopes.size(), 3u);
  // Bob gets the message but none of its chunks. The rows filled in on opening therefore have to
  // hold back both the relay's confirmation and his receipt.
  receive(bob_, retry.envelope.value());
  EXPECT_FALSE(must(mark_confirmed_by_relay(ann_, bob_id_, queued)));
  EXPECT_EQ(receive(ann_, must(encrypt_delivery_receipt(bob_, ann_id_, queued))),
            IncomingEnvelopeOutcome(incoming::DirectMessageChanged{bob_id_, queued, "receipt_held"}));
  EXPECT_EQ(ann_state(queued), DeliveryState::EncryptedLocal);

  // Confirming one chunk before the second opening shows whether the rows are filled again: if
  // they were, chunk 0 would be back in the list.
  must(confirm_outgoing_chunk(ann_, queued, 0));
  ann_ = testing::reopen_vault(std::move(ann_), options_with(clock_));
  must(ann_.unlock(std::nullopt));
  EXPECT_EQ(must(outgoing_chunks_left(ann_, queued)), (std::vector<std::uint16_t>{1, 2}));
}

}  // namespace
}  // namespace quorvane::store
