// Two admins (Ann and Bob) change the workspace for the same epoch; Cem
// takes both in either order. Every vault ends on the same keys, the
// losing admin's change is made again on top, a post of a member for
// an epoch it belonged to counts after its removal, and a post with a file
// sealed under the losing keys reaches the members with its file, and an
// invitee whose seat lost posts again from its new one; two removals at
// once both stand, a member removed by one that loses stays seated, and an
// invitee whose inviter was removed at the same moment is told.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "store/attachments.hpp"
#include "store/space/space_membership.hpp"
#include "store/space/space_messages.hpp"
#include "store/space/space_outbox.hpp"
#include "store/space/space_pending_removal.hpp"
#include "store/space/space_reading.hpp"
#include "store/space/test_space_vaults.hpp"
#include "store/test_messages.hpp"

namespace quorvane::store::space {
namespace {

class EpochRaces : public testing::ThreeVaultsTest {
 protected:
  void SetUp() override {
    ThreeVaultsTest::SetUp();
    space_id_ = three_member_space();
  }

  SpaceSummary summary(ChatVault& vault) {
    auto space = get_space(vault, space_id_);
    EXPECT_TRUE(space && *space) << space_id_;
    return space && *space ? **space : SpaceSummary{};
  }

  // Hands what `vault` keeps for the members to them, as a road would, a
  // file's chunks sealed when the member's turn comes; a post a member
  // holds already is refused there, as any repeat is.
  void send_kept(ChatVault& vault) {
    take_kept_copies(vault, space_id_, [&](const KeptSpaceCopy&, const std::vector<OutgoingSpaceEnvelope>& copies) {
      for (const auto& copy : copies) {
        auto outcome = process_incoming_envelope(vault_of(copy.peer_id), copy.envelope, "relay");
        if (outcome) {
          release_due(vault_of(copy.peer_id), *outcome);
        }
      }
    });
  }

  std::string posts_of(ChatVault& vault, ChatVault& author) {
    return store::testing::query_text(store::testing::raw_connection(vault),
                                      "SELECT COUNT(*) FROM space_messages WHERE sender_peer_id = '" + id(author) +
                                          "' AND space_id = '" + space_id_ + "'");
  }

  std::string space_id_;
};

TEST_F(EpochRaces, TwoRotationsSettleOnOneEpochWhateverTheOrder) {
  int bob_posts = 0;
  for (const bool ann_first : {true, false}) {
    SCOPED_TRACE(ann_first ? "Ann's rotation reaches Cem first" : "Bob's rotation reaches Cem first");
    const std::uint64_t base = summary(ann_).current_epoch;
    auto by_ann = rotate_space_epoch(ann_, space_id_, "Ann's");
    auto by_bob = rotate_space_epoch(bob_, space_id_, "Bob's");
    ASSERT_TRUE(by_ann && by_bob);
    // Bob posts under his own rotation's keys before he sees Ann's.
    auto bob_post = encrypt_outgoing_space_message_with_attachment(
        bob_, space_id_, summary(bob_).channels[0].channel_id, std::nullopt, "in the gap", std::nullopt, "relay");
    ASSERT_TRUE(bob_post) << bob_post.error();
    ++bob_posts;
    const auto& first = ann_first ? by_ann->envelopes : by_bob->envelopes;
    const auto& then = ann_first ? by_bob->envelopes : by_ann->envelopes;
    deliver(testing::addressed_to(first, id(cem_)));
    deliver(testing::addressed_to(then, id(cem_)));
    deliver(testing::addressed_to(by_bob->envelopes, id(ann_)));
    deliver(testing::addressed_to(by_ann->envelopes, id(bob_)));
    deliver(bob_post->envelopes);
    // Cem holds the winner's epoch; the loser already rotated again on top of it.
    EXPECT_EQ(summary(cem_).current_epoch, base + 1);
    EXPECT_EQ(summary(ann_).current_epoch + summary(bob_).current_epoch, 2 * base + 3);
    // What the loser made again reaches the others, and Bob's post goes again if his keys lost.
    ASSERT_NO_FATAL_FAILURE(send_kept(ann_));
    ASSERT_NO_FATAL_FAILURE(send_kept(bob_));
    const SpaceSummary at_cem = summary(cem_);
    EXPECT_EQ(at_cem.current_epoch, base + 2);
    for (ChatVault* vault : {&ann_, &bob_}) {
      EXPECT_EQ(summary(*vault).current_epoch, base + 2);
      EXPECT_EQ(summary(*vault).confirmation_tag_short, at_cem.confirmation_tag_short);
    }
    for (ChatVault* vault : {&ann_, &cem_}) {
      EXPECT_EQ(posts_of(*vault, bob_), std::to_string(bob_posts));
    }
  }
}

TEST_F(EpochRaces, AFilePostedUnderTheLosingKeysReachesTheMembersWhoNeverHeldThem) {
  // A role change ranks before a rotation: Bob's keys lose, and Ann never holds them.
  auto by_ann = set_space_member_role(ann_, space_id_, id(cem_), crypto::group::SpaceRole::Moderator);
  auto by_bob = rotate_space_epoch(bob_, space_id_, "Bob's");
  ASSERT_TRUE(by_ann && by_bob);
  const SecretVector bytes(crypto::AttachmentPayload::kChunkBytes + 100, 0x5a);  // announced, then two chunks
  auto bob_file = encrypt_outgoing_space_with_raw_attachment(
      bob_, space_id_, summary(bob_).channels[0].channel_id, std::nullopt, "a file in the gap",
      RawAttachmentInput{
          .attachment_id = "att_gap", .filename = "gap.bin", .mime_type = "application/octet-stream", .bytes = bytes},
      "relay");
  ASSERT_TRUE(bob_file) << bob_file.error();
  deliver(by_ann->envelopes);
  deliver(by_bob->envelopes);
  deliver(bob_file->envelopes);
  // Bob rotated again on top of Ann's change and sealed his post again, file included.
  ASSERT_NO_FATAL_FAILURE(send_kept(bob_));
  for (ChatVault* vault : {&ann_, &cem_}) {
    EXPECT_EQ(posts_of(*vault, bob_), "1") << id(*vault);
    auto file = get_attachment_bytes(*vault, "att_gap");
    ASSERT_TRUE(file) << id(*vault) << ": " << file.error();
    EXPECT_EQ(file->content, bytes) << id(*vault);
  }
}

// Ann removes Cem while Bob removes Jon: whichever wins, the other removal
// is made again on top, and every vault ends with neither of them.
TEST_F(EpochRaces, TwoRemovalsAtOnceBothStand) {
  ChatVault& jon = add_contact_vault("Jon");
  auto invited = invite_member_to_space(ann_, space_id_, id(jon), crypto::group::SpaceRole::Member);
  ASSERT_TRUE(invited) << invited.error();
  deliver(invited->envelopes);
  auto by_ann = remove_member_from_space(ann_, space_id_, id(cem_));
  auto by_bob = remove_member_from_space(bob_, space_id_, id(jon));
  ASSERT_TRUE(by_ann && by_bob);
  // A removed member no longer holds the workspace the other commit names.
  for (const auto* envelopes : {&by_ann->envelopes, &by_bob->envelopes}) {
    for (const auto& outgoing : *envelopes) {
      if (auto outcome = process_incoming_envelope(vault_of(outgoing.peer_id), outgoing.envelope, "relay")) {
        release_due(vault_of(outgoing.peer_id), *outcome);
      }
    }
  }
  ASSERT_NO_FATAL_FAILURE(send_kept(ann_));
  ASSERT_NO_FATAL_FAILURE(send_kept(bob_));
  const SpaceSummary ann_view = summary(ann_);
  const SpaceSummary bob_view = summary(bob_);
  EXPECT_EQ(ann_view.current_epoch, bob_view.current_epoch);
  for (const SpaceSummary* view : {&ann_view, &bob_view}) {
    std::vector<std::string> members;
    for (const auto& member : view->members) members.push_back(member.peer_id);
    std::ranges::sort(members);
    std::vector<std::string> expected{id(ann_), id(bob_)};
    std::ranges::sort(expected);
    EXPECT_EQ(members, expected);
  }
  for (ChatVault* removed : {&cem_, &jon}) {
    auto held = get_space(*removed, space_id_);
    ASSERT_TRUE(held) << held.error();
    EXPECT_FALSE(*held) << id(*removed) << " no longer holds the workspace";
  }
}

// Ann and Bob both remove Cem at once: the loser's removal no longer applies
// on top of the winner's, and its author is told so rather than left with
// a command that answered ok.
TEST_F(EpochRaces, TheAuthorOfALostChangeThatNoLongerAppliesIsTold) {
  auto by_ann = remove_member_from_space(ann_, space_id_, id(cem_));
  auto by_bob = remove_member_from_space(bob_, space_id_, id(cem_));
  ASSERT_TRUE(by_ann && by_bob);
  std::vector<std::string> summaries;
  for (const auto& outcome : deliver(testing::addressed_to(by_ann->envelopes, id(bob_)))) {
    summaries.push_back(std::get<incoming::SpaceChanged>(outcome).summary);
  }
  for (const auto& outcome : deliver(testing::addressed_to(by_bob->envelopes, id(ann_)))) {
    summaries.push_back(std::get<incoming::SpaceChanged>(outcome).summary);
  }
  const auto told = std::ranges::count_if(summaries, [](const std::string& summary) {
    return summary.ends_with("; a change of yours made at the same moment no longer applies and was not made again");
  });
  EXPECT_EQ(told, 1) << ::testing::PrintToString(summaries);
  EXPECT_EQ(summary(ann_).confirmation_tag_short, summary(bob_).confirmation_tag_short);
}

// Cem posts while still a member; Ann removes him before his post reaches
// anyone. Every member takes it, as it was signed for an epoch he belonged to.
TEST_F(EpochRaces, APostMadeJustBeforeTheAuthorsRemovalReachesEveryMember) {
  auto cem_post = encrypt_outgoing_space_message_with_attachment(
      cem_, space_id_, summary(cem_).channels[0].channel_id, std::nullopt, "just before", std::nullopt, "relay");
  ASSERT_TRUE(cem_post) << cem_post.error();
  auto removal = remove_member_from_space(ann_, space_id_, id(cem_));
  ASSERT_TRUE(removal) << removal.error();
  deliver(removal->envelopes);
  deliver(cem_post->envelopes);
  for (ChatVault* vault : {&ann_, &bob_}) {
    EXPECT_EQ(posts_of(*vault, cem_), "1") << id(*vault);
  }
}

// Ann invites Jon while Bob removes Cem: the removal wins, and Ann invites
// Jon again on top of it. What Jon posted from the lost seat goes again
// under his new seat's keys, to Ann and Bob, and nothing of it to Cem.
TEST_F(EpochRaces, AnInviteeWhoseSeatLostPostsAgainFromTheNewSeatAndNeverToTheRemoved) {
  ChatVault& jon = add_contact_vault("Jon");
  auto by_ann = invite_member_to_space(ann_, space_id_, id(jon), crypto::group::SpaceRole::Member);
  auto by_bob = remove_member_from_space(bob_, space_id_, id(cem_));
  ASSERT_TRUE(by_ann && by_bob);
  deliver(by_ann->envelopes);
  auto jon_post = encrypt_outgoing_space_message_with_attachment(
      jon, space_id_, summary(jon).channels[0].channel_id, std::nullopt, "from the lost seat", std::nullopt, "relay");
  ASSERT_TRUE(jon_post) << jon_post.error();
  ASSERT_TRUE(keep_space_copies(jon, space_id_,
                                SealedForMembers{.envelopes = jon_post->envelopes, .post_id = jon_post->message.id}));

  deliver(by_bob->envelopes);
  ASSERT_NO_FATAL_FAILURE(send_kept(ann_));
  EXPECT_EQ(summary(jon).current_epoch, summary(ann_).current_epoch) << "Jon sits in the winner's epoch";
  auto kept = list_kept_space_copies(jon, space_id_, 0, 100);
  ASSERT_TRUE(kept) << kept.error();
  for (const auto& entry : *kept) {
    EXPECT_NE(entry.peer_id, id(cem_)) << "nothing waits for the removed member";
  }
  ASSERT_NO_FATAL_FAILURE(send_kept(jon));
  for (ChatVault* vault : {&ann_, &bob_}) {
    EXPECT_EQ(posts_of(*vault, jon), "1") << id(*vault);
  }
}

// Ann (owner) removes Bob (admin) while Bob removes Cem, in a fresh
// workspace each round, Cem taking the two in either order. When Ann's
// removal wins, Bob's is never made again: Cem, who may have taken it
// first, stays seated on the winner's keys and reads what Ann posts. When
// Bob's wins, Cem can neither read nor post, and the workspace leaves his
// disk once the wait is over, or at once when Ann invites him again.
TEST_F(EpochRaces, AMemberRemovedByARemovalThatLosesStaysSeated) {
  for (int round = 0; round < 12; ++round) {
    const bool bobs_first = round % 2 == 0;
    SCOPED_TRACE(::testing::Message() << "round " << round << (bobs_first ? ", Bob's removal first" : ", Ann's first"));
    space_id_ = three_member_space("Round " + std::to_string(round));
    auto of_bob = remove_member_from_space(ann_, space_id_, id(bob_));
    auto of_cem = remove_member_from_space(bob_, space_id_, id(cem_));
    ASSERT_TRUE(of_bob && of_cem);
    deliver(testing::addressed_to(of_cem->envelopes, id(ann_)));
    deliver(testing::addressed_to(of_bob->envelopes, id(bob_)));
    const auto& first = bobs_first ? of_cem->envelopes : of_bob->envelopes;
    const auto& then = bobs_first ? of_bob->envelopes : of_cem->envelopes;
    deliver(testing::addressed_to(first, id(cem_)));
    deliver(testing::addressed_to(then, id(cem_)));
    ASSERT_NO_FATAL_FAILURE(send_kept(ann_));

    const SpaceSummary at_ann = summary(ann_);
    const bool cem_stays = std::ranges::any_of(at_ann.members, [&](const auto& m) { return m.peer_id == id(cem_); });
    auto post = encrypt_outgoing_space_message_with_attachment(ann_, space_id_, at_ann.channels[0].channel_id,
                                                               std::nullopt, "after the race", std::nullopt, "relay");
    ASSERT_TRUE(post) << post.error();
    EXPECT_EQ(testing::addressed_to(post->envelopes, id(cem_)).empty(), !cem_stays);
    deliver(post->envelopes);
    auto at_cem = get_space(cem_, space_id_);
    ASSERT_TRUE(at_cem) << at_cem.error();
    const auto cem_posts = [&] {
      return encrypt_outgoing_space_message_with_attachment(cem_, space_id_, at_ann.channels[0].channel_id,
                                                            std::nullopt, "from Cem", std::nullopt, "relay");
    };
    if (cem_stays) {
      ASSERT_TRUE(*at_cem) << "Cem keeps the workspace his removal lost";
      EXPECT_EQ((*at_cem)->confirmation_tag_short, at_ann.confirmation_tag_short);
      EXPECT_EQ((*at_cem)->members.size(), at_ann.members.size());
      EXPECT_EQ(posts_of(cem_, ann_), "1");
      EXPECT_TRUE(cem_posts());
      continue;
    }
    EXPECT_FALSE(*at_cem);
    EXPECT_FALSE(cem_posts());
    const std::string rows = "SELECT COUNT(*) FROM spaces WHERE space_id = '" + space_id_ + "'";
    if (round % 4 < 2) {
      clock_.advance_ms(kRemovalSettleMs);
      ASSERT_TRUE(erase_settled_removals(cem_));
      EXPECT_EQ(store::testing::count_rows(cem_, rows), 0) << "the workspace left Cem's disk";
      continue;
    }
    auto again = invite_member_to_space(ann_, space_id_, id(cem_), crypto::group::SpaceRole::Member);
    ASSERT_TRUE(again) << again.error();
    deliver(again->envelopes);
    auto seated = get_space(cem_, space_id_);
    ASSERT_TRUE(seated && *seated) << "a fresh invitation seats Cem again";
    EXPECT_EQ((*seated)->confirmation_tag_short, summary(ann_).confirmation_tag_short);
  }
}

// Ann (owner) removes Bob (admin) while Bob invites Jon: a removal ranks
// first, so Bob's invitation loses and nobody may make it again. Bob tells
// Jon, and Jon's seat, which no other member lists, goes.
TEST_F(EpochRaces, AnInviteeWhoseInviterWasRemovedAtTheSameMomentIsTold) {
  ChatVault& jon = add_contact_vault("Jon");
  auto of_bob = remove_member_from_space(ann_, space_id_, id(bob_));
  auto of_jon = invite_member_to_space(bob_, space_id_, id(jon), crypto::group::SpaceRole::Member);
  ASSERT_TRUE(of_bob && of_jon);
  deliver(of_jon->envelopes);
  ASSERT_TRUE(get_space(jon, space_id_).value()) << "Jon took Bob's welcome";
  deliver(of_bob->envelopes);
  std::vector<std::string> told;
  take_kept_copies(bob_, space_id_, [&](const KeptSpaceCopy&, const std::vector<OutgoingSpaceEnvelope>& copies) {
    for (const auto& copy : copies) {
      EXPECT_EQ(copy.peer_id, id(jon));
      auto outcome = process_incoming_envelope(vault_of(copy.peer_id), copy.envelope, "relay");
      ASSERT_TRUE(outcome) << outcome.error();
      told.push_back(std::get<incoming::SpaceChanged>(*outcome).summary);
    }
  });
  EXPECT_EQ(told, std::vector<std::string>{
                      "The invitation from Bob no longer stands: a change made at the same moment went first"});
  EXPECT_EQ(store::testing::count_rows(jon, "SELECT COUNT(*) FROM spaces"), 0);
  EXPECT_FALSE(get_space(bob_, space_id_).value());
  EXPECT_EQ(summary(ann_).confirmation_tag_short, summary(cem_).confirmation_tag_short);
  EXPECT_EQ(summary(cem_).members.size(), 2u);
}

}  // namespace
}  // namespace quorvane::store::space
