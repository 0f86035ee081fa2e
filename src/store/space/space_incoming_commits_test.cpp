// Hostile workspace events between three real vaults: each is refused and
// leaves the receiving vault exactly as it was.
#include "store/space/space_incoming_commits.hpp"

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "common/uuid.hpp"
#include "store/space/space_invitation_swap.hpp"
#include "store/space/space_lifecycle.hpp"
#include "store/space/space_messages.hpp"
#include "store/space/space_membership.hpp"
#include "store/space/space_reading.hpp"
#include "store/space/test_space_seed.hpp"
#include "store/space/test_space_vaults.hpp"

namespace quorvane::store::space {
namespace {

using crypto::group::SecretText;
using crypto::group::SignedSpaceCommit;
using crypto::group::SpaceControlAction;
using crypto::group::SpaceWireEvent;

// The workspace's own tables out of `workspace_rows`: spaces, channels,
// members, epochs, messages and reactions.
std::string workspace_tables(const std::string& rows) {
  std::size_t end = 0;
  for (int line = 0; line < 6; ++line) {
    end = rows.find('\n', end) + 1;
  }
  return rows.substr(0, end);
}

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

  // `to` takes the event, as a delivered one, with the summary `text`, and
  // its workspace stays as it was.
  void expect_given_way(ChatVault& from, ChatVault& to, SpaceWireEvent event, const std::string& text) {
    auto wrapped = wrap_space_event_for_peer(from, id(to), event);
    ASSERT_TRUE(wrapped) << wrapped.error();
    const std::string before = workspace_tables(workspace_rows(to));
    auto outcome = process_incoming_envelope(to, wrapped->envelope, "relay");
    ASSERT_TRUE(outcome) << outcome.error();
    ASSERT_TRUE(std::holds_alternative<incoming::SpaceChanged>(*outcome)) << text;
    EXPECT_EQ(std::get<incoming::SpaceChanged>(*outcome).summary, text);
    EXPECT_EQ(workspace_tables(workspace_rows(to)), before) << text;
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
      // Refused, and shown: the held workspace stays as it was.
      auto wrapped = wrap_space_event_for_peer(*author, id(*target), SpaceWireEvent{*takeover});
      ASSERT_TRUE(wrapped) << wrapped.error();
      const std::string before = workspace_tables(workspace_rows(*target));
      auto outcome = process_incoming_envelope(*target, wrapped->envelope, "relay");
      ASSERT_TRUE(outcome) << outcome.error();
      EXPECT_EQ(std::get<incoming::SpaceChanged>(*outcome).summary,
                "Another invitation to this workspace, from " + std::string(author == &bob_ ? "Bob" : "Cem") +
                    ", was refused");
      EXPECT_EQ(workspace_tables(workspace_rows(*target)), before);
      const auto refused = get_space(*target, space_id_).value()->refused_invitations;
      ASSERT_EQ(refused.size(), 1u);  // the second from the same inviter replaces the first
      EXPECT_EQ(refused[0].inviter_peer_id, id(*author));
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

  // Once Cem took a commit after joining, even Ann, whose welcome Cem
  // joined by, cannot seat Cem anew.
  auto metadata = build_space_metadata(ann_, space_id_).value();
  metadata.epoch = 5;
  crypto::Key32 secret;
  auto again = crypto::group::SpaceWelcomeBundle::build_and_sign(
      identity(ann_), metadata, {}, list_space_member_records(ann_, space_id_).value(), secret, kStartMs);
  ASSERT_TRUE(again);
  auto wrapped = wrap_space_event_for_peer(ann_, id(cem_), SpaceWireEvent{*again});
  ASSERT_TRUE(wrapped) << wrapped.error();
  auto outcome = process_incoming_envelope(cem_, wrapped->envelope, "relay");
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(std::get<incoming::SpaceChanged>(*outcome).summary,
            "Another invitation to this workspace, from Ann, was refused");
  EXPECT_EQ(get_space_epoch_num(cem_, space_id_).value(), 4u);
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
  // A commit for the epoch Cem's invitation opened, made at the same moment:
  // the owner's rotation loses to the invitation, so it is taken and changes
  // nothing; made or signed by one who could not, it is refused.
  auto late_rotation =
      commit_from(ann_, SpaceControlAction{SpaceControlAction::RotateEpoch{3, fresh_secret(), "again"}});
  expect_given_way(ann_, bob_, SpaceWireEvent{late_rotation},
                   "A change made at the same moment for Epoch #3 goes first; this one gives way");
  auto signed_by_other = late_rotation;
  signed_by_other.actor_peer_id = id(bob_);
  expect_refused(bob_, ann_, SpaceWireEvent{signed_by_other}, "crypto error: invalid cryptographic signature");
  expect_refused(cem_, ann_,
                 SpaceWireEvent{commit_from(cem_, SpaceControlAction{SpaceControlAction::RotateEpoch{
                                                      3, fresh_secret(), "x"}})},
                 "permission denied: Sender is not a member");
  // Stale and future epochs.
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

namespace quorvane::store::space {
namespace {

// A workspace Cem does not hold yet: Ann owner, Bob admin.
class WelcomeBindingTest : public HostileCommitsTest {
 protected:
  void SetUp() override {
    HostileCommitsTest::SetUp();
    auto other = create_space(ann_, NewSpace{.name = "Other", .first_channel_name = "main"});
    ASSERT_TRUE(other) << other.error();
    other_id_ = other->space_id;
    auto bob = invite_member_to_space(ann_, other_id_, id(bob_), SpaceRole::Admin);
    ASSERT_TRUE(bob) << bob.error();
    deliver(bob->envelopes);
  }

  // Bob's welcome of Cem into the other workspace with the member list `members`.
  SpaceWireEvent welcome_from_bob(const std::vector<crypto::group::SpaceMemberRecord>& members) {
    auto metadata = build_space_metadata(bob_, other_id_).value();
    crypto::Key32 secret;
    auto welcome =
        crypto::group::SpaceWelcomeBundle::build_and_sign(identity(bob_), metadata, {}, members, secret, kStartMs);
    EXPECT_TRUE(welcome);
    return SpaceWireEvent{std::move(*welcome)};
  }

  crypto::group::SpaceMemberRecord record(ChatVault& vault, SpaceRole role) {
    const char* name = &vault == &ann_ ? "Ann" : &vault == &bob_ ? "Bob" : "Cem";
    return testing::member_of(identity(vault), name, role, kStartMs);
  }

  std::string forged_then_genuine();

  std::string other_id_;
  std::string genuine_channel_;
};

TEST_F(WelcomeBindingTest, MembersAreBoundToTheirKeysAndTheInviterToItsRole) {
  const std::string mismatch = "crypto error: peer identifier does not match public identity keys";
  // Bob files his own keys under Ann's peer id, to speak as the owner.
  auto as_ann = record(bob_, SpaceRole::Owner);
  as_ann.peer_id = id(ann_);
  expect_refused(bob_, cem_, welcome_from_bob({record(bob_, SpaceRole::Admin), as_ann, record(cem_, SpaceRole::Member)}),
                 mismatch);
  // An inviter whose own list makes it a member cannot have invited anybody.
  expect_refused(bob_, cem_, welcome_from_bob({record(bob_, SpaceRole::Member), record(cem_, SpaceRole::Member)}),
                 "permission denied: Actor cannot invite this role");
  // Nor can an admin have invited an admin.
  expect_refused(bob_, cem_, welcome_from_bob({record(bob_, SpaceRole::Admin), record(cem_, SpaceRole::Admin)}),
                 "permission denied: Actor cannot invite this role");

  // A commit's new member is bound the same way.
  auto stranger = crypto::IdentityKeyPair::generate();
  auto forged = testing::member_of(stranger, "Stranger", SpaceRole::Member, kStartMs);
  forged.peer_id = "quor_000000000000000000000000";
  expect_refused(bob_, cem_,
                 SpaceWireEvent{commit_from(bob_, SpaceControlAction{SpaceControlAction::AddMember{
                                                     forged, 4, fresh_secret()}})},
                 mismatch);
}

// Ann removes Cem and invites him again, and the welcome overtakes the
// removal notice, as does Ann's first post after it: the welcome seats Cem
// anew, and the removal must not undo it.
TEST_F(HostileCommitsTest, AReInvitationThatOvertakesTheRemovalStands) {
  auto removed = remove_member_from_space(ann_, space_id_, id(cem_));
  ASSERT_TRUE(removed) << removed.error();
  deliver(testing::addressed_to(removed->envelopes, id(bob_)));
  auto invited = invite_member_to_space(ann_, space_id_, id(cem_), SpaceRole::Member);
  ASSERT_TRUE(invited) << invited.error();
  deliver(testing::addressed_to(invited->envelopes, id(bob_)));
  // Ann's welcome seats Cem anew: Cem took no commit since Ann's first one.
  auto kept = deliver(testing::addressed_to(invited->envelopes, id(cem_)));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(std::get<incoming::SpaceChanged>(kept[0]).summary, "Joined encrypted workspace 'Team' (Epoch #5)");
  const std::string channel_id = get_space(ann_, space_id_).value()->channels[0].channel_id;
  auto posted = encrypt_outgoing_space_message_with_attachment(ann_, space_id_, channel_id, std::nullopt,
                                                               "welcome back", std::nullopt, "local");
  ASSERT_TRUE(posted) << posted.error();
  deliver(testing::addressed_to(posted->envelopes, id(cem_)));

  auto notice = deliver(testing::addressed_to(removed->envelopes, id(cem_)));
  ASSERT_EQ(notice.size(), 1u);
  EXPECT_EQ(std::get<incoming::SpaceChanged>(notice[0]).summary,
            "A removal for Epoch #4 came after this device was invited again");
  const auto read = list_space_messages(cem_, space_id_, channel_id, 10, std::nullopt);
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0].text, "welcome back");
  auto held = get_space(cem_, space_id_).value();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->current_epoch, 5u);
  EXPECT_EQ(held->confirmation_tag_short, get_space(ann_, space_id_).value()->confirmation_tag_short);
  EXPECT_TRUE(held->refused_invitations.empty());

  // Without a newer invitation the removal still removes.
  auto again = remove_member_from_space(ann_, space_id_, id(cem_));
  ASSERT_TRUE(again) << again.error();
  auto gone = deliver(testing::addressed_to(again->envelopes, id(cem_)));
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(std::get<incoming::SpaceChanged>(gone[0]).summary, "Removed from workspace");
  EXPECT_FALSE(get_space(cem_, space_id_).value().has_value());
}

// Cem knows the workspace's id and pre-empts Ann's invitation of Bob with a
// forged one: Ann's genuine welcome is refused but kept on Bob's device.
// Returns the workspace's id.
std::string WelcomeBindingTest::forged_then_genuine() {
  auto fresh = create_space(ann_, NewSpace{.name = "Genuine", .first_channel_name = "main"});
  EXPECT_TRUE(fresh) << fresh.error();
  genuine_channel_ = fresh->channels[0].channel_id;
  const std::string genuine_id = fresh->space_id;
  auto metadata = build_space_metadata(ann_, genuine_id).value();
  metadata.name = "Forged";
  crypto::Key32 secret;
  auto forged = crypto::group::SpaceWelcomeBundle::build_and_sign(
      identity(cem_), metadata, {}, {record(cem_, SpaceRole::Owner), record(bob_, SpaceRole::Member)}, secret,
      kStartMs);
  EXPECT_TRUE(forged);
  auto wrapped = wrap_space_event_for_peer(cem_, id(bob_), SpaceWireEvent{*forged});
  EXPECT_TRUE(wrapped) << wrapped.error();
  EXPECT_TRUE(process_incoming_envelope(bob_, wrapped->envelope, "relay"));
  EXPECT_EQ(get_space(bob_, genuine_id).value()->name, "Forged");

  auto invited = invite_member_to_space(ann_, genuine_id, id(bob_), SpaceRole::Member);
  EXPECT_TRUE(invited) << invited.error();
  auto outcomes = deliver(invited->envelopes);
  EXPECT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(std::get<incoming::SpaceChanged>(outcomes.at(0)).summary,
            "Another invitation to this workspace, from Ann, was refused");
  return genuine_id;
}

// Bob takes Ann's kept invitation in one step: he leaves Cem's copy and
// joins Ann's.
TEST_F(WelcomeBindingTest, AGenuineInvitationRefusedForAForgedOneCanBeTaken) {
  const std::string genuine_id = forged_then_genuine();
  auto held = get_space(bob_, genuine_id).value().value();
  EXPECT_EQ(held.name, "Forged");
  ASSERT_EQ(held.refused_invitations.size(), 1u);
  EXPECT_EQ(held.refused_invitations[0].inviter_peer_id, id(ann_));
  EXPECT_EQ(held.refused_invitations[0].inviter_name, "Ann");
  EXPECT_EQ(held.refused_invitations[0].received_at_ms, kStartMs);

  // Only a kept invitation can be taken.
  auto unknown = leave_for_refused_invitation(bob_, genuine_id, id(cem_));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(), "invalid workspace operation: No refused invitation from this peer");

  auto taken = leave_for_refused_invitation(bob_, genuine_id, id(ann_));
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(taken->summary, "Joined encrypted workspace 'Genuine' (Epoch #2)");
  ASSERT_EQ(taken->leave_notices.size(), 1u);
  EXPECT_EQ(taken->leave_notices[0].peer_id, id(cem_));
  auto joined = get_space(bob_, genuine_id).value().value();
  EXPECT_EQ(joined.name, "Genuine");
  EXPECT_TRUE(joined.refused_invitations.empty());
  EXPECT_EQ(joined.confirmation_tag_short, get_space(ann_, genuine_id).value()->confirmation_tag_short);

  // Ann's posts now read on Bob's device.
  auto posted = encrypt_outgoing_space_message_with_attachment(ann_, genuine_id, genuine_channel_, std::nullopt,
                                                               "welcome, Bob", std::nullopt, "local");
  ASSERT_TRUE(posted) << posted.error();
  auto outcomes = deliver(posted->envelopes);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(std::get<incoming::SpaceMessageStored>(outcomes[0]).message.text, "welcome, Bob");
}

// Ann's workspace moves on while her invitation waits on Bob's device: her
// commit, refused by the forged copy, tells the invitation it is out of
// date, and taking it is refused rather than joining at the old epoch.
TEST_F(WelcomeBindingTest, AKeptInvitationWhoseWorkspaceMovedOnIsOutOfDate) {
  const std::string genuine_id = forged_then_genuine();
  auto rotated = rotate_space_epoch(ann_, genuine_id, "meanwhile");
  ASSERT_TRUE(rotated) << rotated.error();
  const std::string before = workspace_tables(workspace_rows(bob_));
  auto told = deliver(testing::addressed_to(rotated->envelopes, id(bob_)));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(std::get<incoming::SpaceChanged>(told[0]).summary, "A kept invitation to this workspace is out of date");
  EXPECT_EQ(workspace_tables(workspace_rows(bob_)), before);

  auto taken = leave_for_refused_invitation(bob_, genuine_id, id(ann_));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().to_string(),
            "invalid workspace operation: This invitation is out of date: the workspace has moved on since Ann sent "
            "it. Ask Ann for a fresh invitation");
  EXPECT_EQ(get_space(bob_, genuine_id).value()->name, "Forged");
  EXPECT_EQ(get_space(bob_, genuine_id).value()->refused_invitations.size(), 1u);
}

}  // namespace
}  // namespace quorvane::store::space
