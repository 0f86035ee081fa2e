#include "store/session_restart.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/uuid.hpp"
#include "store/backup.hpp"
#include "store/contacts.hpp"
#include "store/message_changes.hpp"
#include "store/message_history.hpp"
#include "store/pending_changes.hpp"
#include "store/pending_receipts.hpp"
#include "store/receipts.hpp"
#include "store/relay_refusals.hpp"
#include "store/retry_queue.hpp"
#include "store/unreadable_envelopes.hpp"
#include "store/test_conversation.hpp"

namespace quorvane::store::testing {
namespace {

constexpr std::string_view kBackupPassphrase = "backup passphrase";

// The body kinds the previous release reads, captured from its reader.
std::vector<std::string> previous_release_message_kinds() {
  const auto path = std::filesystem::path(QUORVANE_SOURCE_DIR) / "store" / "testdata" /
                    "previous_release_message_kinds.txt";
  std::ifstream file(path);
  std::vector<std::string> kinds;
  for (std::string line; std::getline(file, line);) {
    kinds.push_back(line);
  }
  EXPECT_FALSE(kinds.empty()) << path;
  return kinds;
}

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
// his message is still on its way: the road's confirmation that comes after
// Bob took the restart is of a sealing Ann cannot read, so it counts for
// nothing, and the message goes again in the new session. Whichever way the
// confirmation comes (the relay's answer, a plain call or the LAN).
TEST_F(SessionRestartTest, AConfirmationOfASealingOlderThanTheNewSessionCountsForNothing) {
  const std::function<void(ChatVault&, const std::string&)> confirmations[] = {
      [this](ChatVault& bob, const std::string& id) { must(mark_confirmed_by_relay(bob, ann_id_, id)); },
      [](ChatVault& bob, const std::string& id) {
        must(update_message_delivery(bob, id, DeliveryState::SentViaRelay, "relay"));
      },
      [](ChatVault& bob, const std::string& id) {
        must(update_message_delivery(bob, id, DeliveryState::SentViaLan, "lan"));
      },
  };
  const auto backup = must(export_encrypted_backup_bytes(ann_, kBackupPassphrase));
  talk();
  must(restore_encrypted_backup_bytes(ann_, kBackupPassphrase, backup));
  must(ann_.unlock(std::nullopt));
  for (const auto& confirm : confirmations) {
    const std::vector<crypto::WireEnvelope> restarts = must(start_due_session_restarts(ann_));
    ASSERT_EQ(restarts.size(), 1u);
    const crypto::WireEnvelope crossing = send(bob_, ann_id_, "written as Ann restarted");
    EXPECT_EQ(receive(bob_, restarts.front()), IncomingEnvelopeOutcome(incoming::SessionRestarted{ann_id_}));
    confirm(bob_, crossing.id);
    EXPECT_EQ(must(list_pending_outgoing_dms(bob_, 25)), (std::vector<PendingOutgoingDm>{{ann_id_, crossing.id}}));

    const std::vector<crypto::WireEnvelope> again = bob_retries();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(text_stored(ann_, again.front()), "written as Ann restarted");
    confirm(bob_, crossing.id);
    EXPECT_TRUE(bob_retries().empty()) << "the sealing in the new session counts";
    must(update_message_delivery(bob_, crossing.id, DeliveryState::Delivered, "relay"));
    clock_.advance_ms(kSessionStartIntervalMs);  // one start a minute at most
    mark_all_sessions_for_restart(ann_).value();
  }
}

// Ann takes Bob's message and her delivery receipt is on its way when she
// restores a backup older than the message. Her start reaches Bob first:
// the receipt, sealed before it, speaks for a vault Ann no longer has, so
// the message goes again and her restored vault gets it.
TEST_F(SessionRestartTest, AReceiptSealedBeforeTheRestartItCrossedCountsForNothing) {
  const auto backup = must(export_encrypted_backup_bytes(ann_, kBackupPassphrase));
  const crypto::WireEnvelope taken = sent_unconfirmed("taken before the restore");
  ASSERT_TRUE(std::holds_alternative<incoming::DirectMessageStored>(receive(ann_, taken)));
  const crypto::WireEnvelope receipt = must(encrypt_delivery_receipt(ann_, bob_id_, taken.id));

  must(restore_encrypted_backup_bytes(ann_, kBackupPassphrase, backup));
  must(ann_.unlock(std::nullopt));
  const std::vector<crypto::WireEnvelope> restarts = must(start_due_session_restarts(ann_));
  ASSERT_EQ(restarts.size(), 1u);
  EXPECT_EQ(receive(bob_, restarts.front()), IncomingEnvelopeOutcome(incoming::SessionRestarted{ann_id_}));
  EXPECT_EQ(receive(bob_, receipt),
            IncomingEnvelopeOutcome(incoming::DirectMessageChanged{ann_id_, taken.id, std::string(incoming::kReceiptHeld)}));

  const std::vector<crypto::WireEnvelope> again = bob_retries();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(text_stored(ann_, again.front()), "taken before the restore");
  const crypto::WireEnvelope fresh_receipt = must(encrypt_delivery_receipt(ann_, bob_id_, taken.id));
  EXPECT_TRUE(std::holds_alternative<incoming::DeliveryReceiptApplied>(receive(bob_, fresh_receipt)))
      << "a receipt of the new sealing counts";
}

// Bob's message went unanswered long enough that his side started the
// session afresh (a one-way break, say), and Ann's receipt, sealed before
// that start, arrives only now, before or after the new sealing went. Ann's
// vault is the one that took the message, so the receipt counts however late,
// and nothing of the message waits to go again.
TEST_F(SessionRestartTest, AReceiptSealedBeforeAStartOfTheSendersOwnCountsHoweverLate) {
  for (const bool resealed_first : {false, true}) {
    SCOPED_TRACE(resealed_first ? "after the new sealing" : "before the new sealing");
    const crypto::WireEnvelope taken = sent_unconfirmed("taken before Bob's start");
    ASSERT_TRUE(std::holds_alternative<incoming::DirectMessageStored>(receive(ann_, taken)));
    const crypto::WireEnvelope receipt = must(encrypt_delivery_receipt(ann_, bob_id_, taken.id));
    const crypto::WireEnvelope start = must(restart_session(bob_, ann_id_));
    if (resealed_first) {
      ASSERT_EQ(bob_retries().size(), 1u);
    }

    EXPECT_TRUE(std::holds_alternative<incoming::DeliveryReceiptApplied>(receive(bob_, receipt)));
    EXPECT_EQ(must(list_messages(bob_, ann_id_, 100)).back().delivery_state, DeliveryState::Delivered);
    EXPECT_TRUE(must(list_pending_outgoing_dms(bob_, 25)).empty()) << "nothing of it goes again";
    EXPECT_EQ(receive(ann_, start), IncomingEnvelopeOutcome(incoming::SessionRestarted{bob_id_}));
    clock_.advance_ms(kSessionStartIntervalMs);
  }
}

// Starts that cross push sessions out of the previous slot while a contact
// still seals in them: Ann starts afresh twice before Bob takes either, and
// what Bob sealed in the session they had before is still read.
TEST_F(SessionRestartTest, AContactStillSealingInASessionPushedOutByTwoStartsIsRead) {
  const crypto::WireEnvelope sealed_before = send(bob_, ann_id_, "sealed in the first session");
  for (int start = 0; start < 2; ++start) {
    must(restart_session(ann_, bob_id_));
  }
  EXPECT_EQ(text_stored(ann_, sealed_before), "sealed in the first session");
  EXPECT_EQ(text_stored(ann_, send(bob_, ann_id_, "and the next")), "and the next");
}

// Bob edits, deletes and reacts while Ann is away; the relay took each
// change, so none is kept any more. Ann restores a backup older than them:
// her restart has Bob send every one of them again, and they apply. A
// receipt Bob had in flight when the restart came stays kept though the
// relay confirms it afterwards.
TEST_F(SessionRestartTest, ChangesThatWentInTheOldSessionGoAgainAfterARestart) {
  const crypto::WireEnvelope edited = send(bob_, ann_id_, "typo");
  const crypto::WireEnvelope deleted = send(bob_, ann_id_, "regret");
  receive(ann_, edited);
  receive(ann_, deleted);
  const auto backup = must(export_encrypted_backup_bytes(ann_, kBackupPassphrase));
  const crypto::WireEnvelope asked = send(ann_, bob_id_, "did you read it?");
  receive(bob_, asked);

  must(edit_dm_message(bob_, ann_id_, edited.id, "fixed"));
  must(delete_dm_message(bob_, ann_id_, deleted.id));
  for (const auto& [id, kind] : {std::pair{edited.id, DmChangeKind::Edit}, std::pair{deleted.id, DmChangeKind::Delete}}) {
    must(settle_pending_dm_change(bob_, must(keep_undelivered_dm_change(bob_, ann_id_, id, kind, ""))));
  }
  ASSERT_TRUE(must(list_pending_dm_changes(bob_, 10)).empty());
  const PendingReceipt in_flight = must(keep_receipt(bob_, ann_id_, asked.id, ReceiptKind::Delivered));

  must(restore_encrypted_backup_bytes(ann_, kBackupPassphrase, backup));
  must(ann_.unlock(std::nullopt));
  const std::vector<crypto::WireEnvelope> restarts = must(start_due_session_restarts(ann_));
  ASSERT_EQ(restarts.size(), 1u);
  EXPECT_EQ(receive(bob_, restarts.front()), IncomingEnvelopeOutcome(incoming::SessionRestarted{ann_id_}));
  must(settle_pending_receipt(bob_, in_flight));
  EXPECT_EQ(must(list_pending_receipts(bob_, 10)).size(), 1u) << "the listing made before the restart settles nothing";

  std::vector<IncomingEnvelopeOutcome> applied;
  for (const PendingDmChange& change : must(list_pending_dm_changes(bob_, 10))) {
    applied.push_back(receive(ann_, must(encrypt_pending_dm_change(bob_, change)).value()));
  }
  EXPECT_EQ(applied, (std::vector<IncomingEnvelopeOutcome>{
                         incoming::DirectMessageChanged{bob_id_, edited.id, "edit"},
                         incoming::DirectMessageChanged{bob_id_, deleted.id, "delete"}}));
  EXPECT_EQ(row_text(ann_, "SELECT is_deleted FROM messages WHERE id = '" + deleted.id + "'"), "1");
  EXPECT_EQ(row_text(ann_, "SELECT edited_at_ms IS NOT NULL FROM messages WHERE id = '" + edited.id + "'"), "1");
}

// The previous release reads only the kinds it knew, and drops a body of
// any other: the start of a session must be one of them, and change nothing
// there. A delivery receipt that names its own envelope is one, and no
// message has that id.
TEST_F(SessionRestartTest, TheSessionStartIsABodyThePreviousReleaseReads) {
  must(mark_all_sessions_for_restart(ann_));
  const crypto::WireEnvelope start = must(start_due_session_restarts(ann_)).at(0);
  const crypto::DecryptedMessageBody body = peek_body(bob_, start);

  const auto kinds = previous_release_message_kinds();
  const nlohmann::json written = nlohmann::json::parse(body.to_json());
  const std::string kind = written["kind"].is_string() ? written["kind"].get<std::string>()
                                                       : written["kind"].begin().key();
  EXPECT_TRUE(std::ranges::find(kinds, kind) != kinds.end()) << kind;
  EXPECT_EQ(written.size(), 7u) << written.dump();
  EXPECT_EQ(body.client_msg_id, start.id);
  EXPECT_EQ(body.kind, crypto::MessageKind(crypto::message_kind::DeliveryReceipt{start.id}));
  EXPECT_EQ(receive(bob_, start), IncomingEnvelopeOutcome(incoming::SessionRestarted{ann_id_}));
}

// A relay that gives an envelope another id: the body still names the one
// its sender gave it, so the envelope is refused and nothing is kept of it;
// the true envelope is still read.
TEST_F(SessionRestartTest, AnEnvelopeWhoseIdIsNotItsBodysIsRefused) {
  const std::vector<crypto::WireEnvelope> sent = {
      send(bob_, ann_id_, "a message"),
      control(bob_, ann_id_, crypto::message_kind::Reaction{"m1", "👍", true}),
      must(encrypt_delivery_receipt(bob_, ann_id_, "m2")),
  };
  for (const crypto::WireEnvelope& envelope : sent) {
    crypto::WireEnvelope relabelled = envelope;
    relabelled.id = uuid::v4();
    const std::string before = vault_rows(ann_);
    const auto refused = process_incoming_envelope(ann_, relabelled, "relay");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "permission denied: " + std::string(kRelabelledEnvelope));
    EXPECT_EQ(vault_rows(ann_), before);
    EXPECT_TRUE(process_incoming_envelope(ann_, envelope, "relay")) << "the true envelope is read";
  }
}

// Ann cannot read Bob any more (her sessions are gone). Within a minute of
// Bob's own start (the setup's) nothing starts, since a start of Ann's would
// push his out of a peer that keeps two sessions, but Ann learns that
// something came unread. Then the first envelope leaves a notice and a
// fresh session, the next ones within the interval stand under that notice
// and start nothing, and a later one does again.
TEST_F(SessionRestartTest, AnUnreadableEnvelopeLeavesANoticeAndRestartsAtABoundedRate) {
  must(sql::execute(ann_.connection(), "DELETE FROM sessions WHERE peer_id = ?1", bob_id_));
  const crypto::WireEnvelope first = sent_unconfirmed("first");
  const crypto::WireEnvelope second = sent_unconfirmed("second");

  const auto bounded = must(process_incoming_envelope(ann_, first, "relay"));
  const auto* noticed = std::get_if<incoming::UnreadableEnvelope>(&bounded);
  ASSERT_NE(noticed, nullptr);
  EXPECT_FALSE(noticed->restart) << "Bob started a session lately";
  EXPECT_FALSE(process_incoming_envelope(ann_, second, "relay")) << "the notice stands for it";
  EXPECT_EQ(row_text(ann_, "SELECT COUNT(*) FROM messages WHERE transport = 'local'"), "1");
  clock_.advance_ms(kSessionStartIntervalMs);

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
  clock_.advance_ms(kSessionStartIntervalMs);  // past Bob's own start in the setup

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

// A blocked contact's garbage is refused and leaves nothing.
TEST_F(SessionRestartTest, ABlockedContactStartsNothing) {
  must(sql::execute(ann_.connection(), "DELETE FROM sessions WHERE peer_id = ?1", bob_id_));
  must(sql::execute(ann_.connection(), "UPDATE contacts SET is_blocked = 1 WHERE peer_id = ?1", bob_id_));
  const crypto::WireEnvelope from_blocked = send(bob_, ann_id_, "blocked");

  const std::string before = vault_rows(ann_);
  EXPECT_FALSE(process_incoming_envelope(ann_, from_blocked, "relay"));
  EXPECT_EQ(vault_rows(ann_), before);
}

// Eve first writes to Ann after the backup Ann restores, so the restored
// vault does not know her and cannot read what she sends next. Ann's side
// asks for Eve's bundle (once a minute at most); only a bundle that is
// Eve's own makes her a contact, with a notice in her conversation and a
// session started afresh, which has Eve send again what never arrived.
TEST_F(SessionRestartTest, SomeoneWhoFirstWroteAfterTheBackupBecomesAContactAndIsReadAgain) {
  const auto backup = must(export_encrypted_backup_bytes(ann_, kBackupPassphrase));
  ChatVault eve = open_vault(dir_ / "eve.db", options_with(clock_));
  const std::string eve_id = must(eve.initialize_identity("Eve", std::nullopt, std::nullopt)).peer_id;
  introduce(eve, ann_, true);
  receive(ann_, send(eve, ann_id_, "hello Ann"));
  receive(eve, send(ann_, eve_id, "hello Eve"));
  must(restore_encrypted_backup_bytes(ann_, kBackupPassphrase, backup));
  must(ann_.unlock(std::nullopt));

  const crypto::WireEnvelope unread = send(eve, ann_id_, "are you there?");
  must(update_message_delivery(eve, unread.id, DeliveryState::SentViaRelay, "relay"));
  const std::string before = vault_rows(ann_);
  EXPECT_EQ(receive(ann_, unread), IncomingEnvelopeOutcome(incoming::UnknownSender{eve_id}));
  EXPECT_FALSE(process_incoming_envelope(ann_, unread, "relay")) << "asked once a minute at most";
  EXPECT_EQ(must(unknown_senders(ann_)), std::vector<std::string>{eve_id});
  EXPECT_EQ(vault_rows(ann_), before);

  crypto::PreKeyBundle not_eves = must(bob_.build_public_bundle(false));
  not_eves.peer_id = eve_id;
  EXPECT_FALSE(take_unknown_senders_bundle(ann_, not_eves));
  EXPECT_EQ(vault_rows(ann_), before);

  const StoredMessage notice = must(take_unknown_senders_bundle(ann_, must(eve.build_public_bundle(false))));
  EXPECT_TRUE(is_unreadable_notice(notice));
  EXPECT_EQ(notice.peer_id, eve_id);
  EXPECT_EQ(must(get_contact(ann_, eve_id)).value().verification_status, VerificationStatus::Unverified);
  EXPECT_TRUE(must(unknown_senders(ann_)).empty());

  const auto start = must(start_due_session_restart(ann_, eve_id));
  ASSERT_TRUE(start);
  EXPECT_EQ(receive(eve, *start), IncomingEnvelopeOutcome(incoming::SessionRestarted{ann_id_}));
  std::vector<std::string> texts;
  for (const PendingOutgoingDm& pending : must(list_pending_outgoing_dms(eve, 25))) {
    texts.push_back(
        text_stored(ann_, must(reencrypt_dm_with_chunks_for_retry(eve, pending.peer_id, pending.message_id)).envelope.value()));
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"hello Ann", "are you there?"})) << "what Ann's restore lost too";
  EXPECT_EQ(text_stored(eve, send(ann_, eve_id, "yes")), "yes");
}

}  // namespace
}  // namespace quorvane::store::testing
