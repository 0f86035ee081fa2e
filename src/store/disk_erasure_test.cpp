// What a person removes leaves the disk: after a deletion, an edit, an
// expiry, a cleared conversation or a deleted contact, the sealed records
// are in neither the vault file nor its write-ahead log, on either side;
// what was queued for them or still arriving goes with them; and a timed
// message that expired before it arrived is never written.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/contacts.hpp"
#include "store/disk_traces_testkit.hpp"
#include "store/kept_envelopes.hpp"
#include "store/message_changes.hpp"
#include "store/message_expiry.hpp"
#include "store/message_history.hpp"
#include "store/outgoing_chunks.hpp"
#include "store/pending_changes.hpp"
#include "store/raw_attachment_send.hpp"
#include "store/receipts.hpp"
#include "store/test_conversation.hpp"
#include "store/test_messages.hpp"

namespace quorvane::store {
namespace {

using testing::must;
using testing::on_disk;
using testing::sealed_prefix;

// Ann and Bob have talked, and what Ann sends now expires after an hour.
class TimedConversation : public testing::TwoVaultTest {
 protected:
  static constexpr std::int64_t kHourMs = 3'600'000;

  void SetUp() override {
    TwoVaultTest::SetUp();
    introduce(ann_, bob_, /*with_opk=*/true);
    receive(bob_, send(ann_, bob_id_, "hello"));
    receive(ann_, send(bob_, ann_id_, "hi"));
    must(sql::execute(ann_.connection(), "UPDATE contacts SET disappearing_ttl_secs = 3600 WHERE peer_id = ?1",
                      bob_id_));
  }

 public:
  // Past the expiry of everything sent so far; both sides purge.
  void expire() {
    clock_.advance_ms(2 * kHourMs);
    must(purge_expired_messages(ann_));
    must(purge_expired_messages(bob_));
  }
};

class ErasedFromDisk : public TimedConversation {
 protected:
  void SetUp() override {
    TimedConversation::SetUp();
    RawAttachmentInput file{"att_0123456789abcdef0123456789abcdef", "plan.pdf", "application/pdf",
                            testing::secret_copy(testing::patterned_bytes(1500, 9))};
    const OutgoingDmWithChunks sent = must(encrypt_outgoing_dm_with_raw_attachment(
        ann_, bob_id_, "meet at the north gate", std::nullopt, std::move(file), "local"));
    message_id_ = sent.message.id;
    receive(bob_, sent.envelope.value());
  }

  struct Traces {
    std::vector<std::uint8_t> body;
    std::vector<std::uint8_t> file;
  };

  Traces traces(ChatVault& vault) {
    return {sealed_prefix(vault, "SELECT body_ciphertext FROM messages WHERE id = '" + message_id_ + "'"),
            sealed_prefix(vault, "SELECT data_ciphertext FROM attachments")};
  }

 public:
  // Each erases the message on both sides.
  void delete_for_everyone() { receive(bob_, must(delete_dm_message(ann_, bob_id_, message_id_))); }
  void edit() { receive(bob_, must(edit_dm_message(ann_, bob_id_, message_id_, "the south gate, then"))); }
  void clear_history() {
    must(clear_dm_history(ann_, bob_id_));
    must(clear_dm_history(bob_, ann_id_));
  }
  void delete_contacts() {
    must(delete_contact(ann_, bob_id_));
    must(delete_contact(bob_, ann_id_));
  }

 protected:
  std::string message_id_;
};

struct Erasure {
  const char* name;
  bool removes_file;
  void (ErasedFromDisk::*erase)();
};

class ErasedRecords : public ErasedFromDisk, public ::testing::WithParamInterface<Erasure> {};

TEST_P(ErasedRecords, LeaveTheFileAndTheLog) {
  const Traces anns = traces(ann_);
  const Traces bobs = traces(bob_);
  for (const auto& [vault, trace] : {std::pair{&ann_, &anns}, std::pair{&bob_, &bobs}}) {
    ASSERT_TRUE(on_disk(*vault, trace->body)) << "the sealed text is written before it is erased";
    ASSERT_TRUE(on_disk(*vault, trace->file));
  }

  (this->*GetParam().erase)();

  for (const auto& [vault, trace] : {std::pair{&ann_, &anns}, std::pair{&bob_, &bobs}}) {
    const char* side = vault == &ann_ ? "Ann" : "Bob";
    EXPECT_FALSE(on_disk(*vault, trace->body)) << side;
    EXPECT_EQ(on_disk(*vault, trace->file), !GetParam().removes_file) << side;
  }
}

const Erasure kErasures[] = {
    {"DeleteForEveryone", true, &ErasedFromDisk::delete_for_everyone},
    {"Edit", false, &ErasedFromDisk::edit},
    {"Expiry", true, &TimedConversation::expire},
    {"ClearHistory", true, &ErasedFromDisk::clear_history},
    {"DeleteContact", true, &ErasedFromDisk::delete_contacts},
};

INSTANTIATE_TEST_SUITE_P(Cases, ErasedRecords, ::testing::ValuesIn(kErasures),
                         [](const auto& param) { return std::string(param.param.name); });

// ---- what was queued or arriving goes with what is removed ----

constexpr std::size_t kChunkBytes = 65536;
constexpr std::string_view kFileId = "att_00112233445566778899aabbccddeeff";

// Ann sends Bob a four-chunk file under an hour's timer; no road has
// confirmed a chunk yet.
class RemovedWithItsQueue : public TimedConversation {
 public:
  void SetUp() override {
    TimedConversation::SetUp();
    RawAttachmentInput file{std::string(kFileId), "album.zip", "application/zip", testing::secret_copy(content_)};
    sent_ = must(encrypt_outgoing_dm_with_raw_attachment(ann_, bob_id_, "the album", std::nullopt, std::move(file),
                                                         "local"));
    ASSERT_EQ(sent_.chunk_envelopes.size(), 4u);
  }

  // Each removes the file's message on the side that acts.
  void ann_deletes_for_everyone() { bob_receives(must(delete_dm_message(ann_, bob_id_, sent_.message.id))); }
  void ann_clears() { must(clear_dm_history(ann_, bob_id_)); }
  void ann_deletes_contact() { must(delete_contact(ann_, bob_id_)); }
  void bob_clears() { must(clear_dm_history(bob_, ann_id_)); }
  void nothing() {}

 protected:
  void bob_receives(const crypto::WireEnvelope& envelope) { must(process_incoming_envelope(bob_, envelope, "relay")); }
  void bob_receives_chunk(std::uint16_t index) { bob_receives(sent_.chunk_envelopes.at(index).envelope); }

  // The chunk sealed again, as after a new session Ann's retry sends what no
  // road confirmed.
  crypto::WireEnvelope chunk_sent_again(std::uint16_t index) {
    must(forget_kept_envelopes(ann_, bob_id_));
    std::vector<std::vector<std::uint8_t>> chunks;
    for (std::size_t at = 0; at < content_.size(); at += kChunkBytes) {
      const auto end = content_.begin() + static_cast<std::ptrdiff_t>(std::min(at + kChunkBytes, content_.size()));
      chunks.emplace_back(content_.begin() + static_cast<std::ptrdiff_t>(at), end);
    }
    return must(chunk_envelopes_to_send(ann_, bob_id_, sent_.message.id, kFileId, chunks, {index})).at(0).envelope;
  }

  std::int64_t rows(ChatVault& vault, std::string_view table) {
    return testing::count_rows(vault, "SELECT COUNT(*) FROM " + std::string(table));
  }

  const std::vector<std::uint8_t> content_ = testing::patterned_bytes(3 * kChunkBytes + 10, 3);
  OutgoingDmWithChunks sent_;
};

struct SenderRemoval {
  const char* name;
  void (RemovedWithItsQueue::*remove)();
  std::int64_t changes_left;  // of the four kept below
};

class SenderSide : public RemovedWithItsQueue, public ::testing::WithParamInterface<SenderRemoval> {};

TEST_P(SenderSide, ForgetsTheChunksStillToSend) {
  // Changes kept while no road worked: an edit and a reaction of the file's
  // message, a deletion of another and the timer.
  const std::string other = must(encrypt_outgoing_dm_rich(ann_, bob_id_, "x", std::nullopt, std::nullopt, "local")).message.id;
  must(keep_undelivered_dm_change(ann_, bob_id_, sent_.message.id, DmChangeKind::Edit, ""));
  must(keep_undelivered_dm_change(ann_, bob_id_, sent_.message.id, DmChangeKind::Reaction, "👍"));
  must(keep_undelivered_dm_change(ann_, bob_id_, other, DmChangeKind::Delete, ""));
  must(keep_undelivered_dm_change(ann_, bob_id_, "", DmChangeKind::Timer, ""));
  ASSERT_EQ(rows(ann_, "outgoing_chunks"), 4);

  (this->*GetParam().remove)();

  EXPECT_EQ(rows(ann_, "outgoing_chunks"), 0);
  EXPECT_EQ(rows(ann_, "pending_dm_changes"), GetParam().changes_left);
}

// Clearing is local: the deletion and the timer still tell Bob what Ann
// asked for; the edit and the reaction name a message that is gone.
const SenderRemoval kSenderRemovals[] = {
    {"DeleteForEveryone", &RemovedWithItsQueue::ann_deletes_for_everyone, 4},
    {"ClearHistory", &RemovedWithItsQueue::ann_clears, 2},
    {"DeleteContact", &RemovedWithItsQueue::ann_deletes_contact, 0},
    {"Expiry", &TimedConversation::expire, 4},
};

INSTANTIATE_TEST_SUITE_P(Cases, SenderSide, ::testing::ValuesIn(kSenderRemovals),
                         [](const auto& param) { return std::string(param.param.name); });

struct TransferEnd {
  const char* name;
  std::uint16_t chunks_before;  // delivered before the end, from index 0
  void (RemovedWithItsQueue::*end)();
};

class ReceiverSide : public RemovedWithItsQueue, public ::testing::WithParamInterface<TransferEnd> {};

TEST_P(ReceiverSide, KeepsNothingOfAFileThatIsWholeOrGone) {
  bob_receives(sent_.envelope.value());
  for (std::uint16_t index = 0; index < GetParam().chunks_before; ++index) {
    bob_receives_chunk(index);
  }
  (this->*GetParam().end)();
  EXPECT_EQ(rows(bob_, "pending_attachments"), 0);
  EXPECT_EQ(rows(bob_, "attachment_chunks"), 0);

  // A chunk that was still on its way, and one sent again.
  if (GetParam().chunks_before < 4) {
    bob_receives_chunk(3);
  }
  bob_receives(chunk_sent_again(1));
  EXPECT_EQ(rows(bob_, "attachment_chunks"), 0);
  EXPECT_EQ(rows(bob_, "pending_attachments"), 0);
}

const TransferEnd kTransferEnds[] = {
    {"Assembled", 4, &RemovedWithItsQueue::nothing},
    {"DeletedForEveryone", 2, &RemovedWithItsQueue::ann_deletes_for_everyone},
    {"Cleared", 2, &RemovedWithItsQueue::bob_clears},
    {"Expired", 2, &TimedConversation::expire},
};

INSTANTIATE_TEST_SUITE_P(Cases, ReceiverSide, ::testing::ValuesIn(kTransferEnds),
                         [](const auto& param) { return std::string(param.param.name); });

// ---- a deleted contact's id ----

// Nothing Bob keeps needs the id of a contact he deleted: not the answered
// first message of their conversation, not the files that came whole.
TEST_F(RemovedWithItsQueue, ADeletedContactsIdLeavesTheFiles) {
  bob_receives(sent_.envelope.value());
  for (std::uint16_t index = 0; index < 4; ++index) {
    bob_receives_chunk(index);
  }
  ASSERT_EQ(rows(bob_, "finished_transfers"), 1);
  ASSERT_TRUE(on_disk(bob_, ann_id_));

  must(delete_contact(bob_, ann_id_));

  EXPECT_FALSE(on_disk(bob_, ann_id_));
  EXPECT_EQ(rows(bob_, "processed_envelopes WHERE envelope_id LIKE 'x3dh:%'"), 1)
      << "the answered header still keeps a replayed first message out";
}

// ---- a timed message that expired on its way ----

TEST_F(RemovedWithItsQueue, AMessageExpiredOnArrivalIsNotKeptButItsReceiptGoes) {
  clock_.advance_ms(2 * kHourMs);
  const std::int64_t unread_before =
      testing::count_rows(bob_, "SELECT unread_count FROM contacts WHERE peer_id = '" + ann_id_ + "'");

  EXPECT_EQ(receive(bob_, sent_.envelope.value()),
            IncomingEnvelopeOutcome(incoming::DirectMessageExpired{ann_id_, sent_.message.id}));
  bob_receives_chunk(0);
  EXPECT_EQ(rows(bob_, "messages WHERE id = '" + sent_.message.id + "'"), 0);
  EXPECT_EQ(rows(bob_, "pending_attachments"), 0);
  EXPECT_EQ(rows(bob_, "attachment_chunks"), 0);
  EXPECT_EQ(testing::count_rows(bob_, "SELECT unread_count FROM contacts WHERE peer_id = '" + ann_id_ + "'"),
            unread_before);
  auto again = process_incoming_envelope(bob_, sent_.envelope.value(), "relay");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is<StoreError::DuplicateEnvelope>());

  // Ann's mark still learns that it arrived.
  must(confirm_outgoing_chunk(ann_, sent_.message.id, 0));
  for (std::uint16_t index = 1; index < 4; ++index) {
    must(confirm_outgoing_chunk(ann_, sent_.message.id, index));
  }
  const crypto::WireEnvelope receipt = must(encrypt_delivery_receipt(bob_, ann_id_, sent_.message.id));
  EXPECT_EQ(receive(ann_, receipt),
            IncomingEnvelopeOutcome(incoming::DeliveryReceiptApplied{bob_id_, sent_.message.id}));
}

}  // namespace
}  // namespace quorvane::store
