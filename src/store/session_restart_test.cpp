#include "store/session_restart.hpp"

#include <gtest/gtest.h>

#include <variant>

#include "store/backup.hpp"
#include "store/contacts.hpp"
#include "store/retry_queue.hpp"
#include "store/test_conversation.hpp"

namespace quorvane::store::testing {
namespace {

constexpr std::string_view kBackupPassphrase = "backup passphrase";

class SessionRestartTest : public TwoVaultTest {
 protected:
  // Each side knows the other's bundle, as when both added an invite.
  void SetUp() override {
    TwoVaultTest::SetUp();
    introduce(bob_, ann_, true);
    introduce(ann_, bob_, true);
    talk();
  }

  // One message each way, each read and confirmed.
  void talk() {
    exchange(bob_, ann_, ann_id_, "ping");
    exchange(ann_, bob_, bob_id_, "pong");
  }

  void exchange(ChatVault& from, ChatVault& to, std::string_view to_id, std::string_view text) {
    const crypto::WireEnvelope envelope = send(from, to_id, text);
    ASSERT_TRUE(std::holds_alternative<incoming::DirectMessageStored>(receive(to, envelope)));
    must(update_message_delivery(from, envelope.id, DeliveryState::Delivered, "relay"));
  }

  // Bob's message went to the relay and was never confirmed.
  crypto::WireEnvelope sent_unconfirmed(std::string_view text) {
    crypto::WireEnvelope envelope = send(bob_, ann_id_, text);
    must(update_message_delivery(bob_, envelope.id, DeliveryState::SentViaRelay, "relay"));
    return envelope;
  }

  std::string text_stored(ChatVault& receiver, const crypto::WireEnvelope& envelope) {
    auto outcome = process_incoming_envelope(receiver, envelope, "relay");
    if (!outcome) {
      return "<" + outcome.error().to_string() + ">";
    }
    const auto* stored = std::get_if<incoming::DirectMessageStored>(&*outcome);
    return stored ? stored->message.text : "<another outcome>";
  }

  // Bob's queued messages for Ann, encrypted again as the retry queue does.
  std::vector<crypto::WireEnvelope> bob_retries() {
    std::vector<crypto::WireEnvelope> envelopes;
    for (const PendingOutgoingDm& pending : must(list_pending_outgoing_dms(bob_, 25))) {
      envelopes.push_back(must(reencrypt_dm_with_chunks_for_retry(bob_, pending.peer_id, pending.message_id)).envelope.value());
    }
    return envelopes;
  }
};

// Ann restores a backup older than what Bob holds: neither reads the other
// until Ann's restarted sessions reach Bob; then both ways work again, and
// what Bob sent in between goes again.
TEST_F(SessionRestartTest, ARestoredVaultStartsEverySessionAfreshAndBothSidesReadAgain) {
  const auto backup = must(export_encrypted_backup_bytes(ann_, kBackupPassphrase));
  for (int i = 0; i < 3; ++i) {
    talk();
  }
  must(restore_encrypted_backup_bytes(ann_, kBackupPassphrase, backup));
  must(ann_.unlock(std::nullopt));

  const crypto::WireEnvelope lost = sent_unconfirmed("written while Ann restored");
  const std::vector<crypto::WireEnvelope> restarts = must(start_due_session_restarts(ann_));
  ASSERT_EQ(restarts.size(), 1u);
  EXPECT_TRUE(must(start_due_session_restarts(ann_)).empty()) << "a mark is used once";
  EXPECT_EQ(receive(bob_, restarts.front()), IncomingEnvelopeOutcome(incoming::SessionRestarted{ann_id_}));

  const std::vector<crypto::WireEnvelope> again = bob_retries();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again.front().id, lost.id);
  EXPECT_EQ(text_stored(ann_, again.front()), "written while Ann restored");
  EXPECT_EQ(text_stored(bob_, send(ann_, bob_id_, "Ann after the restore")), "Ann after the restore");
  EXPECT_EQ(text_stored(ann_, send(bob_, ann_id_, "Bob answers")), "Bob answers");
}

// Bob writes before Ann's restart reaches him, and the restart arrives while
// his message is still on its way to the relay: the relay confirms it after
// Bob queued his unconfirmed messages again, so only Ann can have it sent
// again. The restore's own restart must not use up her answer to it.
TEST_F(SessionRestartTest, AMessageSealedInTheOldSessionAfterARestoreIsAnsweredWithAnotherRestartAndArrives) {
  const auto backup = must(export_encrypted_backup_bytes(ann_, kBackupPassphrase));
  talk();
  must(restore_encrypted_backup_bytes(ann_, kBackupPassphrase, backup));
  must(ann_.unlock(std::nullopt));

  const std::vector<crypto::WireEnvelope> restarts = must(start_due_session_restarts(ann_));
  ASSERT_EQ(restarts.size(), 1u);
  const crypto::WireEnvelope crossing = send(bob_, ann_id_, "written as Ann restarted");
  EXPECT_EQ(receive(bob_, restarts.front()), IncomingEnvelopeOutcome(incoming::SessionRestarted{ann_id_}));
  must(update_message_delivery(bob_, crossing.id, DeliveryState::SentViaRelay, "relay"));
  ASSERT_TRUE(bob_retries().empty());

  const auto answered = process_incoming_envelope(ann_, crossing, "relay");
  ASSERT_TRUE(answered) << answered.error();
  const auto* unreadable = std::get_if<incoming::UnreadableEnvelope>(&*answered);
  ASSERT_NE(unreadable, nullptr);
  ASSERT_TRUE(unreadable->restart);
  EXPECT_EQ(receive(bob_, *unreadable->restart), IncomingEnvelopeOutcome(incoming::SessionRestarted{ann_id_}));
  const std::vector<crypto::WireEnvelope> again = bob_retries();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(text_stored(ann_, again.front()), "written as Ann restarted");
}

// Ann cannot read Bob any more (her sessions are gone): the first envelope
// leaves a notice and a fresh session, the next ones within the interval do
// neither, and a later one does again.
TEST_F(SessionRestartTest, AnUnreadableEnvelopeLeavesANoticeAndRestartsAtABoundedRate) {
  must(sql::execute(ann_.connection(), "DELETE FROM sessions WHERE peer_id = ?1", bob_id_));
  const crypto::WireEnvelope first = sent_unconfirmed("first");
  const crypto::WireEnvelope second = sent_unconfirmed("second");

  const auto answered = must(process_incoming_envelope(ann_, first, "relay"));
  const auto* unreadable = std::get_if<incoming::UnreadableEnvelope>(&answered);
  ASSERT_NE(unreadable, nullptr);
  EXPECT_EQ(unreadable->notice.peer_id, bob_id_);
  EXPECT_EQ(unreadable->notice.proof.protocol, kUnreadableNoticeProtocol);
  EXPECT_EQ(unreadable->notice.transport, "local");
  ASSERT_TRUE(unreadable->restart);

  const auto too_soon = process_incoming_envelope(ann_, second, "relay");
  ASSERT_FALSE(too_soon);
  EXPECT_TRUE(std::holds_alternative<StoreError::Crypto>(too_soon.error().variant())) << too_soon.error();

  EXPECT_EQ(receive(bob_, *unreadable->restart), IncomingEnvelopeOutcome(incoming::SessionRestarted{ann_id_}));
  std::vector<std::string> texts;
  for (const auto& envelope : bob_retries()) {
    texts.push_back(text_stored(ann_, envelope));
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"first", "second"}));

  must(sql::execute(ann_.connection(), "DELETE FROM sessions WHERE peer_id = ?1", bob_id_));
  const crypto::WireEnvelope later = send(bob_, ann_id_, "later");
  clock_.advance_ms(kUnreadableRestartIntervalMs);
  EXPECT_TRUE(std::holds_alternative<incoming::UnreadableEnvelope>(must(process_incoming_envelope(ann_, later, "relay"))));
}

// Without Bob's bundle Ann cannot start a session: the unreadable envelope
// leaves the notice and a mark, and once the bundle is kept the session starts.
TEST_F(SessionRestartTest, AnUnreadableEnvelopeOfAContactWithoutBundleWaitsForTheBundle) {
  must(sql::execute(ann_.connection(), "DELETE FROM sessions WHERE peer_id = ?1", bob_id_));
  const std::string bundle =
      must(sql::query_optional(ann_.connection(), "SELECT bundle_json FROM contacts WHERE peer_id = ?1",
                               [](RowReader& columns) { return columns.text(0); }, bob_id_))
          .value();
  must(sql::execute(ann_.connection(), "UPDATE contacts SET bundle_json = NULL WHERE peer_id = ?1", bob_id_));

  const auto answered = must(process_incoming_envelope(ann_, sent_unconfirmed("unread"), "relay"));
  const auto* unreadable = std::get_if<incoming::UnreadableEnvelope>(&answered);
  ASSERT_NE(unreadable, nullptr);
  EXPECT_FALSE(unreadable->restart);
  EXPECT_EQ(must(contacts_awaiting_restart(ann_, MarkedContacts::WithoutBundle)), std::vector<std::string>{bob_id_});
  EXPECT_EQ(must(start_due_session_restart(ann_, bob_id_)), std::nullopt);

  must(keep_bundle_of_known_contact(ann_, json::from_text<crypto::PreKeyBundle>(bundle).value()));
  const auto restart = must(start_due_session_restart(ann_, bob_id_));
  ASSERT_TRUE(restart);
  EXPECT_EQ(receive(bob_, *restart), IncomingEnvelopeOutcome(incoming::SessionRestarted{ann_id_}));
  const std::vector<crypto::WireEnvelope> again = bob_retries();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(text_stored(ann_, again.front()), "unread");
}

// Only a contact's envelope earns a notice: a stranger's or a blocked
// contact's garbage is refused as before and leaves nothing.
TEST_F(SessionRestartTest, StrangersAndBlockedContactsStartNothing) {
  ChatVault eve = open_vault(dir_ / "eve.db", options_with(clock_));
  must(eve.initialize_identity("Eve", std::nullopt, std::nullopt));
  introduce(eve, ann_, false);
  must(sql::execute(ann_.connection(), "DELETE FROM sessions WHERE peer_id = ?1", bob_id_));
  crypto::WireEnvelope from_eve = send(eve, ann_id_, "hello");
  auto payload = from_eve.decode_payload().value();
  payload.x3dh_init.reset();  // unreadable without its header
  from_eve = with_payload(from_eve, payload);
  must(sql::execute(ann_.connection(), "UPDATE contacts SET is_blocked = 1 WHERE peer_id = ?1", bob_id_));
  const crypto::WireEnvelope from_blocked = send(bob_, ann_id_, "blocked");

  const std::string before = vault_rows(ann_);
  for (const auto& envelope : {from_eve, from_blocked}) {
    EXPECT_FALSE(process_incoming_envelope(ann_, envelope, "relay"));
  }
  EXPECT_EQ(vault_rows(ann_), before);
}

}  // namespace
}  // namespace quorvane::store::testing
