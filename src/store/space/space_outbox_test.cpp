// Ann's workspace events kept as each member's sealed copy until a road
// confirms it: the copy goes again as the same bytes, a post's mark follows
// its copies, a file's chunks are sealed for a member only at its turn, and
// nothing is kept unless the sealing itself lands.
#include <gtest/gtest.h>

#include <algorithm>

#include "store/attachments.hpp"
#include "store/space/space_message_changes.hpp"
#include "store/space/space_messages.hpp"
#include "store/space/space_outbox.hpp"
#include "store/space/test_space_vaults.hpp"

namespace quorvane::store::space {
namespace {

// Ann's vault does the sending and Bob and Cem receive, so each event she seals for the workspace
// yields two copies.
class SpaceOutboxTest : public testing::ThreeVaultsTest {
 protected:
  void SetUp() override {
    ThreeVaultsTest::SetUp();
    space_id_ = three_member_space();
    channel_id_ = get_space(ann_, space_id_).value()->channels[0].channel_id;
  }

  // Posts and keeps in one step through seal_and_keep. The file is moved into the operation, so
  // that operation can run only once.
  StoreResult<OutgoingSpaceMessage> post_and_keep(std::string_view text,
                                                   std::optional<RawAttachmentInput> file = std::nullopt) {
    return seal_and_keep(
        ann_, space_id_,
        [&] {
          return encrypt_outgoing_space_with_raw_attachment(ann_, space_id_, channel_id_, std::nullopt, text,
                                                            std::move(file), "local");
        },
        [](const OutgoingSpaceMessage& posted) {
          // Only a file that was split gets a file entry. One sent inline travels inside the
          // post's own envelope and leaves nothing to seal later.
          std::optional<std::string_view> file_id;
          if (!posted.file_chunks.empty()) {
            file_id = posted.message.attachment->attachment_id;
          }
          return SealedForMembers{
              .envelopes = posted.envelopes, .post_id = posted.message.id, .file_attachment_id = file_id};
        });
  }

  // A file too big to go inline: its chunks follow the post.
  static RawAttachmentInput big_file(std::string attachment_id, std::uint8_t pattern) {
    return RawAttachmentInput{.attachment_id = std::move(attachment_id),
                              .filename = "big.bin",
                              .mime_type = "application/octet-stream",
                              .bytes = store::testing::secret_copy(store::testing::patterned_bytes(150'000, pattern))};
  }

  std::vector<KeptSpaceCopy> kept() {
    // Starting after 0 lists from the oldest row, and 100 is far above what these tests keep.
    auto listed = list_kept_space_copies(ann_, space_id_, 0, 100);
    EXPECT_TRUE(listed) << listed.error();
    return listed ? std::move(*listed) : std::vector<KeptSpaceCopy>{};
  }

  SpacePostDelivery delivery_of(const std::string& post_id) {
    auto delivery = space_post_delivery(ann_, post_id);
    EXPECT_TRUE(delivery && *delivery);
    return delivery && *delivery ? **delivery : SpacePostDelivery{};
  }

  // For copies that must still be kept: a miss fails the test but returns an empty value, so the
  // remaining checks still run. Tests that expect no row call settle_space_copy directly.
  SettledSpaceCopy settle(const std::string& envelope_id, SpaceRoad road) {
    auto settled = settle_space_copy(ann_, envelope_id, road);
    EXPECT_TRUE(settled && *settled) << envelope_id;
    return settled && *settled ? **settled : SettledSpaceCopy{};
  }

  std::string space_id_;
  std::string channel_id_;
};

TEST_F(SpaceOutboxTest, ACopyGoesAgainAsTheSameBytesUntilEveryMembersCopyIsConfirmed) {
  auto posted = post_and_keep("kept for everyone");
  ASSERT_TRUE(posted) << posted.error();
  const std::string post_id = posted->message.id;
  auto copies = kept();
  ASSERT_EQ(copies.size(), 2u);
  for (std::size_t i = 0; i < copies.size(); ++i) {
    ASSERT_TRUE(copies[i].copy);
    // Compares the envelope opened from the vault with the one returned at posting, so sealing and
    // opening the row must lose nothing.
    EXPECT_EQ(copies[i].copy->envelope, posted->envelopes[i].envelope) << "the bytes first sealed";
    EXPECT_EQ(copies[i].post_id, post_id);
  }
  EXPECT_EQ(list_space_messages(ann_, space_id_, channel_id_, 10).value().at(0).delivery_pending, true);

  // A copy delivered twice is taken once: the second is a duplicate envelope.
  const auto copy = *copies[0].copy;
  deliver({copy});
  // Bob or Cem, whichever comes first in the queue, gets the envelope a second time. It must be
  // refused as a duplicate and leave a single message.
  auto again = process_incoming_envelope(vault_of(copy.peer_id), copy.envelope, "relay");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is<StoreError::DuplicateEnvelope>()) << again.error();
  EXPECT_EQ(list_space_messages(vault_of(copy.peer_id), space_id_, channel_id_, 10).value().size(), 1u);

  struct Step {
    std::size_t copy;
    SpaceRoad road;
    std::string transport;
    bool pending;
    bool changed;
  };
  // The first confirmation turns "local" into "relay" while the other copy waits. The second adds
  // LAN, which makes "hybrid", and leaves nothing pending.
  for (const Step& step : {Step{0, SpaceRoad::Relay, "relay", true, true}, Step{1, SpaceRoad::Lan, "hybrid", false, true}}) {
    const SettledSpaceCopy settled = settle(copies[step.copy].copy->envelope.id, step.road);
    EXPECT_EQ(settled.space_id, space_id_);
    EXPECT_EQ(settled.post_id, post_id);
    EXPECT_EQ(settled.post_changed, step.changed);
    EXPECT_EQ(delivery_of(post_id).transport, step.transport);
    EXPECT_EQ(delivery_of(post_id).pending, step.pending);
  }
  EXPECT_TRUE(kept().empty());
  EXPECT_EQ(list_space_messages(ann_, space_id_, channel_id_, 10).value().at(0).delivery_pending, false);
  EXPECT_EQ(settle_space_copy(ann_, copies[0].copy->envelope.id, SpaceRoad::Relay).value(), std::nullopt)
      << "a second confirmation finds nothing";
}

TEST_F(SpaceOutboxTest, ChangesAreKeptWithoutAPostAndTheLabelChangesOnlyWhenItGainsARoad) {
  auto posted = post_and_keep("first");
  ASSERT_TRUE(posted);
  // Passing no post id is what keeps the edit from holding back the post's mark.
  auto edit = seal_and_keep(
      ann_, space_id_, [&] { return edit_space_message(ann_, space_id_, channel_id_, posted->message.id, "edited"); },
      [](const std::vector<OutgoingSpaceEnvelope>& envelopes) { return SealedForMembers{.envelopes = envelopes}; });
  ASSERT_TRUE(edit) << edit.error();
  auto copies = kept();
  // Two copies of the post come first, then two of the edit.
  ASSERT_EQ(copies.size(), 4u);
  EXPECT_FALSE(copies[2].post_id) << "an edit is no post of its own";

  // The edit's copy is settled, but there is no post to update, so nothing on the page changes.
  EXPECT_FALSE(settle(copies[2].copy->envelope.id, SpaceRoad::Relay).post_changed);
  EXPECT_TRUE(settle(copies[0].copy->envelope.id, SpaceRoad::Relay).post_changed) << "local becomes relay";
  // The label is "relay" already, so the change reported here comes only from the last waiting
  // copy being gone.
  EXPECT_TRUE(settle(copies[1].copy->envelope.id, SpaceRoad::Relay).post_changed) << "no copy waits any more";
  EXPECT_EQ(delivery_of(posted->message.id).transport, "relay");
  EXPECT_EQ(spaces_with_kept_copies(ann_).value(), std::vector<std::string>{space_id_});
  EXPECT_EQ(spaces_with_kept_copies(ann_, copies[3].peer_id).value(), std::vector<std::string>{space_id_});
  // Three of the four copies are settled by now, so only the member of the last one still has
  // something kept.
  EXPECT_TRUE(spaces_with_kept_copies(ann_, copies[2].peer_id).value().empty());
  settle(copies[3].copy->envelope.id, SpaceRoad::Lan);
  EXPECT_TRUE(spaces_with_kept_copies(ann_).value().empty());
}

TEST_F(SpaceOutboxTest, ADeletedPostsUnsentCopiesAndFileNeverGoButTheDeletionDoes) {
  auto posted = post_and_keep("regretted", big_file("att_00000000000000f2", 7));
  ASSERT_TRUE(posted);
  // Each of the two members has a copy of the post and a file entry behind it.
  ASSERT_EQ(kept().size(), 4u);
  auto deletion = seal_and_keep(
      ann_, space_id_, [&] { return delete_space_message(ann_, space_id_, channel_id_, posted->message.id); },
      [](const std::vector<OutgoingSpaceEnvelope>& envelopes) { return SealedForMembers{.envelopes = envelopes}; });
  ASSERT_TRUE(deletion) << deletion.error();
  auto copies = kept();
  ASSERT_EQ(copies.size(), 2u) << "only the deletion goes";
  for (const auto& copy : copies) EXPECT_FALSE(copy.post_id);
  // Nothing was confirmed, yet the post no longer waits, because pending follows the rows that are
  // left.
  EXPECT_FALSE(delivery_of(posted->message.id).pending);
}

// The insert into the outbox fails after the post has been sealed, so this checks that the
// savepoint also takes back the message and the session steps.
TEST_F(SpaceOutboxTest, NothingIsKeptWhenTheSealingDoesNotLandAndNoSessionMoves) {
  const std::string before = workspace_rows(ann_);
  // FAIL, unlike ABORT, does not undo what the failing statement has done so far, so the clean
  // state must come from rolling back the savepoint.
  store::testing::exec_raw(store::testing::raw_connection(ann_),
                           "CREATE TRIGGER refuse BEFORE INSERT ON space_outbox BEGIN SELECT RAISE(FAIL, 'full'); END");
  EXPECT_FALSE(post_and_keep("never kept"));
  EXPECT_EQ(workspace_rows(ann_), before) << "no post, no advanced session without its kept copies";
}

TEST_F(SpaceOutboxTest, AFilesChunksAreSealedForAMemberOnlyAtItsTurnAndReachItWhole) {
  auto posted = post_and_keep("a file", big_file("att_00000000000000f1", 5));
  ASSERT_TRUE(posted) << posted.error();
  auto copies = kept();
  ASSERT_EQ(copies.size(), 4u);
  ASSERT_TRUE(copies[0].copy);
  // The queue decides which member comes first, so the test takes the id from the row instead of
  // assuming Bob or Cem.
  const std::string first = copies[0].peer_id;
  EXPECT_EQ(copies[1].file_attachment_id, "att_00000000000000f1") << "the file waits behind the member's copy";
  EXPECT_EQ(copies[1].peer_id, first);

  auto chunks = own_file_chunk_events(ann_, space_id_, "att_00000000000000f1");
  ASSERT_TRUE(chunks) << chunks.error();
  // The 150,000 bytes split into three chunks, and each becomes an envelope of its own below.
  ASSERT_EQ(chunks->size(), 3u);
  auto sealed = seal_waiting_file(ann_, posted->message.id, first, *chunks);
  ASSERT_TRUE(sealed) << sealed.error();
  ASSERT_EQ(sealed->size(), 3u);
  EXPECT_TRUE(seal_waiting_file(ann_, posted->message.id, first, *chunks).value().empty()) << "sealed once";
  // Four rows, less the sealed file entry, plus three chunks make six.
  EXPECT_EQ(kept().size(), 6u) << "the first member's chunks kept, the other's file still waiting";

  // The post goes first and the chunks follow in the order they were sealed, as the member's queue
  // would send them.
  std::vector<OutgoingSpaceEnvelope> to_first{*copies[0].copy};
  to_first.insert(to_first.end(), sealed->begin(), sealed->end());
  deliver(to_first);
  auto whole = get_attachment_bytes(vault_of(first), "att_00000000000000f1");
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->content.size(), 150'000u);
  for (const auto& outgoing : to_first) {
    settle(outgoing.envelope.id, SpaceRoad::Relay);
  }
  // All of the first member's envelopes are settled, but the post's mark covers both members.
  EXPECT_TRUE(delivery_of(posted->message.id).pending) << "the other member's copy and file still wait";
}

}  // namespace
}  // namespace quorvane::store::space

namespace quorvane::store::space {
namespace {

// Bob's copy of the first post waited while the second reached him: sealed
// again, it goes last for him under Ann's current chain, and he opens it;
// Cem, who gets both as first sealed, is none the worse for the generation
// only Bob's copy used. A copy that carries no post stays as it was.
TEST_F(SpaceOutboxTest, AnOvertakenPostCopyIsSealedAgainLastForItsMemberAndOpensThere) {
  auto first = post_and_keep("first");
  ASSERT_TRUE(first) << first.error();
  auto second = post_and_keep("second");
  ASSERT_TRUE(second) << second.error();
  // Picks the envelope meant for one member. The search result is used unchecked, which holds
  // because each post here is sealed for both Bob and Cem.
  const auto copy_to = [&](const OutgoingSpaceMessage& posted, ChatVault& member) {
    return *std::find_if(posted.envelopes.begin(), posted.envelopes.end(),
                         [&](const auto& outgoing) { return outgoing.peer_id == id(member); });
  };
  // Bob receives the second post while the first is still queued for him, which is the overtaking
  // this test is about.
  deliver({copy_to(*second, bob_)});
  settle(copy_to(*second, bob_).envelope.id, SpaceRoad::Relay);

  auto again = seal_kept_post_copy_again(ann_, copy_to(*first, bob_).envelope.id);
  ASSERT_TRUE(again && *again) << (again ? "not sealed again" : again.error().to_string());
  // A new envelope id means the old copy can no longer be settled or found in the queue.
  EXPECT_NE((*again)->envelope.id, copy_to(*first, bob_).envelope.id);
  auto copies = kept();
  ASSERT_FALSE(copies.empty());
  // The last row must be Bob's fresh copy, behind the copies for Cem that were sealed earlier.
  ASSERT_TRUE(copies.back().copy);
  EXPECT_EQ(copies.back().copy->envelope.id, (*again)->envelope.id) << "kept last";
  EXPECT_EQ(copies.back().post_id, first->message.id);

  // Bob gets only the fresh copy, having the second post already. Cem gets both originals in
  // order, so each ends up with two messages.
  deliver({**again, copy_to(*first, cem_), copy_to(*second, cem_)});
  for (ChatVault* member : {&bob_, &cem_}) {
    auto texts = list_space_messages(*member, space_id_, channel_id_, 10).value();
    ASSERT_EQ(texts.size(), 2u) << id(*member);
  }

  auto edited = seal_and_keep(
      ann_, space_id_, [&] { return edit_space_message(ann_, space_id_, channel_id_, first->message.id, "edited"); },
      [](const std::vector<OutgoingSpaceEnvelope>& envelopes) { return SealedForMembers{.envelopes = envelopes}; });
  ASSERT_TRUE(edited) << edited.error();
  // The edit was kept without a post id, so the lookup finds no row to seal again and answers with
  // an empty value, not an error.
  EXPECT_EQ(seal_kept_post_copy_again(ann_, edited->at(0).envelope.id).value(), std::nullopt);
}

}  // namespace
}  // namespace quorvane::store::space
