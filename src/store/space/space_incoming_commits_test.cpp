// Hostile workspace events between three real vaults: each is refused and
// leaves the receiving vault exactly as it was.
#include "store/space/space_incoming_commits.hpp"

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "common/uuid.hpp"
#include "store/space/space_lifecycle.hpp"
#include "store/space/space_membership.hpp"
#include "store/space/space_reading.hpp"
#include "store/space/test_space_vaults.hpp"

namespace quorvane::store::space {
namespace {

using crypto::group::SecretText;
using crypto::group::SignedSpaceCommit;
using crypto::group::SpaceControlAction;
using crypto::group::SpaceWireEvent;

class HostileCommitsTest : public testing::ThreeVaultsTest {
 protected:
  void SetUp() override {
    ThreeVaultsTest::SetUp();
    space_id_ = three_member_space();  // all three at epoch 3
  }

  SignedSpaceCommit commit_from(ChatVault& author, SpaceControlAction action, std::uint64_t base_epoch = 3) {
    auto commit = SignedSpaceCommit::build_and_sign(identity(author), uuid::v4(), space_id_, base_epoch, kStartMs,
                                                    std::move(action));
    EXPECT_TRUE(commit);
    return std::move(*commit);
  }

  static SecretText fresh_secret() { return SecretText(base64::encode(std::vector<std::uint8_t>(32, 7))); }

  // `from` wraps the event for `to`, which processes it; it must be refused
  // with `text` and change nothing there.
  void expect_refused(ChatVault& from, ChatVault& to, SpaceWireEvent event, const std::string& text) {
    auto wrapped = wrap_space_event_for_peer(from, id(to), event);
    ASSERT_TRUE(wrapped) << wrapped.error();
    const std::string before = workspace_rows(to);
    auto outcome = process_incoming_envelope(to, wrapped->envelope, "relay");
    ASSERT_FALSE(outcome) << text;
    EXPECT_EQ(outcome.error().to_string(), text);
    EXPECT_EQ(workspace_rows(to), before) << text;
  }

  std::string space_id_;
};

TEST_F(HostileCommitsTest, WelcomeNeverTakesOverAHeldWorkspace) {
  // Bob (admin) and Cem (member) each welcome the other into the workspace
  // both already hold, naming themselves owner: at the next epoch, and at
  // an older one.
  for (auto [author, target] : {std::pair{&bob_, &cem_}, std::pair{&cem_, &bob_}}) {
    const auto held = list_space_member_records(*author, space_id_).value();
    std::vector<crypto::group::SpaceMemberRecord> members;
    for (auto member : held) {
      if (member.peer_id == id(ann_)) {
        continue;
      }
      member.role = member.peer_id == id(*author) ? SpaceRole::Owner : SpaceRole::Guest;
      members.push_back(std::move(member));
    }
    for (const std::uint64_t epoch : {std::uint64_t{4}, std::uint64_t{1}}) {
      auto metadata = build_space_metadata(*author, space_id_).value();
      metadata.name = "Mine now";
      metadata.epoch = epoch;
      crypto::Key32 secret;
      auto takeover = crypto::group::SpaceWelcomeBundle::build_and_sign(identity(*author), metadata, {}, members,
                                                                        secret, kStartMs);
      ASSERT_TRUE(takeover);
      expect_refused(*author, *target, SpaceWireEvent{*takeover},
                     "invalid workspace operation: Workspace is already held on this device");
    }
  }

  // The owner still governs the workspace on Cem's device.
  auto rotated = rotate_space_epoch(ann_, space_id_, "check");
  ASSERT_TRUE(rotated) << rotated.error();
  deliver(rotated->envelopes);
  EXPECT_EQ(get_space_epoch_num(cem_, space_id_).value(), 4u);
  auto kept = list_space_member_records(cem_, space_id_).value();
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(find_member(kept, id(ann_))->role, SpaceRole::Owner);
  EXPECT_EQ(find_member(kept, id(bob_))->role, SpaceRole::Admin);
  EXPECT_EQ(find_member(kept, id(cem_))->role, SpaceRole::Member);
}

TEST_F(HostileCommitsTest, RefusedCommitsChangeNothing) {
  auto members = list_space_member_records(cem_, space_id_).value();
  // Adding somebody who is already a member never overwrites their row.
  auto cem_record = *find_member(members, id(cem_));
  cem_record.role = SpaceRole::Guest;
  expect_refused(bob_, ann_,
                 SpaceWireEvent{commit_from(bob_, SpaceControlAction{SpaceControlAction::AddMember{
                                                     cem_record, 4, fresh_secret()}})},
                 "invalid workspace operation: Peer is already a member of this workspace");

  // A channel id held by another workspace is never taken over.
  auto other = create_space(bob_, NewSpace{.name = "Bob's own", .first_channel_name = "private"});
  ASSERT_TRUE(other) << other.error();
  crypto::group::SpaceChannelMeta stolen{.channel_id = other->channels[0].channel_id,
                                         .name = "pwned",
                                         .topic = "",
                                         .write_policy = ChannelWritePolicy::AllMembers,
                                         .created_at_ms = kStartMs,
                                         .created_by = id(ann_)};
  expect_refused(ann_, bob_,
                 SpaceWireEvent{commit_from(ann_, SpaceControlAction{SpaceControlAction::CreateChannel{stolen}})},
                 "invalid workspace operation: Channel belongs to another workspace");

  // The actor named is not the sender.
  auto forged = commit_from(ann_, SpaceControlAction{SpaceControlAction::RotateEpoch{4, fresh_secret(), "x"}});
  expect_refused(cem_, bob_, SpaceWireEvent{forged},
                 "crypto error: peer identifier does not match public identity keys");
  // The sender is named but somebody else signed.
  forged.actor_peer_id = id(cem_);
  expect_refused(cem_, bob_, SpaceWireEvent{forged}, "crypto error: invalid cryptographic signature");
  // The signer lacks the role.
  expect_refused(cem_, bob_,
                 SpaceWireEvent{commit_from(cem_, SpaceControlAction{SpaceControlAction::RotateEpoch{
                                                      4, fresh_secret(), "x"}})},
                 "permission denied: Actor cannot rotate epoch");
  // Stale and future epochs.
  expect_refused(ann_, bob_,
                 SpaceWireEvent{commit_from(ann_, SpaceControlAction{SpaceControlAction::RotateEpoch{
                                                      3, fresh_secret(), "again"}})},
                 "invalid workspace operation: Commit for epoch 3 does not follow the current epoch 3");
  expect_refused(ann_, bob_,
                 SpaceWireEvent{commit_from(ann_, SpaceControlAction{SpaceControlAction::SetMemberRole{
                                                      id(cem_), SpaceRole::Guest, 2, fresh_secret()}})},
                 "invalid workspace operation: Commit for epoch 2 does not follow the current epoch 3");
  // A bad secret leaves the role change undone too: the commit applies whole or not at all.
  expect_refused(ann_, bob_,
                 SpaceWireEvent{commit_from(ann_, SpaceControlAction{SpaceControlAction::SetMemberRole{
                                                      id(cem_), SpaceRole::Guest, 4, SecretText("short")}})},
                 "crypto error: invalid key length: expected 32, got 0");
  auto leave_as_other = commit_from(bob_, SpaceControlAction{SpaceControlAction::LeaveSpace{id(cem_)}});
  expect_refused(bob_, ann_, SpaceWireEvent{leave_as_other},
                 "permission denied: Only a peer can leave as themselves");
}

TEST_F(HostileCommitsTest, AcceptedCommitsFollowTheMatrix) {
  // The owner's admin promotion applies; an admin cannot remove another admin.
  auto promote = commit_from(ann_, SpaceControlAction{SpaceControlAction::SetMemberRole{
                                       id(cem_), SpaceRole::Admin, 4, fresh_secret()}});
  auto wrapped = wrap_space_event_for_peer(ann_, id(bob_), SpaceWireEvent{promote});
  ASSERT_TRUE(wrapped);
  auto applied = process_incoming_envelope(bob_, wrapped->envelope, "relay");
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(get_space_epoch_num(bob_, space_id_).value(), 4u);

  expect_refused(cem_, bob_,
                 SpaceWireEvent{SignedSpaceCommit::build_and_sign(identity(cem_), uuid::v4(), space_id_, 4, kStartMs,
                                                                  SpaceControlAction{SpaceControlAction::RemoveMember{
                                                                      id(bob_), 5, fresh_secret()}})
                                    .value()},
                 "permission denied: Actor cannot remove this member");
}

}  // namespace
}  // namespace quorvane::store::space
