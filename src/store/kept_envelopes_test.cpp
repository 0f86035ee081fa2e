// What is sealed for a contact is kept with the item it carries until a
// road confirms it, so an attempt the relay refused or never answered
// moves nothing on at the receiver; and only so many envelopes wait for one
// contact at once.

#include "store/kept_envelopes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "store/contacts.hpp"
#include "store/kept_outbox_testkit.hpp"
#include "store/message_changes.hpp"
#include "store/message_expiry.hpp"
#include "store/message_history.hpp"
#include "store/message_rows.hpp"
#include "store/outgoing_chunks.hpp"
#include "store/outgoing_messages.hpp"
#include "store/passphrase_change.hpp"
#include "store/pending_changes.hpp"
#include "store/pending_receipts.hpp"
#include "store/raw_attachment_send.hpp"
#include "store/relay_refusals.hpp"
#include "store/retry_queue.hpp"
#include "store/session_restart.hpp"
#include "store/test_messages.hpp"

namespace quorvane::store {
namespace {

using testing::must;

class KeptEnvelopes : public testing::KeptOutboxTest {
 protected:
  void SetUp() override {
    KeptOutboxTest::SetUp();
    must(update_message_delivery(ann_, first_.id, DeliveryState::SentViaRelay, "relay"));
  }
  OutgoingDm queue(std::string_view text) {
    auto sent = must(encrypt_outgoing_dm_rich(ann_, bob_id_, text, std::nullopt, std::nullopt, "local"));
    clock_.advance_ms(1);
    return sent;
  }
  std::optional<crypto::WireEnvelope> retry(const std::string& id) {
    return must(reencrypt_dm_with_chunks_for_retry(ann_, bob_id_, id)).envelope;
  }
  std::int64_t kept() { return must(kept_envelopes_of(ann_, bob_id_)); }
  std::int64_t kept_columns() {
    std::int64_t total = 0;
    for (const char* table : {"messages", "outgoing_chunks", "pending_dm_changes", "pending_receipts"}) {
      total += testing::count_rows(
          ann_, std::string("SELECT COUNT(*) FROM ") + table + " WHERE kept_envelope_ciphertext IS NOT NULL");
    }
    return total;
  }
  // A message of Bob's that Ann received, for her receipts.
  std::string bobs_message() {
    const auto envelope = send(bob_, ann_id_, "from Bob");
    receive(ann_, envelope);
    return envelope.id;
  }
};

// For each kind of item: every attempt hands over the bytes sealed first,
// which Bob reads once and then drops as a duplicate; once a road confirmed
// them they go.
TEST_F(KeptEnvelopes, EveryAttemptSendsTheBytesSealedFirstUntilARoadConfirmsThem) {
  struct Item {
    const char* name;
    std::function<std::optional<crypto::WireEnvelope>()> attempt;
    std::function<void()> confirm;
  };
  const OutgoingDm message = queue("kept");
  RawAttachmentInput file{"att_0123456789abcdef0123456789abcdef", "f.bin", "application/x-test",
                          testing::secret_copy(testing::patterned_bytes(70'000, 3))};
  const OutgoingDmWithChunks with_file =
      must(encrypt_outgoing_dm_with_raw_attachment(ann_, bob_id_, "file", std::nullopt, std::move(file), "local"));
  const auto chunks = [&] {
    return must(reencrypt_dm_with_chunks_for_retry(ann_, bob_id_, with_file.message.id)).chunk_envelopes;
  };
  const PendingDmChange change =
      must(keep_undelivered_dm_change(ann_, bob_id_, first_.id, DmChangeKind::Delete, ""));
  const PendingReceipt receipt = must(keep_receipt(ann_, bob_id_, bobs_message(), ReceiptKind::Delivered));

  const Item items[] = {
      {"message", [&] { return retry(message.message.id); },
       [&] { must(update_message_delivery(ann_, message.message.id, DeliveryState::SentViaRelay, "relay")); }},
      {"chunk", [&] { return std::optional(chunks().at(0).envelope); },
       [&] { must(confirm_outgoing_chunk(ann_, with_file.message.id, 0)); }},
      {"change", [&] { return must(encrypt_pending_dm_change(ann_, change)); },
       [&] { must(settle_pending_dm_change(ann_, change)); }},
      {"receipt", [&] { return must(encrypt_pending_receipt(ann_, receipt)); },
       [&] { must(settle_pending_receipt(ann_, receipt)); }},
  };
  for (const Item& item : items) {
    const auto first = item.attempt();
    ASSERT_TRUE(first) << item.name;
    EXPECT_EQ(item.attempt(), first) << item.name;
    receive(bob_, *first);
    auto again = process_incoming_envelope(bob_, *item.attempt(), "relay");
    ASSERT_FALSE(again) << item.name;
    EXPECT_TRUE(again.error().is<StoreError::DuplicateEnvelope>()) << item.name;
    const std::int64_t before = kept_columns();
    item.confirm();
    EXPECT_EQ(kept_columns(), before - 1) << item.name;
  }
  EXPECT_EQ(retry(message.message.id)->id, message.message.id) << "a message that left is sealed afresh if asked";
}

// Past its share, a message is recorded unsealed and waits; receipts and
// changes still find room, and so does another contact. Once roads confirm
// what went before, the waiting message is sealed and its proof shows it.
TEST_F(KeptEnvelopes, OnlySoManyEnvelopesWaitForOneContactAtOnce) {
  std::vector<std::string> sealed;
  for (std::int64_t i = 0; i < kMaxKeptMessageEnvelopes; ++i) {
    const OutgoingDm sent = queue("m" + std::to_string(i));
    ASSERT_TRUE(sent.envelope) << i;
    sealed.push_back(sent.message.id);
  }
  const OutgoingDm waiting = queue("waits for room");
  EXPECT_FALSE(waiting.envelope);
  EXPECT_EQ(waiting.message.proof.protocol, kAwaitingSealProtocol);
  EXPECT_EQ(waiting.message.delivery_state, DeliveryState::EncryptedLocal);
  EXPECT_FALSE(retry(waiting.message.id));
  EXPECT_EQ(kept(), kMaxKeptMessageEnvelopes);

  const PendingReceipt receipt = must(keep_receipt(ann_, bob_id_, bobs_message(), ReceiptKind::Delivered));
  EXPECT_TRUE(must(encrypt_pending_receipt(ann_, receipt))) << "receipts have room beside a backlog";
  const testing::TestPeer carol;
  must(upsert_contact_from_bundle(ann_, carol.bundle("Carol"), std::nullopt));
  EXPECT_TRUE(must(encrypt_outgoing_dm_rich(ann_, carol.peer_id(), "hi", std::nullopt, std::nullopt, "local")).envelope);

  for (int i = 0; i < 2; ++i) {
    must(mark_confirmed_by_relay(ann_, bob_id_, sealed[static_cast<std::size_t>(i)]));
  }
  const auto now_sealed = retry(waiting.message.id);
  ASSERT_TRUE(now_sealed);
  const StoredMessage stored = must(find_live_outgoing_message(ann_, bob_id_, waiting.message.id)).value().message;
  EXPECT_EQ(stored.proof.ratchet_n, now_sealed->decode_payload().value().header.n);
  EXPECT_EQ(testing::peek_body(bob_, *now_sealed).text, "waits for room");
}

// A message written while older ones to the contact wait to be sealed goes
// behind them, even once there is room: the queue seals them oldest first,
// so the contact reads them in the order they were written. Once nothing
// waits unsealed, a new message is sealed at once again.
TEST_F(KeptEnvelopes, ANewMessageGoesBehindOlderOnesWaitingToBeSealed) {
  std::vector<std::string> sealed;
  for (std::int64_t i = 0; i < kMaxKeptMessageEnvelopes; ++i) {
    sealed.push_back(queue("m" + std::to_string(i)).message.id);
  }
  const OutgoingDm older = queue("older");
  ASSERT_FALSE(older.envelope);
  for (std::size_t i = 0; i < 2; ++i) {
    must(mark_confirmed_by_relay(ann_, bob_id_, sealed[i]));
  }
  const OutgoingDm newer = queue("newer");
  EXPECT_FALSE(newer.envelope) << "there is room, but an older message waits for it";
  EXPECT_EQ(newer.message.proof.protocol, kAwaitingSealProtocol);

  std::vector<std::string> listed;
  for (const PendingOutgoingDm& pending : must(list_pending_outgoing_dms_to(ann_, bob_id_, 1'000))) {
    listed.push_back(pending.message_id);
  }
  const auto place = [&](const std::string& id) { return std::ranges::find(listed, id) - listed.begin(); };
  EXPECT_LT(place(older.message.id), place(newer.message.id));
  const auto first = retry(older.message.id);
  const auto second = retry(newer.message.id);
  ASSERT_TRUE(first && second);
  EXPECT_LT(first->decode_payload().value().header.n, second->decode_payload().value().header.n);

  must(mark_confirmed_by_relay(ann_, bob_id_, sealed[2]));
  EXPECT_TRUE(queue("after").envelope);
}

// A relay that refuses most attempts, round after round, and delivers what
// it took in the order it took it: Bob reads every message and meets none
// he cannot read, however many attempts were refused.
TEST_F(KeptEnvelopes, TheReceiverReadsEveryMessageWhateverTheRelayRefused) {
  constexpr int kMessages = 1'200;
  for (int i = 0; i < kMessages; ++i) {
    queue("m" + std::to_string(i));
  }
  int attempts = 0;
  std::size_t stored = 0;
  for (int round = 0; round < 100 && stored < kMessages; ++round) {
    for (const PendingOutgoingDm& pending : must(list_pending_outgoing_dms(ann_, kMaxKeptMessageEnvelopes))) {
      const auto envelope = retry(pending.message_id);
      if (!envelope || ++attempts % 4 != 0) {
        continue;  // refused: the relay's share is full
      }
      must(mark_confirmed_by_relay(ann_, bob_id_, pending.message_id));
      auto outcome = process_incoming_envelope(bob_, *envelope, "relay");
      ASSERT_TRUE(outcome) << "attempt " << attempts << ": " << outcome.error();
      ASSERT_TRUE(std::holds_alternative<incoming::DirectMessageStored>(*outcome)) << "attempt " << attempts;
      ++stored;
    }
  }
  EXPECT_EQ(stored, static_cast<std::size_t>(kMessages));
  EXPECT_GT(attempts, 4'000);
}

// Whatever takes a message away, edits or deletes it takes its kept
// envelope along; an edited one is sealed afresh with its new text.
TEST_F(KeptEnvelopes, AKeptEnvelopeGoesWithTheMessageItCarries) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> act;
  };
  const Case cases[] = {
      {"deleted for everyone", [&](const std::string& id) { must(delete_dm_message(ann_, bob_id_, id)); }},
      {"edited", [&](const std::string& id) { must(edit_dm_message(ann_, bob_id_, id, "new words")); }},
      {"expired",
       [&](const std::string& id) {
         must(sql::execute(ann_.connection(), "UPDATE messages SET expires_at_ms = 1 WHERE id = ?1", id));
         must(purge_expired_messages(ann_));
       }},
      {"history cleared", [&](const std::string&) { must(clear_dm_history(ann_, bob_id_)); }},
      {"contact deleted", [&](const std::string&) { must(delete_contact(ann_, bob_id_)); }},
  };
  for (const Case& c : cases) {
    const std::string id = queue("the words").message.id;
    ASSERT_EQ(kept(), 1) << c.name;
    c.act(id);
    EXPECT_EQ(kept_columns(), 0) << c.name;
    if (std::string(c.name) == "edited") {
      EXPECT_EQ(testing::peek_body(bob_, *retry(id)).text, "new words");
      must(mark_confirmed_by_relay(ann_, bob_id_, id));
    }
    if (std::string(c.name) == "contact deleted") {
      introduce(ann_, bob_, /*with_opk=*/false);
    }
  }
}

// The vault key changes: what is kept opens under the new one as it was.
TEST_F(KeptEnvelopes, KeptEnvelopesOpenAfterAPassphraseChange) {
  const OutgoingDm message = queue("kept");
  const PendingDmChange change =
      must(keep_undelivered_dm_change(ann_, bob_id_, first_.id, DmChangeKind::Delete, ""));
  const PendingReceipt receipt = must(keep_receipt(ann_, bob_id_, bobs_message(), ReceiptKind::Read));
  const auto kept_change = must(encrypt_pending_dm_change(ann_, change));
  const auto kept_receipt = must(encrypt_pending_receipt(ann_, receipt));

  must(change_passphrase(ann_, std::nullopt, "a new passphrase"));
  EXPECT_EQ(retry(message.message.id), message.envelope);
  EXPECT_EQ(must(encrypt_pending_dm_change(ann_, change)), kept_change);
  EXPECT_EQ(must(encrypt_pending_receipt(ann_, receipt)), kept_receipt);
}

// A new session begins (a restart either side started): what waits is
// sealed afresh in it.
TEST_F(KeptEnvelopes, ANewSessionSealsWhatWaitsAfresh) {
  const OutgoingDm message = queue("across the restart");
  must(restart_session(ann_, bob_id_));
  const auto resealed = retry(message.message.id);
  ASSERT_TRUE(resealed);
  EXPECT_NE(resealed->decode_payload().value().header.dh_pub, message.envelope->decode_payload().value().header.dh_pub)
      << "sealed in the new session";
}

}  // namespace
}  // namespace quorvane::store
