// Workspace events that overtake the commit opening their epoch, between
// three real vaults: they wait, sealed, until the commit lands and then
// apply in epoch order; only signed events of current members count, and
// what waits is bounded.
#include "store/space/space_held_events.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "common/base64.hpp"
#include "common/uuid.hpp"
#include "crypto/group/group_message.hpp"
#include "crypto/group/group_testkit.hpp"
#include "store/space/space_epochs.hpp"
#include "store/space/space_channels_admin.hpp"
#include "store/space/space_lifecycle.hpp"
#include "store/space/space_message_changes.hpp"
#include "store/space/space_membership.hpp"
#include "store/space/space_messages.hpp"
#include "store/space/space_reading.hpp"
#include "store/space/test_space_vaults.hpp"

namespace quorvane::store::space {
namespace {

using testing::addressed_to;
using crypto::group::SecretText;
using crypto::group::SignedSpaceCommit;
using crypto::group::SpaceControlAction;
using crypto::group::SpaceWireEvent;

class EarlyEventsTest : public testing::ThreeVaultsTest {
 protected:
  using ThreeVaultsTest::ThreeVaultsTest;

  void SetUp() override {
    ThreeVaultsTest::SetUp();
    space_id_ = three_member_space();  // Ann owner, Bob admin, Cem member, all at epoch 3
    channel_id_ = get_space(ann_, space_id_).value()->channels[0].channel_id;
  }

  SpaceSummary summary(ChatVault& vault) {
    auto space = get_space(vault, space_id_);
    EXPECT_TRUE(space && *space) << (space ? "absent" : space.error().to_string());
    return space && *space ? **space : SpaceSummary{};
  }

  std::vector<OutgoingSpaceEnvelope> post(ChatVault& from, std::string_view text) {
    auto posted = encrypt_outgoing_space_message_with_attachment(from, space_id_, channel_id_, std::nullopt, text,
                                                                 std::nullopt, "local");
    EXPECT_TRUE(posted) << posted.error();
    return posted ? posted->envelopes : std::vector<OutgoingSpaceEnvelope>{};
  }

  OutgoingSpaceMessage post_in(ChatVault& from, const std::string& channel_id, std::string_view text) {
    auto posted = encrypt_outgoing_space_message_with_attachment(from, space_id_, channel_id, std::nullopt, text,
                                                                 std::nullopt, "local");
    EXPECT_TRUE(posted) << posted.error();
    return posted ? std::move(*posted) : OutgoingSpaceMessage{};
  }

  // The envelopes of `change` addressed to `to`; it must have succeeded.
  template <class Change>
  std::vector<OutgoingSpaceEnvelope> to(const StoreResult<Change>& change, ChatVault& vault) {
    EXPECT_TRUE(change) << change.error();
    if constexpr (requires { change->envelopes; }) {
      return change ? addressed_to(change->envelopes, id(vault)) : std::vector<OutgoingSpaceEnvelope>{};
    } else {
      return change ? addressed_to(*change, id(vault)) : std::vector<OutgoingSpaceEnvelope>{};
    }
  }

  std::vector<std::string> texts_on(ChatVault& vault, const std::string& channel_id) {
    auto listed = list_space_messages(vault, space_id_, channel_id, 50);
    EXPECT_TRUE(listed) << listed.error();
    std::vector<std::string> texts;
    for (const auto& message : listed.value_or(std::vector<StoredSpaceMessage>{})) {
      texts.push_back(message.is_deleted ? "<deleted>" : message.text);
    }
    std::sort(texts.begin(), texts.end());
    return texts;
  }

  std::vector<std::string> texts_on(ChatVault& vault) {
    auto listed = list_space_messages(vault, space_id_, channel_id_, 50);
    EXPECT_TRUE(listed) << listed.error();
    std::vector<std::string> texts;
    for (const auto& message : listed.value_or(std::vector<StoredSpaceMessage>{})) {
      texts.push_back(message.text);
    }
    std::sort(texts.begin(), texts.end());
    return texts;
  }

  // `from` wraps `event` for `to`, which processes it.
  StoreResult<IncomingEnvelopeOutcome> send(ChatVault& from, ChatVault& to, const SpaceWireEvent& event,
                                            std::string_view transport = "relay") {
    auto wrapped = wrap_space_event_for_peer(from, id(to), event);
    EXPECT_TRUE(wrapped) << wrapped.error();
    return process_incoming_envelope(to, wrapped->envelope, transport);
  }

  SignedSpaceCommit commit_from(ChatVault& author, std::uint64_t base_epoch, SpaceControlAction action) {
    auto commit = SignedSpaceCommit::build_and_sign(identity(author), uuid::v4(), space_id_, base_epoch, kStartMs,
                                                    std::move(action));
    EXPECT_TRUE(commit);
    return std::move(*commit);
  }

  static SecretText fresh_secret() { return SecretText(base64::encode(std::vector<std::uint8_t>(32, 7))); }

  // A post of `author` sealed and signed as if the workspace were at `epoch`.
  crypto::group::GroupCiphertext signed_post_at(ChatVault& author, std::uint64_t epoch) {
    auto state = load_space_epoch(author, space_id_, summary(author).current_epoch).value();
    state.epoch = epoch;
    return crypto::group::encrypt_message_full(state, identity(author), channel_id_, std::nullopt, uuid::v4(),
                                               "claims a later epoch", std::nullopt, std::nullopt, kStartMs)
        .value();
  }

  // A post signed by `author`, who need not hold the workspace, claiming `epoch` of it.
  crypto::group::GroupCiphertext forged_post(ChatVault& author, const std::string& space_id, std::uint64_t epoch) {
    return crypto::group::testkit::forged_post(identity(author), space_id, channel_id_, epoch);
  }

  std::string space_id_;
  std::string channel_id_;
};

std::string summary_of(const IncomingEnvelopeOutcome& outcome) {
  const auto* change = std::get_if<incoming::SpaceChanged>(&outcome);
  return change == nullptr ? "<other outcome>" : change->summary;
}

// Two admins rotate in quick succession, and each posts in its new epoch;
// Cem gets everything in the worst order: both posts and the second commit
// before the first commit.
TEST_F(EarlyEventsTest, EventsThatOvertakeTheirCommitWaitAndApplyInEpochOrder) {
  auto first = rotate_space_epoch(ann_, space_id_, "first");
  ASSERT_TRUE(first) << first.error();
  deliver(addressed_to(first->envelopes, id(bob_)));
  auto at_four = post(ann_, "ann at four");
  deliver(addressed_to(at_four, id(bob_)));
  auto second = rotate_space_epoch(bob_, space_id_, "second");
  ASSERT_TRUE(second) << second.error();
  deliver(addressed_to(second->envelopes, id(ann_)));
  auto at_five = post(bob_, "bob at five");
  deliver(addressed_to(at_five, id(ann_)));

  const std::string before = workspace_rows(cem_);
  std::vector<std::string> held_summaries;
  for (const auto& outcome : deliver(addressed_to(at_five, id(cem_)))) {
    held_summaries.push_back(summary_of(outcome));
  }
  for (const auto& outcome : deliver(addressed_to(second->envelopes, id(cem_)))) {
    held_summaries.push_back(summary_of(outcome));
  }
  auto early_post = addressed_to(at_four, id(cem_));
  ASSERT_EQ(early_post.size(), 1u);
  auto over_lan = process_incoming_envelope(cem_, early_post[0].envelope, "lan");
  ASSERT_TRUE(over_lan) << over_lan.error();
  held_summaries.push_back(summary_of(*over_lan));
  EXPECT_EQ(held_summaries, (std::vector<std::string>{
                                "This device missed a key change: the workspace is at Epoch #5",
                                "This device missed a key change: the workspace is at Epoch #5",
                                "This device missed a key change: the workspace is at Epoch #4",
                            }));
  // Kept aside: the workspace itself has not moved and shows the status.
  EXPECT_EQ(count_held_space_events(cem_, space_id_).value(), 3u);
  EXPECT_EQ(summary(cem_).current_epoch, 3u);
  EXPECT_EQ(summary(cem_).ahead_epoch_seen, 5u);
  EXPECT_TRUE(texts_on(cem_).empty());

  // The first commit lands: the second follows it, and both posts appear with it, in epoch order.
  auto landed = deliver(addressed_to(first->envelopes, id(cem_)));
  ASSERT_EQ(landed.size(), 1u);
  const auto& change = std::get<incoming::SpaceChanged>(landed[0]);
  EXPECT_EQ(change.summary, "Rotated to Epoch #4 (first)");
  ASSERT_EQ(released_.size(), 2u);
  EXPECT_EQ(released_[0].text, "ann at four");
  EXPECT_EQ(released_[0].transport, "lan");
  EXPECT_EQ(released_[1].text, "bob at five");
  EXPECT_EQ(released_[1].epoch, 5u);
  EXPECT_EQ(count_held_space_events(cem_, space_id_).value(), 0u);
  for (ChatVault* vault : all()) {
    EXPECT_EQ(summary(*vault).current_epoch, 5u);
    EXPECT_EQ(summary(*vault).confirmation_tag_short, summary(ann_).confirmation_tag_short);
    EXPECT_EQ(summary(*vault).ahead_epoch_seen, std::nullopt);
  }
  EXPECT_EQ(texts_on(cem_), (std::vector<std::string>{"ann at four", "bob at five"}));
  EXPECT_NE(workspace_rows(cem_), before);

  // Cem is in step for good: the next post reads at once.
  auto later = deliver(addressed_to(post(ann_, "in step"), id(cem_)));
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(std::get<incoming::SpaceMessageStored>(later[0]).message.text, "in step");
}

// The status comes only from a signed event of a current member, a short way
// ahead; a commit that does not confirm a claim clears it.
TEST_F(EarlyEventsTest, TheMissedKeyChangeStatusComesOnlyFromWhatWasVerified) {
  struct Case {
    const char* name;
    ChatVault* from;
    SpaceWireEvent event;
    std::string refusal;
  };
  auto unsigned_claim = signed_post_at(cem_, 3);
  unsigned_claim.epoch = 4;  // the signature covers epoch 3
  const std::vector<Case> refused = {
      {"a member's post whose signature does not cover the epoch it claims", &cem_, SpaceWireEvent{unsigned_claim},
       "crypto error: invalid cryptographic signature"},
      {"a member's signed post far ahead", &cem_, SpaceWireEvent{signed_post_at(cem_, 9'007'199'254'740'993)},
       "invalid workspace operation: Message for epoch 9007199254740993 is too far ahead of the current epoch 3"},
      {"an admin's signed commit far ahead", &bob_,
       SpaceWireEvent{commit_from(bob_, 9'007'199'254'740'992,
                                  SpaceControlAction{SpaceControlAction::RotateEpoch{9'007'199'254'740'993,
                                                                                     fresh_secret(), "far"}})},
       "invalid workspace operation: Commit for epoch 9007199254740993 is too far ahead of the current epoch 3"},
      {"an admin's channel change made far ahead", &bob_,
       SpaceWireEvent{commit_from(bob_, 20, SpaceControlAction{SpaceControlAction::DeleteChannel{channel_id_}})},
       "invalid workspace operation: Commit for epoch 20 is too far ahead of the current epoch 3"},
  };
  for (const auto& c : refused) {
    ChatVault& to = c.from == &cem_ ? bob_ : cem_;
    const std::string before = workspace_rows(to);
    auto outcome = send(*c.from, to, c.event);
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error().to_string(), c.refusal) << c.name;
    EXPECT_EQ(summary(to).ahead_epoch_seen, std::nullopt) << c.name;
    EXPECT_EQ(count_held_space_events(to, space_id_).value(), 0u) << c.name;
    (void)before;
  }

  // A member's correctly signed claim of the next epoch is kept, but one
  // member's word alone shows nothing...
  auto claim = send(cem_, bob_, SpaceWireEvent{signed_post_at(cem_, 4)});
  ASSERT_TRUE(claim) << claim.error();
  EXPECT_EQ(summary(bob_).ahead_epoch_seen, std::nullopt);
  clock_.advance_ms(8LL * 24 * 60 * 60 * 1000);
  EXPECT_FALSE(summary(bob_).cannot_catch_up);
  claim = send(cem_, bob_, SpaceWireEvent{signed_post_at(cem_, 4)});
  ASSERT_TRUE(claim) << claim.error();
  EXPECT_EQ(summary(bob_).ahead_epoch_seen, std::nullopt);
  // ...a second member's post at that epoch vouches for it...
  claim = send(ann_, bob_, SpaceWireEvent{signed_post_at(ann_, 4)});
  ASSERT_TRUE(claim) << claim.error();
  EXPECT_EQ(summary(bob_).ahead_epoch_seen, 4u);
  // ...until the owner's commit to that epoch lands: the post does not open
  // under the real key, so it is dropped and the status with it.
  auto rotate = rotate_space_epoch(ann_, space_id_, "real");
  ASSERT_TRUE(rotate) << rotate.error();
  auto landed = deliver(addressed_to(rotate->envelopes, id(bob_)));
  ASSERT_EQ(landed.size(), 1u);
  EXPECT_TRUE(released_.empty());
  EXPECT_EQ(summary(bob_).current_epoch, 4u);
  EXPECT_EQ(summary(bob_).ahead_epoch_seen, std::nullopt);
  EXPECT_EQ(count_held_space_events(bob_, space_id_).value(), 0u);
}

// Cem's leave reaches Bob but not Ann, who then removes Cem: on Bob's
// device that removes nobody, and it is still the change that brings both to
// the same epoch.
TEST_F(EarlyEventsTest, RemovingAMemberWhoAlreadyLeftIsTheSameChange) {
  // Only who may remove at all may remove a peer without a row.
  auto nobody = send(cem_, bob_,
                     SpaceWireEvent{commit_from(cem_, 3, SpaceControlAction{SpaceControlAction::RemoveMember{
                                                             "quor_nobody", 4, fresh_secret()}})});
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().to_string(), "permission denied: Actor cannot remove this member");

  auto left = leave_or_delete_space(cem_, space_id_);
  ASSERT_TRUE(left) << left.error();
  deliver(addressed_to(*left, id(bob_)));
  EXPECT_EQ(summary(bob_).members.size(), 2u);
  EXPECT_EQ(summary(ann_).members.size(), 3u);

  auto removed = remove_member_from_space(ann_, space_id_, id(cem_));
  ASSERT_TRUE(removed) << removed.error();
  auto applied = deliver(addressed_to(removed->envelopes, id(bob_)));
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(summary_of(applied[0]), "Member removed & key rotated to Epoch #4");
  EXPECT_EQ(summary(bob_).current_epoch, 4u);
  EXPECT_EQ(summary(bob_).confirmation_tag_short, summary(ann_).confirmation_tag_short);

  auto read = deliver(addressed_to(post(ann_, "the two of us"), id(bob_)));
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(std::get<incoming::SpaceMessageStored>(read[0]).message.text, "the two of us");
}

// Eight members posting 300 times while one commit is late would have
// crowded out each other under one bound per workspace: two here post 300
// each, and every post waits and appears once the commit lands. Applying
// the commit applies none of them: they are released in bounded steps, each
// its own short hold of the vault.
TEST_F(EarlyEventsTest, ABusyWorkspaceLosesNothingWhileACommitIsLate) {
  auto rotated = rotate_space_epoch(ann_, space_id_, "late for Bob");
  deliver(to(rotated, cem_));
  constexpr int kPosts = 300;
  for (int i = 0; i < kPosts; ++i) {
    for (ChatVault* author : {&ann_, &cem_}) {
      for (const auto& outcome : deliver(addressed_to(post(*author, "busy"), id(bob_)))) {
        ASSERT_EQ(summary_of(outcome), "This device missed a key change: the workspace is at Epoch #4");
      }
    }
  }
  EXPECT_EQ(count_held_space_events(bob_, space_id_).value(), 2u * kPosts);
  EXPECT_EQ(summary(bob_).ahead_epoch_seen, 4u);  // two members vouch for it

  auto commit = to(rotated, bob_);
  ASSERT_EQ(commit.size(), 1u);
  auto landed = process_incoming_envelope(bob_, commit[0].envelope, "relay");
  ASSERT_TRUE(landed) << landed.error();
  EXPECT_TRUE(std::get<incoming::SpaceChanged>(*landed).held_events_due);
  EXPECT_EQ(summary(bob_).current_epoch, 4u);
  EXPECT_EQ(count_held_space_events(bob_, space_id_).value(), 2u * kPosts);

  std::size_t shown = 0;
  std::size_t steps = 0;
  for (bool more = true; more; ++steps) {
    auto step = release_due_space_events(bob_, space_id_, 32);
    ASSERT_TRUE(step) << step.error();
    EXPECT_LE(step->messages.size(), 32u);
    shown += step->messages.size();
    more = step->more_due;
  }
  EXPECT_EQ(shown, 2u * kPosts);
  EXPECT_EQ(steps, (2u * kPosts + 31) / 32);
  EXPECT_EQ(count_held_space_events(bob_, space_id_).value(), 0u);
  EXPECT_EQ(summary(bob_).ahead_epoch_seen, std::nullopt);
}

// A member's claims wait only as the member's own: a commit the member's
// role does not allow is refused before anything is kept, and what the
// member kept goes once the owner's removal means it can never apply.
TEST_F(EarlyEventsTest, AMembersHeldEventsAreJudgedByRoleAndGoWhenTheyCanNeverApply) {
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(send(cem_, bob_, SpaceWireEvent{signed_post_at(cem_, 4 + static_cast<std::uint64_t>(i))}));
  }
  EXPECT_EQ(count_held_space_events(bob_, space_id_).value(), 5u);
  const std::vector<std::pair<SpaceControlAction, std::string>> refused = {
      {SpaceControlAction{SpaceControlAction::RotateEpoch{6, fresh_secret(), "mine"}},
       "permission denied: Actor cannot rotate epoch"},
      {SpaceControlAction{SpaceControlAction::RemoveMember{id(ann_), 6, fresh_secret()}},
       "permission denied: Actor cannot remove this member"},
      {SpaceControlAction{SpaceControlAction::UpdateSettings{"Mine", "", {}, std::nullopt, false}},
       "permission denied: Actor cannot update settings"},
  };
  for (const auto& [action, text] : refused) {
    auto early = send(cem_, bob_, SpaceWireEvent{commit_from(cem_, 5, action)});
    ASSERT_FALSE(early) << text;
    EXPECT_EQ(early.error().to_string(), text);
  }
  EXPECT_EQ(count_held_space_events(bob_, space_id_).value(), 5u);
  EXPECT_EQ(summary(bob_).ahead_epoch_seen, std::nullopt);  // one member's word

  // The removal opens epoch 4: Cem's claim of it can never apply and goes;
  // the later ones wait as a non-member's, for an invitation that may
  // come, and no longer vouch for anything.
  auto removed = remove_member_from_space(ann_, space_id_, id(cem_));
  auto applied = deliver(to(removed, bob_));
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(summary_of(applied[0]), "Member removed & key rotated to Epoch #4");
  EXPECT_EQ(count_held_space_events(bob_, space_id_).value(), 4u);
  EXPECT_EQ(summary(bob_).ahead_epoch_seen, std::nullopt);
}

// A key change vouched for (an admin's commit) whose predecessor never
// comes: the device first says it missed it, then, once that has lasted
// beyond any reordering, that it cannot catch up; what members kept never
// ages out meanwhile.
TEST_F(EarlyEventsTest, ADeviceThatCannotCatchUpSaysSo) {
  auto first = rotate_space_epoch(ann_, space_id_, "lost on the way to Cem");
  deliver(to(first, bob_));
  auto second = rotate_space_epoch(bob_, space_id_, "second");
  deliver(to(second, cem_));
  EXPECT_EQ(summary(cem_).ahead_epoch_seen, 5u);
  EXPECT_FALSE(summary(cem_).cannot_catch_up);

  clock_.advance_ms(kCatchUpWaitMs + 1);
  EXPECT_TRUE(summary(cem_).cannot_catch_up);
  clock_.advance_ms(7LL * 24 * 60 * 60 * 1000);
  ASSERT_TRUE(send(ann_, cem_, SpaceWireEvent{signed_post_at(ann_, 6)}));
  EXPECT_EQ(count_held_space_events(cem_, space_id_).value(), 2u);
  EXPECT_TRUE(summary(cem_).cannot_catch_up);

  // The lost commit comes after all: with the one kept behind it, the
  // device is in step again.
  deliver(to(first, cem_));
  EXPECT_EQ(summary(cem_).current_epoch, 5u);
  EXPECT_EQ(summary(cem_).confirmation_tag_short, summary(bob_).confirmation_tag_short);
  EXPECT_FALSE(summary(cem_).cannot_catch_up);
}

// Posts that overtake the commit making them valid wait for it and are
// judged when it lands: a re-invited member's first post, a new
// moderator's first top-level post in a moderators-only channel, and the
// first post in a new channel. The cases run one after another.
TEST_F(EarlyEventsTest, PostsThatOvertakeTheCommitMakingThemValidWaitForIt) {
  struct Case {
    const char* name;
    std::function<std::vector<OutgoingSpaceEnvelope>()> commit;  // applied by Cem; returns Bob's copy
    const char* kept_summary;
  };
  std::string channel = channel_id_;
  const std::vector<Case> cases = {
      {"re-invited member",
       [&] {
         auto removed = remove_member_from_space(ann_, space_id_, id(cem_));
         deliver(to(removed, bob_));
         deliver(to(removed, cem_));
         auto invited = invite_member_to_space(ann_, space_id_, id(cem_), SpaceRole::Member);
         deliver(to(invited, cem_));
         return to(invited, bob_);
       },
       "This device missed a key change: the workspace is at Epoch #5"},
      {"promoted moderator",
       [&] {
         auto created = create_space_channel(ann_, space_id_, "mods", "", ChannelWritePolicy::ModeratorsAndAbove);
         EXPECT_TRUE(created) << created.error();
         deliver(created->envelopes);
         channel = created->channel.channel_id;
         auto promoted = set_space_member_role(ann_, space_id_, id(cem_), SpaceRole::Moderator);
         deliver(to(promoted, cem_));
         return to(promoted, bob_);
       },
       "This device missed a key change: the workspace is at Epoch #6"},
      {"new channel",
       [&] {
         auto created = create_space_channel(ann_, space_id_, "fresh", "", ChannelWritePolicy::AllMembers);
         EXPECT_TRUE(created) << created.error();
         channel = created->channel.channel_id;
         deliver(to(created, cem_));
         return to(created, bob_);
       },
       "Message kept until its channel arrives"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto late_commit = c.commit();
    auto first_post = post_in(cem_, channel, c.name);
    auto kept = deliver(addressed_to(first_post.envelopes, id(bob_)));
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(summary_of(kept[0]), c.kept_summary);
    EXPECT_TRUE(texts_on(bob_, channel).empty());

    auto landed = deliver(late_commit);
    ASSERT_EQ(landed.size(), 1u);
    ASSERT_EQ(released_.size(), 1u);
    EXPECT_EQ(released_[0].text, c.name);
    EXPECT_EQ(texts_on(bob_, channel), std::vector<std::string>{c.name});
    EXPECT_EQ(count_held_space_events(bob_, space_id_).value(), 0u);
  }
}

// Edits and deletions that overtake their post wait with it and apply
// after it; a deletion that finds nothing never says it deleted anything.
TEST_F(EarlyEventsTest, ChangesThatOvertakeTheirPostWaitWithIt) {
  auto rotated = rotate_space_epoch(ann_, space_id_, "late for Bob");
  deliver(to(rotated, cem_));
  auto edited = post_in(cem_, channel_id_, "first draft");
  auto regretted = post_in(cem_, channel_id_, "regretted");
  auto moderated = post_in(cem_, channel_id_, "moderated");
  for (const auto* posted : {&edited, &regretted, &moderated}) {
    deliver(addressed_to(posted->envelopes, id(bob_)));
  }
  deliver(addressed_to(moderated.envelopes, id(ann_)));
  const std::vector<std::vector<OutgoingSpaceEnvelope>> changes = {
      to(edit_space_message(cem_, space_id_, channel_id_, edited.message.id, "final"), bob_),
      to(delete_space_message(cem_, space_id_, channel_id_, regretted.message.id), bob_),
      to(delete_space_message(ann_, space_id_, channel_id_, moderated.message.id), bob_),  // the owner moderates
  };
  for (const auto& change : changes) {
    auto kept = deliver(change);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(summary_of(kept[0]), "Change kept until its message arrives");
  }
  EXPECT_EQ(count_held_space_events(bob_, space_id_).value(), 6u);

  auto landed = deliver(to(rotated, bob_));
  ASSERT_EQ(landed.size(), 1u);
  EXPECT_EQ(texts_on(bob_, channel_id_), (std::vector<std::string>{"<deleted>", "<deleted>", "final"}));
  EXPECT_EQ(count_held_space_events(bob_, space_id_).value(), 0u);

  // With nothing waiting, a deletion of a post not stored here is refused.
  auto nothing = crypto::group::SignedSpaceMessageDelete::build_and_sign(identity(ann_), space_id_, channel_id_,
                                                                         "never-posted", kStartMs);
  ASSERT_TRUE(nothing);
  auto refused = send(ann_, bob_, SpaceWireEvent{*nothing});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "invalid workspace operation: Message to delete is not stored here");
}

// Contacts who are no members of the workspace may sign posts claiming
// any epoch of it: kept, in case an invitation is on its way, but never
// taken for the workspace having moved on, however many of them there are
// and however long they wait. Only members vouch.
TEST_F(EarlyEventsTest, NonMembersNeverVouchForAnEpoch) {
  ChatVault& dan = add_contact_vault("Dan");
  ChatVault& eve = add_contact_vault("Eve");
  for (ChatVault* stranger : {&dan, &eve}) {
    auto kept = send(*stranger, bob_, SpaceWireEvent{forged_post(*stranger, space_id_, 4)});
    ASSERT_TRUE(kept) << kept.error();
  }
  EXPECT_EQ(count_held_space_events(bob_, space_id_).value(), 2u);
  EXPECT_EQ(summary(bob_).ahead_epoch_seen, std::nullopt);
  clock_.advance_ms(kCatchUpWaitMs + 1);
  EXPECT_FALSE(summary(bob_).cannot_catch_up);

  // One member's word beside them is still one member's word; a second member's settles it.
  ASSERT_TRUE(send(cem_, bob_, SpaceWireEvent{signed_post_at(cem_, 4)}));
  EXPECT_EQ(summary(bob_).ahead_epoch_seen, std::nullopt);
  ASSERT_TRUE(send(ann_, bob_, SpaceWireEvent{signed_post_at(ann_, 4)}));
  EXPECT_EQ(summary(bob_).ahead_epoch_seen, 4u);
}

// Posts of members that wait past a week for a late commit were taken from
// their road: they stay until the commit comes, whatever arrives meanwhile.
TEST_F(EarlyEventsTest, WhatMembersSentNeverAgesOut) {
  auto rotated = rotate_space_epoch(ann_, space_id_, "a week late for Bob");
  deliver(to(rotated, cem_));
  for (int i = 0; i < 40; ++i) {
    deliver(addressed_to(post(cem_, fmt::format("post {:02}", i)), id(bob_)));
  }
  clock_.advance_ms(8LL * 24 * 60 * 60 * 1000);
  deliver(addressed_to(post(ann_, "a week later"), id(bob_)));
  EXPECT_EQ(count_held_space_events(bob_, space_id_).value(), 41u);

  deliver(to(rotated, bob_));
  EXPECT_EQ(released_.size(), 41u);
  EXPECT_EQ(texts_on(bob_).size(), 41u);
  EXPECT_EQ(count_held_space_events(bob_, space_id_).value(), 0u);
}

// Cem is removed and invited back, and posts; the post reaches Bob before
// either commit. The removal cannot make it void: it shows the epoch of the
// invitation, which follows the removal.
TEST_F(EarlyEventsTest, ARemovalKeepsWhatTheMemberSentAfterBeingInvitedBack) {
  auto removed = remove_member_from_space(ann_, space_id_, id(cem_));
  deliver(to(removed, cem_));
  auto invited = invite_member_to_space(ann_, space_id_, id(cem_), SpaceRole::Member);
  deliver(to(invited, cem_));
  auto back = post_in(cem_, channel_id_, "back again");
  ASSERT_EQ(back.message.epoch, 5u);

  deliver(addressed_to(back.envelopes, id(bob_)));
  deliver(to(removed, bob_));
  EXPECT_EQ(count_held_space_events(bob_, space_id_).value(), 1u);
  deliver(to(invited, bob_));
  EXPECT_EQ(texts_on(bob_), std::vector<std::string>{"back again"});
  EXPECT_EQ(count_held_space_events(bob_, space_id_).value(), 0u);
}

// Vaults with little room to keep early events, to meet every bound.
class TightRoomTest : public EarlyEventsTest {
 protected:
  TightRoomTest()
      : EarlyEventsTest(HeldEventLimits{.member_events = 2,
                                        .member_bytes = 1024 * 1024,
                                        .space_bytes = 4 * 1024 * 1024,
                                        .stranger_events = 2,
                                        .stranger_bytes = 1024 * 1024,
                                        .strangers_events = 3,
                                        .strangers_bytes = 1024 * 1024,
                                        .stranger_wait_ms = 60'000}) {}
};

// An event that finds no room is never left to come again ahead of what
// follows it: a member's is taken, refused and counted for the person, and
// the commit behind it still lands and brings the posts that did fit.
TEST_F(TightRoomTest, AMembersEventWithoutRoomIsRefusedForGoodAndTold) {
  auto rotated = rotate_space_epoch(ann_, space_id_, "late for Bob");
  deliver(to(rotated, cem_));
  std::vector<std::string> summaries;
  std::vector<OutgoingSpaceEnvelope> third;
  for (const char* text : {"first", "second", "third"}) {
    third = addressed_to(post(cem_, text), id(bob_));
    for (const auto& outcome : deliver(third)) {
      summaries.push_back(summary_of(outcome));
    }
  }
  EXPECT_EQ(summaries, (std::vector<std::string>{
                           "This device missed a key change: the workspace is at Epoch #4",
                           "This device missed a key change: the workspace is at Epoch #4",
                           fmt::format("An event from {} came before its key change and found no room to wait",
                                       id(cem_)),
                       }));
  // Taken: delivered again, it is a repeat, not another try.
  auto again = process_incoming_envelope(bob_, third[0].envelope, "relay");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is<StoreError::DuplicateEnvelope>()) << again.error();
  EXPECT_EQ(summary(bob_).held_events_refused, 1u);

  deliver(to(rotated, bob_));
  EXPECT_EQ(texts_on(bob_), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(summary(bob_).held_events_refused, 1u);
  clock_.advance_ms(kRefusedNoticeMs + 1);
  EXPECT_EQ(summary(bob_).held_events_refused, 0u);
}

// Non-members share a small room across every workspace, refused beyond it
// without a change, and wait a bounded time; what members keep never
// depends on it.
TEST_F(TightRoomTest, NonMembersShareASmallRoomThatNeverTakesAMembers) {
  ChatVault& dan = add_contact_vault("Dan");
  ChatVault& eve = add_contact_vault("Eve");
  auto other = create_space(ann_, NewSpace{.name = "Other", .first_channel_name = "general"});
  ASSERT_TRUE(other) << other.error();
  deliver(to(invite_member_to_space(ann_, other->space_id, id(bob_), SpaceRole::Member), bob_));
  auto claim_in = [&](ChatVault& from, const std::string& space_id) {
    return send(from, bob_, SpaceWireEvent{forged_post(from, space_id, 4)});
  };
  const std::string refusal = "invalid workspace operation: No room to keep another early event of a non-member";
  ASSERT_TRUE(claim_in(dan, space_id_));
  ASSERT_TRUE(claim_in(dan, other->space_id));
  const std::string before = workspace_rows(bob_);
  auto third = claim_in(dan, space_id_);  // Dan's room is across every workspace
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().to_string(), refusal);
  ASSERT_TRUE(claim_in(eve, space_id_));
  auto fourth = claim_in(eve, space_id_);  // the room all of them share
  ASSERT_FALSE(fourth);
  EXPECT_EQ(fourth.error().to_string(), refusal);
  EXPECT_EQ(count_held_space_events(bob_, space_id_).value(), 2u);
  EXPECT_EQ(summary(bob_).held_events_refused, 0u);  // nobody a member sent is missing

  // Members are untouched by it: a post and an admin's commit, both early.
  ASSERT_TRUE(send(cem_, bob_, SpaceWireEvent{signed_post_at(cem_, 4)}));
  ASSERT_TRUE(send(ann_, bob_,
                   SpaceWireEvent{commit_from(ann_, 4, SpaceControlAction{SpaceControlAction::RotateEpoch{
                                                           5, fresh_secret(), "early"}})}));
  EXPECT_EQ(count_held_space_events(bob_, space_id_).value(), 4u);

  // What a non-member parked waits a bounded time, then makes room.
  clock_.advance_ms(60'001);
  ASSERT_TRUE(claim_in(eve, space_id_));
  EXPECT_EQ(count_held_space_events(bob_, space_id_).value(), 3u);
  EXPECT_EQ(count_held_space_events(bob_, other->space_id).value(), 0u);
}

}  // namespace
}  // namespace quorvane::store::space
