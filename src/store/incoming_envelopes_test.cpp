// Incoming processing as one unit: whatever fails part-way leaves the vault
// as it was, a replayed first message is refused, peer timers saturate, and
// workspace events are refused until the workspace store takes them.

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "common/uuid.hpp"
#include "crypto/attachment.hpp"
#include "crypto/group/signed_channel_events.hpp"
#include "store/dm_sealing.hpp"
#include "store/incoming_space_events.hpp"
#include "store/sealed_json.hpp"
#include "store/test_conversation.hpp"
#include "store/test_messages.hpp"

namespace quorvane::store {
namespace {

using testing::must;
using testing::vault_rows;

// Helpers for tests that need an envelope an ordinary send would not produce, or that compare an
// outcome by its message text alone.
class IncomingProcessing : public testing::TwoVaultTest {
 protected:
  // Ann's first message to Bob, sealed from `plaintext` as it stands.
  crypto::WireEnvelope seal_raw_first_message(std::string_view plaintext) {
    // The bytes go in without being built as a message body, so the envelope can decrypt properly
    // and still fail when its contents are parsed.
    crypto::RatchetSession session = must(obtain_sending_session(ann_, bob_id_));
    return must(seal_plaintext_for_peer(ann_, std::move(session), as_bytes(plaintext),
                                        EnvelopeAddress{uuid::v4(), bob_id_, clock_.now_ms()}))
        .envelope;
  }

  // Any other outcome yields a marker text, so a wrong alternative shows up as a failed comparison
  // instead of a null dereference.
  std::string text_of(const IncomingEnvelopeOutcome& outcome) {
    const auto* stored = std::get_if<incoming::DirectMessageStored>(&outcome);
    return stored != nullptr ? stored->message.text : "<not a message>";
  }
};

// A database failure injected at one write of a first message's processing.
struct InjectedFailure {
  // Becomes the suffix of the test's name, so it must be unique and hold only characters
  // GoogleTest accepts there.
  const char* name;
  // The trigger must be called `injected`, because the test drops it by that name before trying
  // again.
  const char* trigger;
};

// `processed_envelopes` takes two kinds of row for a first message, the answered X3DH header
// (`x3dh:` prefix) and the envelope itself, so two triggers tell them apart by id. SQLite's
// `RAISE(ABORT)` undoes only the statement that hit it and leaves the transaction open; earlier
// writes vanish only if the processing itself rolls back, which is what these cases check.
const InjectedFailure kInjectedFailures[] = {
    {"AnsweredHeader",
     "CREATE TRIGGER injected BEFORE INSERT ON processed_envelopes WHEN NEW.envelope_id LIKE 'x3dh:%' "
     "BEGIN SELECT RAISE(ABORT, 'injected'); END"},
    {"Session", "CREATE TRIGGER injected BEFORE INSERT ON sessions BEGIN SELECT RAISE(ABORT, 'injected'); END"},
    {"ProcessedRecord",
     "CREATE TRIGGER injected BEFORE INSERT ON processed_envelopes WHEN NEW.envelope_id NOT LIKE 'x3dh:%' "
     "BEGIN SELECT RAISE(ABORT, 'injected'); END"},
    {"MessageRow", "CREATE TRIGGER injected BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'injected'); END"},
    {"UnreadCount",
     "CREATE TRIGGER injected BEFORE UPDATE OF unread_count ON contacts BEGIN SELECT RAISE(ABORT, 'injected'); END"},
};

class DatabaseFailure : public IncomingProcessing, public ::testing::WithParamInterface<InjectedFailure> {};

// Each case breaks one write, compares Bob's rows with those from before the attempt, then removes
// the trigger and delivers the identical envelope. The retry works only if the failed attempt left
// neither a processed record nor a consumed pre-key.
TEST_P(DatabaseFailure, LeavesNothingBehindAndTheEnvelopeCanBeProcessedAgain) {
  introduce(ann_, bob_, /*with_opk=*/true);
  const crypto::WireEnvelope first = send(ann_, bob_id_, "first");
  ASSERT_TRUE(bob_.connection().exec(GetParam().trigger));
  const std::string before = vault_rows(bob_);

  auto failed = process_incoming_envelope(bob_, first, "relay");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<StoreError::Sql>()) << failed.error();
  EXPECT_EQ(vault_rows(bob_), before) << "pre-key, contact, session and records all rolled back";

  ASSERT_TRUE(bob_.connection().exec("DROP TRIGGER injected"));
  EXPECT_EQ(text_of(receive(bob_, first)), "first");
  // The pre-key is gone only now, which shows that this first message does use it up and that the
  // rollback above had something to restore.
  EXPECT_FALSE(must(bob_.load_opk(1)));
}

INSTANTIATE_TEST_SUITE_P(AtEachWrite, DatabaseFailure, ::testing::ValuesIn(kInjectedFailures),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// Decryption succeeds here and parsing the body fails, so the pre-key has already been used in
// memory. It must stay in the vault, because Ann's next message still depends on it.
TEST_F(IncomingProcessing, AnUnreadableBodyConsumesNoPreKey) {
  introduce(ann_, bob_, /*with_opk=*/true);
  const crypto::WireEnvelope unreadable = seal_raw_first_message("not a message body");
  const std::string before = vault_rows(bob_);

  auto failed = process_incoming_envelope(bob_, unreadable, "relay");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<StoreError::Serialization>()) << failed.error();
  EXPECT_EQ(vault_rows(bob_), before);

  // The next message carries the same X3DH header and one-time pre-key.
  EXPECT_EQ(text_of(receive(bob_, send(ann_, bob_id_, "readable"))), "readable");
}

TEST_F(IncomingProcessing, ABadInlineAttachmentLosesNothingForGood) {
  introduce(ann_, bob_, /*with_opk=*/false);
  crypto::AttachmentPayload attachment =
      crypto::AttachmentPayload::from_raw_bytes("att_00000000000000000000000000000001", "a.txt", "text/plain",
                                                testing::patterned_bytes(40))
          .value();
  // Still 64 hex digits, the length of a SHA-256 digest, but not the digest of the 40 bytes, so
  // the attachment is well formed and fails only its integrity check.
  attachment.sha256_hex = std::string(64, '0');
  // The same id goes into the body and the envelope; with two different ids the envelope would be
  // refused as relabelled and the attachment would not be what is tested.
  const std::string id = uuid::v4();
  const crypto::DecryptedMessageBody body{id, crypto::message_kind::Text{}, "with a file", clock_.now_ms(),
                                          std::nullopt, attachment, std::nullopt};
  crypto::RatchetSession session = must(obtain_sending_session(ann_, bob_id_));
  const crypto::WireEnvelope bad =
      must(seal_body_for_peer(ann_, std::move(session), body, EnvelopeAddress{id, bob_id_, clock_.now_ms()}))
          .envelope;
  const std::string before = vault_rows(bob_);

  auto failed = process_incoming_envelope(bob_, bad, "relay");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(testing::is_crypto_error<crypto::CryptoError::DecryptionFailed>(failed.error())) << failed.error();
  EXPECT_EQ(vault_rows(bob_), before) << "not recorded as processed, session not advanced";
  // Bob kept nothing of the bad envelope, so this later message has to open without it.
  EXPECT_EQ(text_of(receive(bob_, send(ann_, bob_id_, "next"))), "next");
}

// A first message (no one-time pre-key, so X3DH alone would accept it again)
// replayed under a new envelope id.
class ReplayedFirstMessage : public IncomingProcessing, public ::testing::WithParamInterface<bool> {};

// The new id gets past the check on envelope ids, so the refusal has to come from the recorded
// X3DH header. Expecting `DuplicateEnvelope` also pins the order: the header is recognised before
// the body's id is compared with the envelope's.
TEST_P(ReplayedFirstMessage, NeitherReplacesTheSessionNorIsStoredTwice) {
  const bool conversation_moved_on = GetParam();
  introduce(ann_, bob_, /*with_opk=*/false);
  const crypto::WireEnvelope first = send(ann_, bob_id_, "first");
  receive(bob_, first);
  // One message each way and another from Ann move both sessions past the state the first message
  // created, so accepting the replay now would throw away a session in use.
  if (conversation_moved_on) {
    receive(ann_, send(bob_, ann_id_, "answer"));
    receive(bob_, send(ann_, bob_id_, "second"));
  }
  // Only the outer id changes; the sealed payload and its X3DH header stay those of the first
  // message.
  crypto::WireEnvelope replay = first;
  replay.id = uuid::v4();
  const std::string before = vault_rows(bob_);

  auto refused = process_incoming_envelope(bob_, replay, "lan");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<StoreError::DuplicateEnvelope>()) << refused.error();
  EXPECT_EQ(vault_rows(bob_), before);
  // Ann still seals with her existing session, so this opens only if Bob's side of it was not
  // replaced.
  EXPECT_EQ(text_of(receive(bob_, send(ann_, bob_id_, "still talking"))), "still talking");
}

INSTANTIATE_TEST_SUITE_P(When, ReplayedFirstMessage, ::testing::Bool(), [](const auto& case_info) {
  return case_info.param ? "AfterTheConversationMovedOn" : "BeforeAnyAnswer";
});

// Timers arrive from peers unbounded; stored and applied, they saturate.
struct PeerTimer {
  const char* name;
  // Unsigned, as the peer sends it, so it can exceed what the signed column holds.
  std::uint64_t ttl_secs;
  std::int64_t stored_secs;
};

class PeerTimerTest : public IncomingProcessing, public ::testing::WithParamInterface<PeerTimer> {};

// Two conversions can overflow: the peer's unsigned seconds into the signed column, and the stored
// seconds into a millisecond expiry. The first check reads the column, the second the expiry of a
// message Bob writes under that timer.
TEST_P(PeerTimerTest, SaturatesInsteadOfOverflowing) {
  introduce(ann_, bob_, /*with_opk=*/true);
  receive(bob_, send(ann_, bob_id_, "hello"));
  receive(bob_, control(ann_, bob_id_, crypto::message_kind::SetDisappearingTimer{GetParam().ttl_secs}));
  EXPECT_EQ(row_text(bob_, "SELECT disappearing_ttl_secs FROM contacts WHERE peer_id = '" + ann_id_ + "'"),
            std::to_string(GetParam().stored_secs));

  const OutgoingDm reply = must(encrypt_outgoing_dm_rich(bob_, ann_id_, "bye", std::nullopt, std::nullopt, "local"));
  EXPECT_EQ(reply.message.expires_at_ms, std::numeric_limits<std::int64_t>::max());
}

// The largest unsigned value does not fit the column and is stored as the signed maximum, 2^63 -
// 1. 2^62 seconds fit and are stored unchanged, but times 1000 they pass 2^63 - 1, so only the
// expiry saturates.
INSTANTIATE_TEST_SUITE_P(Cases, PeerTimerTest,
                         ::testing::Values(PeerTimer{"BeyondTheSignedRange", std::numeric_limits<std::uint64_t>::max(),
                                                     std::numeric_limits<std::int64_t>::max()},
                                           PeerTimer{"MillisecondsOverflow", std::uint64_t{1} << 62,
                                                     std::int64_t{1} << 62}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

TEST_F(IncomingProcessing, WorkspaceEventOfAnUnknownWorkspaceIsRefusedAndChangesNothing) {
  introduce(ann_, bob_, /*with_opk=*/true);
  // Establishes the session first, so the event decrypts and the refusal comes from the workspace
  // store.
  receive(bob_, send(ann_, bob_id_, "hello"));
  const crypto::WireEnvelope event =
      control(ann_, bob_id_,
              crypto::message_kind::SpaceEvent{crypto::CarriedSpaceEvent{crypto::group::SignedSpaceMessageDelete{
                  "spc_0000000000000001", "ch_000000000001", "m1", ann_id_, 1, "c2ln"}}});
  const std::string before = vault_rows(bob_);

  auto refused = process_incoming_envelope(bob_, event, "relay");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "permission denied: Not a workspace member");
  // The event was decrypted before it was refused, so equal rows also mean that the session's
  // advance was not saved.
  EXPECT_EQ(vault_rows(bob_), before);
}

TEST_F(IncomingProcessing, RefusedBeforeDecryption) {
  introduce(ann_, bob_, /*with_opk=*/true);
  const crypto::WireEnvelope first = send(ann_, bob_id_, "first");

  // The envelope itself is good, so the lock alone accounts for this refusal.
  bob_.lock();
  auto locked = process_incoming_envelope(bob_, first, "relay");
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().is<StoreError::VaultLocked>());

  // A payload no stored session opens and without an X3DH header, from
  // someone Bob does not know: he asks for their bundle once, and refuses
  // the next one within the interval.
  auto unlocked = must(bob_.unlock(std::nullopt));
  static_cast<void>(unlocked);
  crypto::EncryptedPayload payload = first.decode_payload().value();
  // Bob has no session with Ann yet, so without the header nothing is left to open the payload
  // with.
  payload.x3dh_init.reset();
  const crypto::WireEnvelope headless = testing::with_payload(first, payload);
  EXPECT_EQ(receive(bob_, headless), IncomingEnvelopeOutcome(incoming::UnknownSender{ann_id_}));
  // The same envelope again gives `DecryptionFailed` and not `DuplicateEnvelope`, so the first
  // attempt did not record it as processed.
  auto refused = process_incoming_envelope(bob_, headless, "relay");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(testing::is_crypto_error<crypto::CryptoError::DecryptionFailed>(refused.error()));
}

}  // namespace
}  // namespace quorvane::store
