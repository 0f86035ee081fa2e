// Creating and administering a workspace among three real vaults that
// exchange the sealed events through their own incoming path.
#include <gtest/gtest.h>

#include "store/contact_flags.hpp"
#include "store/space/space_channels_admin.hpp"
#include "store/space/space_epochs.hpp"
#include "store/space/space_lifecycle.hpp"
#include "store/space/space_membership.hpp"
#include "store/space/space_message_changes.hpp"
#include "store/space/space_messages.hpp"
#include "store/space/space_reading.hpp"
#include "store/space/test_space_vaults.hpp"

namespace quorvane::store::space {
namespace {

using testing::addressed_to;

// Strips the differing result types down to one optional error, so that calls returning channels,
// messages or envelopes can share one table. An empty optional means the call succeeded.
template <class T>
std::optional<StoreError> error_of(const StoreResult<T>& result) {
  if (result) {
    return std::nullopt;
  }
  return result.error();
}

// The tests act on one vault, hand the resulting envelopes to the others, and then compare what
// each vault holds. The helpers below read the workspace named by `space_id_`, so `create` has to
// run before them.
class SpaceGovernanceTest : public testing::ThreeVaultsTest {
 protected:
  SpaceSummary summary(ChatVault& vault) {
    // The result has two layers: the outer one fails on a read error, the inner one is empty when
    // the vault does not hold the workspace. Either case records a test failure and yields a
    // default summary, so the test carries on from there.
    auto space = get_space(vault, space_id_);
    EXPECT_TRUE(space && *space) << (space ? "absent" : space.error().to_string());
    return space && *space ? **space : SpaceSummary{};
  }

  // All three (or the given) vaults hold the same epoch, tag and members.
  void expect_in_sync(std::vector<ChatVault*> vaults, std::uint64_t epoch) {
    // The first vault is the reference. Members and channels are compared by count only; the
    // confirmation tag is what shows that the vaults share the same epoch state and not merely the
    // same epoch number.
    const SpaceSummary first = summary(*vaults[0]);
    EXPECT_EQ(first.current_epoch, epoch);
    for (ChatVault* vault : vaults) {
      const SpaceSummary other = summary(*vault);
      EXPECT_EQ(other.current_epoch, epoch);
      EXPECT_EQ(other.confirmation_tag_short, first.confirmation_tag_short);
      EXPECT_EQ(other.members.size(), first.members.size());
      EXPECT_EQ(other.channels.size(), first.channels.size());
    }
  }

  static std::string changed(const IncomingEnvelopeOutcome& outcome) {
    // Another kind of outcome becomes a fixed text instead of an exception, so the comparison in
    // the test fails and prints it.
    const auto* change = std::get_if<incoming::SpaceChanged>(&outcome);
    return change == nullptr ? "<other outcome>" : change->summary;
  }

  // Creates the workspace in Ann's vault alone and remembers its id. A later call points
  // `space_id_` at the newer workspace, which the invitation test uses to start each case afresh.
  void create() {
    auto space = create_space(ann_, NewSpace{.name = " Team ",
                                             .description = "   ",
                                             .first_channel_name = "  General Chat ",
                                             .transport_policy = SpaceTransportPolicy::LanOnly,
                                             .allow_lan_hybrid = false});
    ASSERT_TRUE(space) << space.error();
    space_id_ = space->space_id;
  }

  // Ann owner, Bob admin, Cem member, all at epoch 3.
  void three_members() {
    // Creation is epoch 1, Bob's invitation makes it 2 and Cem's makes it 3. Bob's welcome has to
    // be delivered before the second invitation, because Bob issues that one from his own vault
    // and needs the workspace there first.
    create();
    auto bob = invite_member_to_space(ann_, space_id_, id(bob_), SpaceRole::Admin);
    ASSERT_TRUE(bob) << bob.error();
    deliver(bob->envelopes);
    auto cem = invite_member_to_space(bob_, space_id_, id(cem_), SpaceRole::Member);
    ASSERT_TRUE(cem) << cem.error();
    deliver(cem->envelopes);
  }

  std::string space_id_;
};

TEST_F(SpaceGovernanceTest, CreateStoresTheFirstEpoch) {
  // The padded name is trimmed, the blank description becomes empty, and a first channel name with
  // no usable character is replaced by the default "genel" instead of being refused.
  auto space = create_space(ann_, NewSpace{.name = " Team ",
                                           .description = "   ",
                                           .first_channel_name = "!!!",
                                           .transport_policy = SpaceTransportPolicy::LanOnly,
                                           .allow_lan_hybrid = false});
  ASSERT_TRUE(space) << space.error();
  EXPECT_EQ(space->space_id.size(), 20u);
  EXPECT_EQ(space->name, "Team");
  EXPECT_EQ(space->description, "");
  // The flag was given as false, but the LAN-only policy stores it as true.
  EXPECT_TRUE(space->allow_lan_hybrid);
  EXPECT_EQ(space->current_epoch, 1u);
  EXPECT_EQ(space->my_role, SpaceRole::Owner);
  ASSERT_EQ(space->channels.size(), 1u);
  EXPECT_EQ(space->channels[0].name, "genel");
  EXPECT_EQ(space->channels[0].write_policy, ChannelWritePolicy::AllMembers);
  ASSERT_EQ(space->members.size(), 1u);
  EXPECT_EQ(space->members[0].display_name, "Ann");
  EXPECT_EQ(space->members[0].joined_epoch, 1u);
  auto state = load_space_epoch(ann_, space->space_id, 1);
  ASSERT_TRUE(state) << state.error();
  // The short tag in the summary has to match the one computed from the stored state of epoch 1,
  // which ties what is displayed to the saved keys.
  EXPECT_EQ(space->confirmation_tag_short, short_confirmation_tag(*state));

  // The policy can overrule the caller's LAN flag: the first row turns a given true into false,
  // and Hybrid turns a given false into true. A custom server keeps the flag as given, which takes
  // two rows to show.
  const struct {
    SpaceTransportPolicy policy;
    bool given;
    bool stored;
  } lan_cases[] = {{SpaceTransportPolicy::ZinthoralServer, true, false},
                   {SpaceTransportPolicy::Hybrid, false, true},
                   {SpaceTransportPolicy::CustomServer, false, false},
                   {SpaceTransportPolicy::CustomServer, true, true}};
  for (const auto& c : lan_cases) {
    auto made = create_space(ann_, NewSpace{.name = "x", .transport_policy = c.policy, .allow_lan_hybrid = c.given});
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->allow_lan_hybrid, c.stored);
  }
  auto blank = create_space(ann_, NewSpace{.name = "  "});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().to_string(), "invalid workspace operation: Workspace name cannot be empty");
  // One workspace from the start of the test and four from the table make five; the refused blank
  // name added none.
  EXPECT_EQ(list_spaces(ann_).value().size(), 5u);
}

TEST_F(SpaceGovernanceTest, InviteRoleRotateAndRemoveKeepEveryoneOnOneEpoch) {
  // Each membership or key change in this test raises the epoch by one: Bob's invitation gives 2,
  // Cem's 3, the promotion 4, the rotation 5 and the removal 6. Every step is delivered before the
  // next one, since the next author builds on the epoch in their own vault.
  create();
  auto bob = invite_member_to_space(ann_, space_id_, id(bob_), SpaceRole::Admin);
  ASSERT_TRUE(bob) << bob.error();
  ASSERT_EQ(bob->envelopes.size(), 1u);  // the welcome alone
  auto joined = deliver(bob->envelopes);
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(changed(joined[0]), "Joined encrypted workspace 'Team' (Epoch #2)");

  // Now there is an existing member besides the inviter, so Ann gets an envelope of her own next
  // to Cem's welcome. With Bob's invitation there was nobody else to tell.
  auto cem = invite_member_to_space(bob_, space_id_, id(cem_), SpaceRole::Member);
  ASSERT_TRUE(cem) << cem.error();
  ASSERT_EQ(cem->envelopes.size(), 2u);
  EXPECT_EQ(cem->envelopes[0].peer_id, id(cem_));  // the welcome first
  EXPECT_EQ(cem->envelopes[1].peer_id, id(ann_));
  auto outcomes = deliver(cem->envelopes);
  ASSERT_EQ(outcomes.size(), 2u);
  // Outcomes follow the order of the envelopes, so the second one is Ann's view of Cem joining.
  EXPECT_EQ(changed(outcomes[1]), "Cem joined (Epoch #3)");
  expect_in_sync(all(), 3);
  EXPECT_EQ(summary(cem_).my_role, SpaceRole::Member);
  // Members are listed in join order, Ann, Bob, Cem, and index 2 is therefore Cem, who entered
  // with epoch 3.
  EXPECT_EQ(summary(ann_).members[2].joined_epoch, 3u);

  auto promote = set_space_member_role(ann_, space_id_, id(cem_), SpaceRole::Moderator);
  ASSERT_TRUE(promote) << promote.error();
  outcomes = deliver(promote->envelopes);
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(changed(outcomes[1]), "Updated role to moderator (Epoch #4)");
  expect_in_sync(all(), 4);
  EXPECT_EQ(summary(cem_).my_role, SpaceRole::Moderator);

  // A reason of spaces alone is accepted and trimmed, which leaves the empty parentheses in the
  // summary checked below.
  auto rotate = rotate_space_epoch(bob_, space_id_, "   ");
  ASSERT_TRUE(rotate) << rotate.error();
  outcomes = deliver(rotate->envelopes);
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(changed(outcomes[0]), "Rotated to Epoch #5 ()");
  expect_in_sync(all(), 5);

  auto remove = remove_member_from_space(ann_, space_id_, id(cem_));
  ASSERT_TRUE(remove) << remove.error();
  ASSERT_EQ(remove->envelopes.size(), 2u);
  EXPECT_EQ(remove->envelopes[0].peer_id, id(bob_));
  EXPECT_EQ(remove->envelopes[1].peer_id, id(cem_));  // the notice last
  outcomes = deliver(remove->envelopes);
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(changed(outcomes[0]), "Member removed & key rotated to Epoch #6");
  EXPECT_EQ(changed(outcomes[1]), "Removed from workspace");
  // Cem is left out of the comparison because the removal notice deleted the workspace from that
  // vault.
  expect_in_sync({&ann_, &bob_}, 6);
  // The read itself succeeds and finds nothing: absence is an empty optional here, not an error.
  // The next line shows that Cem did not receive the key state of the epoch made by the removal.
  EXPECT_FALSE(get_space(cem_, space_id_).value());
  EXPECT_FALSE(load_space_epoch(cem_, space_id_, 6));
  // Earlier epochs stay for late messages.
  EXPECT_TRUE(load_space_epoch(ann_, space_id_, 2));
}

TEST_F(SpaceGovernanceTest, BlockedMemberKeepsTheWorkspace) {
  three_members();
  // An admin blocks Cem as a contact, then rotates the key and posts.
  ASSERT_TRUE(set_contact_blocked(bob_, id(cem_), true));
  auto rotate = rotate_space_epoch(bob_, space_id_, "after block");
  ASSERT_TRUE(rotate) << rotate.error();
  // Both other members are addressed, Ann and the blocked Cem. Without Cem's envelope that vault
  // would stay at epoch 3 and could not read the post that follows.
  ASSERT_EQ(rotate->envelopes.size(), 2u);
  deliver(rotate->envelopes);
  expect_in_sync(all(), 4);
  const std::string channel_id = summary(bob_).channels[0].channel_id;
  auto posted = encrypt_outgoing_space_message_with_attachment(bob_, space_id_, channel_id, std::nullopt, "still here",
                                                               std::nullopt, "local");
  ASSERT_TRUE(posted) << posted.error();
  auto outcomes = deliver(posted->envelopes);
  ASSERT_EQ(outcomes.size(), 2u);
  // The second outcome is Cem's, so the blocked member has stored a post encrypted under the epoch
  // created after the block.
  EXPECT_EQ(std::get<incoming::SpaceMessageStored>(outcomes[1]).message.text, "still here");

  // What Cem sends is still dropped by the device that blocked Cem.
  auto reply = encrypt_outgoing_space_message_with_attachment(cem_, space_id_, channel_id, std::nullopt, "hello?",
                                                              std::nullopt, "local");
  ASSERT_TRUE(reply) << reply.error();
  // The envelopes are processed one by one because the two receivers must answer differently: Bob,
  // who blocked Cem, refuses the post, and Ann accepts the same post.
  for (const auto& outgoing : reply->envelopes) {
    auto outcome = process_incoming_envelope(vault_of(outgoing.peer_id), outgoing.envelope, "relay");
    if (outgoing.peer_id == id(bob_)) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().to_string(), "permission denied: Sender is blocked");
    } else {
      EXPECT_TRUE(outcome) << outcome.error();
    }
  }
}

// Blocking the owner hides their posts and direct messages, never the
// workspace's own changes: the blocker follows every commit and deletion.
TEST_F(SpaceGovernanceTest, BlockingTheOwnerKeepsTheirCommits) {
  three_members();
  ASSERT_TRUE(set_contact_blocked(cem_, id(ann_), true));
  const std::string channel_id = summary(ann_).channels[0].channel_id;
  // Returns the whole posting result and not just the envelopes, because the deletion further down
  // needs the id of Bob's message.
  auto posted_by = [&](ChatVault& from, std::string_view text) {
    auto posted = encrypt_outgoing_space_message_with_attachment(from, space_id_, channel_id, std::nullopt, text,
                                                                 std::nullopt, "local");
    EXPECT_TRUE(posted) << posted.error();
    return std::move(*posted);
  };
  // Many refused posts first: the session keeps pace past them.
  for (int i = 0; i < 3; ++i) {
    // In each of the three rounds Bob stores the post and Cem refuses it. The refusals matter for
    // the next step: the commit reaches Cem over the same pairwise session, and it could not be
    // opened if refused messages left that session behind.
    for (const auto& outgoing : posted_by(ann_, "hidden").envelopes) {
      auto outcome = process_incoming_envelope(vault_of(outgoing.peer_id), outgoing.envelope, "relay");
      if (outgoing.peer_id == id(cem_)) {
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().to_string(), "permission denied: Sender is blocked");
      } else {
        EXPECT_TRUE(outcome) << outcome.error();
      }
    }
  }
  auto rotate = rotate_space_epoch(ann_, space_id_, "after block");
  ASSERT_TRUE(rotate) << rotate.error();
  deliver(rotate->envelopes);
  auto channel = create_space_channel(ann_, space_id_, "later", "", ChannelWritePolicy::AllMembers);
  ASSERT_TRUE(channel) << channel.error();
  deliver(channel->envelopes);
  // Starting from epoch 3, the rotation alone leads to 4, as creating a channel leaves the epoch
  // unchanged. The channel still has to reach everyone, because the comparison includes the number
  // of channels.
  expect_in_sync(all(), 4);

  // Bob's post under the new epoch reads on Cem's device, and the owner's
  // deletion of it applies there.
  auto bobs = posted_by(bob_, "after the rotation");
  auto outcomes = deliver(bobs.envelopes);
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(std::get<incoming::SpaceMessageStored>(outcomes[1]).message.text, "after the rotation");
  // Ann deletes a message that Bob wrote, so on Cem's device the change comes from a blocked
  // sender and concerns someone else's post.
  auto deleted = delete_space_message(ann_, space_id_, channel_id, bobs.message.id);
  ASSERT_TRUE(deleted) << deleted.error();
  deliver(*deleted);
  auto listed = list_space_messages(cem_, space_id_, channel_id, 10);
  ASSERT_TRUE(listed) << listed.error();
  // The one entry is Bob's post, still listed but marked as deleted. Ann's three refused posts
  // left no entry in the channel.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE((*listed)[0].is_deleted);
}

// The workspace's own rows out of `workspace_rows`, without the pairwise
// sessions and envelope records every delivery moves.
std::string workspace_part_of(const std::string& rows) {
  std::size_t end = 0;
  // Moves `end` from one line break to the next and cuts the text before the fifth, which keeps
  // five lines without the final break. For "a\nb\nc\nd\ne\nf" the breaks are at 1, 3, 5, 7 and 9,
  // and the first nine characters remain. With fewer than five breaks the search ends at `npos`
  // and the whole text is returned.
  for (int line = 0; line < 5 && end != std::string::npos; ++line) {
    end = rows.find('\n', end == 0 ? 0 : end + 1);
  }
  return rows.substr(0, end);
}

TEST_F(SpaceGovernanceTest, MemberThatMissedAKeyChangeIsToldUntilBackInStep) {
  three_members();
  const std::string channel_id = summary(ann_).channels[0].channel_id;
  // A failed post is recorded and yields an empty list, so the size check on the delivered
  // outcomes then stops the test.
  auto post = [&](ChatVault& from, std::string_view text) {
    auto posted = encrypt_outgoing_space_message_with_attachment(from, space_id_, channel_id, std::nullopt, text,
                                                                 std::nullopt, "local");
    EXPECT_TRUE(posted) << posted.error();
    return posted ? posted->envelopes : std::vector<OutgoingSpaceEnvelope>{};
  };
  // Reads the column directly, beside the summary, to see what is really stored. A stored 0
  // corresponds to an empty value in the summary. No filter is needed, since Cem's vault holds a
  // single workspace.
  auto stored_ahead = [&] {
    return store::testing::query_text(store::testing::raw_connection(cem_), "SELECT ahead_epoch_seen FROM spaces");
  };
  const SpaceSummary in_step = summary(cem_);
  EXPECT_EQ(in_step.ahead_epoch_seen, std::nullopt);

  // A message of the next epoch overtakes its commit: told, then in step
  // once the commit lands. One member's post alone raises no lasting status.
  auto rotate = rotate_space_epoch(ann_, space_id_, "one");
  ASSERT_TRUE(rotate) << rotate.error();
  // Ann is already at epoch 4 while her commit is still held back, so Cem, at epoch 3, gets a post
  // it has no key for.
  auto early = deliver(addressed_to(post(ann_, "overtakes"), id(cem_)));
  ASSERT_EQ(early.size(), 1u);
  EXPECT_EQ(changed(early[0]), "This device missed a key change: the workspace is at Epoch #4");
  EXPECT_EQ(summary(cem_).ahead_epoch_seen, std::nullopt);
  EXPECT_EQ(stored_ahead(), "0");
  // The commit from epoch 3 to 4 still applies after the post that overtook it, because the early
  // post changed nothing in Cem's workspace state.
  deliver(rotate->envelopes);
  expect_in_sync(all(), 4);
  EXPECT_EQ(summary(cem_).ahead_epoch_seen, std::nullopt);
  EXPECT_EQ(stored_ahead(), "0");

  // The next rotation never reaches Cem; the one after it and the messages of both epochs do.
  auto missed = rotate_space_epoch(bob_, space_id_, "lost by the relay");
  ASSERT_TRUE(missed) << missed.error();
  // Only Ann receives Bob's commit to epoch 5, which leaves Cem at 4. Ann needs it, because she
  // makes the next rotation on top of it.
  deliver(addressed_to(missed->envelopes, id(ann_)));
  // Taken before the first message from a missed epoch arrives, so that the later comparison
  // covers both the post and the commit that Cem cannot use.
  const std::string before = workspace_rows(cem_);
  auto workspace_part = [](ChatVault& vault) { return workspace_part_of(workspace_rows(vault)); };
  auto told = deliver(addressed_to(post(bob_, "at five"), id(cem_)));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(changed(told[0]), "This device missed a key change: the workspace is at Epoch #5");
  auto next = rotate_space_epoch(ann_, space_id_, "two");
  ASSERT_TRUE(next) << next.error();
  deliver(addressed_to(next->envelopes, id(bob_)));
  // This commit leads from epoch 5 to 6 and cannot be applied by a vault at 4. Unlike a single
  // post, it leaves a lasting mark: the status checked below is 6, the newest epoch seen, and not
  // the missed 5.
  auto refused = deliver(addressed_to(next->envelopes, id(cem_)));
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(changed(refused[0]), "This device missed a key change: the workspace is at Epoch #6");
  // Only the status moved: the workspace, its members, keys and messages are as they were.
  EXPECT_EQ(workspace_part(cem_), workspace_part_of(before));
  // The two numbers differ on purpose: the vault keeps working with epoch 4, the last one it has
  // keys for, and merely records that the workspace has reached 6.
  const SpaceSummary behind = summary(cem_);
  EXPECT_EQ(behind.current_epoch, 4u);
  EXPECT_EQ(behind.ahead_epoch_seen, 6u);
  EXPECT_EQ(stored_ahead(), "6");
  // Fixes the serialised form too: the epoch is written as a plain number, and the status fields
  // stand in this order directly before the role.
  EXPECT_NE(json::to_compact(behind).find(R"("ahead_epoch_seen":6,"cannot_catch_up":false,"held_events_refused":0,"my_role")"), std::string::npos);

  // Removed and invited again, Cem holds the current epoch and the status is gone.
  auto remove = remove_member_from_space(ann_, space_id_, id(cem_));
  ASSERT_TRUE(remove) << remove.error();
  deliver(remove->envelopes);
  // The removal makes epoch 7 and this invitation 8. The welcome brings Cem the current state
  // directly, so the commits for 5 and 6 are not needed any more.
  auto again = invite_member_to_space(ann_, space_id_, id(cem_), SpaceRole::Member);
  ASSERT_TRUE(again) << again.error();
  deliver(again->envelopes);
  expect_in_sync(all(), 8);
  EXPECT_EQ(summary(cem_).ahead_epoch_seen, std::nullopt);
  // Equal numbers and tags alone would not prove that the keys work; reading a post from Bob under
  // epoch 8 does.
  auto read = deliver(addressed_to(post(bob_, "welcome back"), id(cem_)));
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(std::get<incoming::SpaceMessageStored>(read[0]).message.text, "welcome back");
}

TEST_F(SpaceGovernanceTest, ChannelsAreAdministeredByModerators) {
  three_members();
  auto promote = set_space_member_role(ann_, space_id_, id(cem_), SpaceRole::Moderator);
  ASSERT_TRUE(promote) << promote.error();
  deliver(promote->envelopes);

  // Creation normalises the name: the leading # goes, letters become lower case and the space
  // turns into a hyphen, giving "news-room". The blank topic is stored as empty.
  auto created = create_space_channel(cem_, space_id_, "#News Room", "  ", ChannelWritePolicy::ModeratorsAndAbove);
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->channel.name, "news-room");
  EXPECT_EQ(created->channel.topic, "");
  EXPECT_EQ(created->channel.unread_count, 0u);
  auto outcomes = deliver(created->envelopes);
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(changed(outcomes[0]), "Channel #news-room created");
  const std::string channel_id = created->channel.channel_id;
  EXPECT_EQ(get_channel_write_policy(ann_, space_id_, channel_id).value(), ChannelWritePolicy::ModeratorsAndAbove);

  // The outer spaces and the exclamation mark are dropped, so " Team Chat! " becomes "team-chat".
  // Name and write policy change in one call, and both are checked in Bob's vault below.
  auto renamed = update_space_channel(cem_, space_id_, channel_id, " Team Chat! ", "topic",
                                      ChannelWritePolicy::AllMembers);
  ASSERT_TRUE(renamed) << renamed.error();
  deliver(renamed->envelopes);
  EXPECT_EQ(summary(bob_).channels[1].name, "team-chat");
  EXPECT_EQ(get_channel_write_policy(bob_, space_id_, channel_id).value(), ChannelWritePolicy::AllMembers);

  // On a rename each space gives its own hyphen, so two spaces become "--"; underscores are kept.
  // A name with nothing usable turns into an empty string, with no default put in its place.
  const struct {
    std::string name;
    std::string stored;
  } renames[] = {{"a  b", "a--b"}, {"Dev_Ops", "dev_ops"}, {"!!!", ""}};
  for (const auto& r : renames) {
    EXPECT_EQ(normalize_channel_rename(r.name), r.stored) << r.name;
  }
  // The empty result of normalising "!!!" is refused here, whereas the first channel of a new
  // workspace falls back to a default name.
  EXPECT_EQ(update_space_channel(cem_, space_id_, channel_id, "!!!", "", ChannelWritePolicy::AllMembers)
                .error()
                .to_string(),
            "invalid workspace operation: Channel name cannot be empty");
  EXPECT_TRUE(update_space_channel(cem_, space_id_, "ch_nothere0000", "x", "", ChannelWritePolicy::AllMembers)
                  .error()
                  .is<StoreError::ChannelNotFound>());

  auto timer = set_channel_disappearing_timer(cem_, space_id_, channel_id, 30);
  ASSERT_TRUE(timer) << timer.error();
  outcomes = deliver(*timer);
  EXPECT_EQ(changed(outcomes[0]), "Channel disappearing timer updated (30s)");
  // Index 1 is the new channel, after the one made with the workspace; the 30 seconds set by Cem
  // have reached Ann's vault.
  EXPECT_EQ(summary(ann_).channels[1].disappearing_ttl_secs, 30u);

  auto deleted = delete_space_channel(cem_, space_id_, channel_id);
  ASSERT_TRUE(deleted) << deleted.error();
  deliver(deleted->envelopes);
  // The promotion took the workspace to epoch 4, and creating, renaming, timing and deleting a
  // channel have not moved it since.
  expect_in_sync(all(), 4);
  EXPECT_EQ(summary(bob_).channels.size(), 1u);
  const std::string last = summary(ann_).channels[0].channel_id;
  // With one channel left, the rule about the last channel is checked before the id is looked up.
  // That is why an unknown id gets this answer here, but `ChannelNotFound` in the rename above,
  // when there were two channels.
  EXPECT_EQ(delete_space_channel(ann_, space_id_, "ch_nothere0000").error().to_string(),
            "invalid workspace operation: Workspace must keep at least one channel");
  EXPECT_TRUE(delete_space_channel(ann_, space_id_, last).error().is<StoreError::InvalidSpaceOperation>());
}

TEST_F(SpaceGovernanceTest, RoleRulesRefuseAndChangeNothing) {
  three_members();  // Ann owner, Bob admin, Cem member
  const std::string before = workspace_rows(cem_);
  // The calls run while this table is being built, not in the loop, so `before` has to be read
  // above it. Several rows pass ids such as "c" or "quor_x" that name nothing real and still
  // expect the role refusal, which fixes the order: the role is checked before the target is
  // looked up.
  const struct {
    const char* what;
    // Empty when the call went through, which the loop reports as a failure together with the
    // row's description.
    std::optional<StoreError> result;
    const char* text;
  } refusals[] = {
      {"member creates a channel",
       error_of(create_space_channel(cem_, space_id_, "x", "", ChannelWritePolicy::AllMembers)),
       "permission denied: Only Owner, Admin, or Moderator can create channels"},
      {"member pins", error_of(pin_space_message(cem_, space_id_, "c", "m", true)),
       "permission denied: Only Owner, Admin, or Moderator can pin messages"},
      {"member sets a timer", error_of(set_channel_disappearing_timer(cem_, space_id_, "c", 5)),
       "permission denied: Only Owner, Admin, or Moderator can configure channel disappearing timer"},
      {"member renames", error_of(update_space_channel(cem_, space_id_, "c", "n", "", ChannelWritePolicy::AllMembers)
                             ),
       "permission denied: Only Owner, Admin, or Moderator can edit channel settings"},
      {"member deletes a channel", error_of(delete_space_channel(cem_, space_id_, "c")),
       "permission denied: Only Owner, Admin, or Moderator can delete channels"},
      {"member rotates", error_of(rotate_space_epoch(cem_, space_id_, "")),
       "permission denied: Only Owner or Admin can rotate MLS epoch keys"},
      {"member changes settings",
       error_of(update_space_settings(cem_, space_id_, SpaceSettings{.name = "n"})),
       "permission denied: Only Owner or Admin can update workspace settings"},
      {"member invites", error_of(invite_member_to_space(cem_, space_id_, id(ann_), SpaceRole::Guest)),
       "permission denied: Role 'member' cannot invite a member as 'guest'"},
      {"admin invites an admin",
       error_of(invite_member_to_space(bob_, space_id_, "quor_x", SpaceRole::Admin)),
       "permission denied: Role 'admin' cannot invite a member as 'admin'"},
      {"owner invites a member again",
       error_of(invite_member_to_space(ann_, space_id_, id(cem_), SpaceRole::Guest)),
       "invalid workspace operation: Peer is already a member of this workspace"},
      {"owner invites a stranger",
       error_of(invite_member_to_space(ann_, space_id_, "quor_nobody", SpaceRole::Guest)),
       "contact quor_nobody not found"},
      {"admin demotes the owner",
       error_of(set_space_member_role(bob_, space_id_, id(ann_), SpaceRole::Member)),
       "permission denied: Role 'admin' cannot change 'owner' to 'member'"},
      {"owner makes an owner",
       error_of(set_space_member_role(ann_, space_id_, id(cem_), SpaceRole::Owner)),
       "permission denied: Role 'owner' cannot change 'member' to 'owner'"},
      {"owner removes itself", error_of(remove_member_from_space(ann_, space_id_, id(ann_))),
       "permission denied: Role 'owner' cannot remove 'owner'"},
      {"member removes", error_of(remove_member_from_space(cem_, space_id_, id(bob_))),
       "permission denied: Role 'member' cannot remove 'admin'"},
  };
  for (const auto& r : refusals) {
    ASSERT_TRUE(r.result) << r.what;
    EXPECT_EQ(r.result->to_string(), r.text) << r.what;
  }
  // Compares Cem's vault, where the member's refused calls ran, and shows that none of them left a
  // partial change behind.
  EXPECT_EQ(workspace_rows(cem_), before);
  // The rules are also asked directly, without a vault. An admin may turn a moderator into a
  // guest, but may not touch another admin. In the same way a moderator may invite a guest, but
  // not someone of the moderator's own rank.
  EXPECT_FALSE(may_change_role(SpaceRole::Admin, SpaceRole::Admin, SpaceRole::Member));
  EXPECT_TRUE(may_change_role(SpaceRole::Admin, SpaceRole::Moderator, SpaceRole::Guest));
  EXPECT_FALSE(may_remove(SpaceRole::Admin, SpaceRole::Admin));
  EXPECT_TRUE(may_invite(SpaceRole::Moderator, SpaceRole::Guest));
  EXPECT_FALSE(may_invite(SpaceRole::Moderator, SpaceRole::Moderator));
}

// The welcome carries the whole workspace; a long channel topic stands in
// for the hundreds of members that make it outgrow one envelope.
TEST_F(SpaceGovernanceTest, InvitationWhoseWelcomeCannotTravelChangesNothing) {
  // The first two rows lie on either side of the size limit: a topic of 120,000 characters still
  // fits into the welcome, one of 160,000 does not. The last row has an empty topic, so size plays
  // no part and the missing bundle alone decides.
  const struct {
    std::size_t topic_chars;
    bool bundle_known;  // without it, and without a session, nothing can be sealed for the invitee
    const char* refusal;  // none: the invitation goes ahead
  } cases[] = {
      {120'000, true, nullptr},
      {160'000, true,
       "invalid workspace operation: This workspace is too large for an invitation to reach the new member; "
       "nothing was changed"},
      {0, false,
       "invalid workspace operation: This contact cannot be invited yet: there is no secure session with them and "
       "no pre-key bundle to start one; nothing was changed"},
  };
  for (const auto& c : cases) {
    create();
    auto channel =
        create_space_channel(ann_, space_id_, "big", std::string(c.topic_chars, 't'), ChannelWritePolicy::AllMembers);
    ASSERT_TRUE(channel) << channel.error();
    // Ann has never written to Cem: no session to fall back on.
    ChatVault& invitee = c.bundle_known ? bob_ : cem_;
    // Bob would not do for this case: the welcome sent to him in the first round opened a session,
    // and that would serve even with his bundle erased.
    if (!c.bundle_known) {
      store::testing::exec_raw(store::testing::raw_connection(ann_),
                               "UPDATE contacts SET bundle_json = NULL WHERE peer_id = '" + id(cem_) + "'");
    }
    // Read after the channel was created and the bundle erased, so a difference found later can
    // only come from the invitation itself.
    const std::string before = workspace_rows(ann_);
    auto invited = invite_member_to_space(ann_, space_id_, id(invitee), SpaceRole::Member);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(invited) << invited.error();
      ASSERT_FALSE(invited->envelopes.empty());
      // The welcome comes first in the list, and it is the envelope that carries the long topic.
      // Its encoded payload is what the limit applies to.
      EXPECT_LE(invited->envelopes.front().envelope.payload_b64.size(), crypto::kMaxEnvelopePayloadB64Bytes);
      deliver(invited->envelopes);
      EXPECT_EQ(summary(invitee).current_epoch, summary(ann_).current_epoch);
      continue;
    }
    ASSERT_FALSE(invited) << c.topic_chars;
    EXPECT_EQ(invited.error().to_string(), c.refusal);
    // A refusal must come before the new epoch is kept. Otherwise Ann would hold a member and a
    // key change that the invitee never heard of; the member count of 1 says the same in plain
    // terms.
    EXPECT_EQ(workspace_rows(ann_), before);
    EXPECT_EQ(summary(ann_).members.size(), 1U);
  }
}

TEST_F(SpaceGovernanceTest, SettingsAndLeavingReachTheOthers) {
  three_members();
  // Bob may do this as an admin. The values are padded with spaces to show that they are trimmed
  // before they are stored and sent, as Cem's copy confirms below.
  auto updated = update_space_settings(bob_, space_id_,
                                       SpaceSettings{.name = " Renamed ",
                                                     .description = " d ",
                                                     .transport_policy = SpaceTransportPolicy::CustomServer,
                                                     .relay_url = " https://r.test ",
                                                     .relay_token = SetRelayToken{" tok "},
                                                     .allow_lan_hybrid = true});
  ASSERT_TRUE(updated) << updated.error();
  // The vault that set the token reports having one; Cem's summary further down is the
  // counterpart.
  EXPECT_TRUE(updated->space.has_custom_relay_token);
  auto outcomes = deliver(updated->envelopes);
  EXPECT_EQ(changed(outcomes[0]), "Workspace settings updated (Renamed)");
  const SpaceSummary seen = summary(cem_);
  EXPECT_EQ(seen.name, "Renamed");
  EXPECT_EQ(seen.relay_url, "https://r.test");
  EXPECT_FALSE(seen.has_custom_relay_token);  // the token never travels

  // The owner leaves while two members remain. Ann's own vault drops the workspace, and each of
  // the others gets an envelope about it.
  auto left = leave_or_delete_space(ann_, space_id_);
  ASSERT_TRUE(left) << left.error();
  outcomes = deliver(*left);
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(changed(outcomes[0]), "Ann left the workspace");
  EXPECT_FALSE(get_space(ann_, space_id_).value());
  EXPECT_EQ(summary(bob_).members.size(), 2u);
  // A departure shortens the member list without a new epoch: Bob still stands at 3, the epoch of
  // Cem's invitation. The settings change before it did not raise the number either.
  EXPECT_EQ(summary(bob_).current_epoch, 3u);
}

}  // namespace
}  // namespace quorvane::store::space
