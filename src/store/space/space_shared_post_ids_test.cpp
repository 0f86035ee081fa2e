// A member copies the id of someone else's post and gets the copy to one
// device first. Everything that names the post (replies, reactions, pins,
// edits, deletions) must still reach the author's post on every device.
#include <gtest/gtest.h>

#include <ostream>

#include "crypto/group/group_message.hpp"
#include "store/space/space_channels_admin.hpp"
#include "store/space/space_epochs.hpp"
#include "store/space/space_message_changes.hpp"
#include "store/space/space_messages.hpp"
#include "store/space/test_space_vaults.hpp"

namespace quorvane::store::space {
namespace {

using crypto::group::SpaceWireEvent;

// The values index the name table in `PrintTo`, and `acts_on` reports in this same order, so a new
// act has to be added in both places.
enum class Act { Reply, React, Pin, Edit, Delete };

// GoogleTest finds this by argument-dependent lookup and prints "pin" instead of a bare value when
// two lists of acts differ.
void PrintTo(Act act, std::ostream* out) {
  constexpr const char* names[] = {"reply", "reaction", "pin", "edit", "deletion"};
  *out << names[static_cast<int>(act)];
}

// Ann owns the workspace, Bob is an admin, Cem and Dan are members; Dan
// copies the ids of Ann's posts.
class SharedPostIdsTest : public testing::ThreeVaultsTest {
 protected:
  // The order matters: Dan needs an identity before he can give out a bundle, bundles must be
  // exchanged before envelopes can be wrapped between him and the others, and he must be a member
  // before he can post in the workspace.
  void SetUp() override {
    ThreeVaultsTest::SetUp();
    auto created = dan_.initialize_identity("Dan", std::nullopt, std::nullopt);
    ASSERT_TRUE(created) << created.error();
    dan_id_ = created->peer_id;
    auto dans = dan_.build_public_bundle(/*include_opk=*/false);
    ASSERT_TRUE(dans) << dans.error();
    // Contacts are stored in both directions, as Dan both receives envelopes from these devices
    // and wraps his copies for them.
    for (ChatVault* other : all()) {
      ASSERT_TRUE(upsert_contact_from_bundle(*other, *dans, std::nullopt));
      auto bundle = other->build_public_bundle(/*include_opk=*/false);
      ASSERT_TRUE(bundle) << bundle.error();
      ASSERT_TRUE(upsert_contact_from_bundle(dan_, *bundle, std::nullopt));
    }
    space_id_ = three_member_space();
    general_ = get_space(ann_, space_id_).value()->channels[0].channel_id;
    auto invited = invite_member_to_space(ann_, space_id_, dan_id_, SpaceRole::Member);
    ASSERT_TRUE(invited) << invited.error();
    deliver_all(invited->envelopes);
    // Created after Dan was invited, so that the new channel is announced to him too; he later
    // posts copies in it.
    auto random = create_space_channel(ann_, space_id_, "random", "", ChannelWritePolicy::AllMembers);
    ASSERT_TRUE(random) << random.error();
    deliver_all(random->envelopes);
    random_ = random->channel.channel_id;
  }

  // The inherited lookup serves the three original vaults; Dan's is added here.
  ChatVault& device(const std::string& peer_id) { return peer_id == dan_id_ ? dan_ : vault_of(peer_id); }

  // Envelopes are processed in the given order. A failure is recorded with its recipient and the
  // loop goes on, so one bad delivery does not hide the others.
  void deliver_all(const std::vector<OutgoingSpaceEnvelope>& envelopes) {
    for (const auto& outgoing : envelopes) {
      auto outcome = process_incoming_envelope(device(outgoing.peer_id), outgoing.envelope, "relay");
      EXPECT_TRUE(outcome) << outgoing.peer_id << ": " << outcome.error();
    }
  }

  // Dan's own post in `channel_id` under `message_id`, sent a second after
  // Ann's, delivered to `to`.
  void squat(const std::string& message_id, const std::string& channel_id, ChatVault& to) {
    // Builds the message from the epoch state directly, because the id has to be chosen here; the
    // send call the other tests use gives the post an id of its own.
    auto epoch = get_space_epoch_num(dan_, space_id_);
    ASSERT_TRUE(epoch) << epoch.error();
    auto state = load_space_epoch(dan_, space_id_, *epoch);
    ASSERT_TRUE(state) << state.error();
    auto sealed = crypto::group::encrypt_message_full(*state, identity(dan_), channel_id, std::nullopt, message_id,
                                                      "Dan's copy", std::nullopt, std::nullopt, clock_.now_ms() + 1000);
    ASSERT_TRUE(sealed);
    // Saved so that the next copy continues from the state this encryption left. One case sends
    // three copies in a row.
    ASSERT_TRUE(save_space_epoch(dan_, *state));
    // Wrapped for one peer alone, which lets a test decide which device sees the copy and when.
    auto wrapped = wrap_space_event_for_peer(dan_, id(to), SpaceWireEvent{*sealed});
    ASSERT_TRUE(wrapped) << wrapped.error();
    auto stored = process_incoming_envelope(to, wrapped->envelope, "relay");
    ASSERT_TRUE(stored) << stored.error();
  }

  // The row under which `vault` keeps the post `author` sent as `message_id`.
  StoredSpaceMessage row_of(ChatVault& vault, const std::string& channel_id, const std::string& message_id,
                            const std::string& author) {
    auto listed = list_space_messages(vault, space_id_, channel_id, 100);
    EXPECT_TRUE(listed) << listed.error();
    for (auto& message : *listed) {
      // Two posts with the same id cannot share a row id, so one of them is kept as "id@author".
      // Which one depends on arrival, so both forms are tried and the author must match as well.
      if (message.sender_peer_id == author &&
          (message.id == message_id || message.id == message_id + "@" + author)) {
        return message;
      }
    }
    // A missing post is recorded as a failure, and the empty row lets the caller finish.
    ADD_FAILURE() << "no post " << message_id << " of " << author;
    return {};
  }

  // Which of the acts shows on a listed row.
  std::vector<Act> acts_on(ChatVault& vault, const StoredSpaceMessage& row) {
    // Replies are separate messages and have to be looked up by the row's id; the other four acts
    // show on the row itself, so `row` must have been read after the act.
    std::vector<Act> shown;
    auto replies = list_thread_replies(vault, space_id_, row.channel_id, row.id, 10);
    EXPECT_TRUE(replies) << replies.error();
    if (!replies->empty()) {
      shown.push_back(Act::Reply);
    }
    if (!row.reactions.empty()) {
      shown.push_back(Act::React);
    }
    if (row.is_pinned) {
      shown.push_back(Act::Pin);
    }
    if (row.edited_at_ms) {
      shown.push_back(Act::Edit);
    }
    if (row.is_deleted) {
      shown.push_back(Act::Delete);
    }
    return shown;
  }

  // Performs one act as `by` and returns what has to be delivered to the others. `row_id` is the
  // id in that vault's own table, which may carry the "@author" suffix. The target is always in
  // the general channel. On failure the test is marked as failed and nothing is returned to
  // deliver.
  std::vector<OutgoingSpaceEnvelope> act(Act what, ChatVault& by, const std::string& row_id) {
    StoreResult<std::vector<OutgoingSpaceEnvelope>> sent = std::vector<OutgoingSpaceEnvelope>{};
    switch (what) {
      case Act::Reply: {
        auto posted = encrypt_outgoing_space_message_with_attachment(by, space_id_, general_, row_id, "a reply",
                                                                     std::nullopt, "local");
        // Replies and reactions return more than envelopes, so the result is narrowed to the type
        // the other acts return, keeping the error.
        sent = posted ? StoreResult<std::vector<OutgoingSpaceEnvelope>>(std::move(posted->envelopes))
                      : std::unexpected(std::move(posted.error()));
        break;
      }
      case Act::React: {
        auto toggled = toggle_space_reaction(by, space_id_, general_, row_id, "👍");
        sent = toggled ? StoreResult<std::vector<OutgoingSpaceEnvelope>>(std::move(toggled->envelopes))
                       : std::unexpected(std::move(toggled.error()));
        break;
      }
      case Act::Pin:
        sent = pin_space_message(by, space_id_, general_, row_id, true);
        break;
      case Act::Edit:
        sent = edit_space_message(by, space_id_, general_, row_id, "Ann's words, edited");
        break;
      case Act::Delete:
        sent = delete_space_message(by, space_id_, general_, row_id);
        break;
    }
    EXPECT_TRUE(sent) << sent.error();
    return sent ? std::move(*sent) : std::vector<OutgoingSpaceEnvelope>{};
  }

  // Base class members are constructed before this one, so `dir_` and `options_` are ready for use
  // here.
  ChatVault dan_ = store::testing::open_vault(dir_ / "dan.db", options_);
  std::string dan_id_;
  std::string space_id_;
  std::string general_;
  std::string random_;
};

// Each case makes a fresh post with its copies, lets one member act on Ann's post, delivers the
// result, and then checks both posts on the three original devices.
TEST_F(SharedPostIdsTest, WhatNamesAPostReachesItsAuthorsPostOnEveryDevice) {
  struct Case {
    const char* name;
    Act act;
    char by;  // 'a'nn, 'b'ob or 'c'em
    bool copy_elsewhere;  // Dan's copy sits in another channel
    bool before_post = false;  // Bob gets the act before Ann's post
  };
  const Case cases[] = {
      {"Cem replies", Act::Reply, 'c', false},
      {"Cem replies, copy in another channel", Act::Reply, 'c', true},
      {"Bob replies from the device Dan reached first", Act::Reply, 'b', false},
      {"Ann replies to her own post", Act::Reply, 'a', false},
      {"Cem replies before Bob has the post", Act::Reply, 'c', false, true},
      {"Cem reacts", Act::React, 'c', false},
      {"Cem reacts before Bob has the post", Act::React, 'c', false, true},
      {"Ann reacts before Bob has her post", Act::React, 'a', false, true},
      {"Cem reacts, copy in another channel", Act::React, 'c', true},
      {"Bob reacts", Act::React, 'b', false},
      {"Ann reacts", Act::React, 'a', false},
      {"Bob pins", Act::Pin, 'b', false},
      {"Ann pins", Act::Pin, 'a', false},
      {"Ann edits", Act::Edit, 'a', false},
      {"Ann deletes", Act::Delete, 'a', false},
      {"Bob deletes as a moderator", Act::Delete, 'b', false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Ann's post reaches Cem, then Dan's copy reaches Bob, Cem and Ann, and
    // only then Ann's post reaches Bob and Dan.
    auto posted = encrypt_outgoing_space_message_with_attachment(ann_, space_id_, general_, std::nullopt,
                                                                 "Ann's words", std::nullopt, "local");
    ASSERT_TRUE(posted) << posted.error();
    const std::string post_id = posted->message.id;
    // Cem meets Ann's post first, so her post keeps the plain id there. On Bob's device Dan's copy
    // comes first and takes it, so the same id names different posts on the two devices.
    deliver_all(testing::addressed_to(posted->envelopes, id(cem_)));
    const std::string& copy_channel = c.copy_elsewhere ? random_ : general_;
    for (ChatVault* to : {&bob_, &cem_, &ann_}) {
      squat(post_id, copy_channel, *to);
    }
    // Kept as a step of its own because it runs either before or after the act. In the late cases
    // Bob receives an act on a post he does not have, while the id already names Dan's copy there.
    const auto post_reaches_bob_and_dan = [&] {
      deliver_all(testing::addressed_to(posted->envelopes, id(bob_)));
      deliver_all(testing::addressed_to(posted->envelopes, dan_id_));
    };
    if (!c.before_post) {
      post_reaches_bob_and_dan();
    }
    ChatVault& by = c.by == 'a' ? ann_ : c.by == 'b' ? bob_ : cem_;
    // The row is looked up on the acting device: Bob passes "id@Ann's peer id" while Ann and Cem
    // pass the plain id. The late cases therefore act as Ann or Cem, since Bob has no row for the
    // post yet.
    deliver_all(act(c.act, by, row_of(by, general_, post_id, id(ann_)).id));
    if (c.before_post) {
      post_reaches_bob_and_dan();
    }
    // Confirms that the ids really collided on Bob's device. If Ann's post held the plain id
    // there, the checks below would pass without testing anything.
    ASSERT_EQ(row_of(bob_, copy_channel, post_id, dan_id_).id, post_id);
    ASSERT_EQ(row_of(bob_, general_, post_id, id(ann_)).id, post_id + "@" + id(ann_));

    for (ChatVault* device : all()) {
      SCOPED_TRACE(id(*device));
      // Whole lists are compared, so Ann's post must show this act and no other, and Dan's copy
      // must show none. A reply landing on the copy would fail both checks.
      EXPECT_EQ(acts_on(*device, row_of(*device, general_, post_id, id(ann_))), std::vector<Act>{c.act});
      EXPECT_EQ(acts_on(*device, row_of(*device, copy_channel, post_id, dan_id_)), std::vector<Act>{});
    }
    // Dan's copies are dated 1000 ms ahead of the clock; a step of 10,000 ms puts the next case's
    // posts after them.
    clock_.advance_ms(10'000);
  }
}

// Here only Bob receives the copy. Acting on it would send out an id that Ann's and Cem's devices
// could only take for her post, so the act must be refused.
TEST_F(SharedPostIdsTest, ACopyThatOtherDevicesCannotTellApartIsNotActedOn) {
  auto posted = encrypt_outgoing_space_message_with_attachment(ann_, space_id_, general_, std::nullopt, "Ann's words",
                                                               std::nullopt, "local");
  ASSERT_TRUE(posted) << posted.error();
  const std::string post_id = posted->message.id;
  squat(post_id, general_, bob_);
  deliver_all(testing::addressed_to(posted->envelopes, id(bob_)));

  // Bob's row `post_id` is Dan's copy; the id reaches Ann's post elsewhere.
  const std::string before = workspace_rows(bob_);
  const std::string refused =
      "invalid workspace operation: This message shares its id with another member's message, so other devices "
      "cannot tell which one is meant; nothing was changed";
  // There is no edit in this list, so the `default` branch below stands for the deletion.
  for (Act what : {Act::Reply, Act::React, Act::Pin, Act::Delete}) {
    StoreResult<std::vector<OutgoingSpaceEnvelope>> sent = std::vector<OutgoingSpaceEnvelope>{};
    switch (what) {
      case Act::Reply: {
        auto reply = encrypt_outgoing_space_message_with_attachment(bob_, space_id_, general_, post_id, "hi",
                                                                    std::nullopt, "local");
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().to_string(), refused);
        // Inside the switch this moves on to the next act of the loop. The reply's result has its
        // own type and was checked here, so the shared checks after the switch are skipped.
        continue;
      }
      case Act::React: {
        auto toggled = toggle_space_reaction(bob_, space_id_, general_, post_id, "👍");
        ASSERT_FALSE(toggled);
        EXPECT_EQ(toggled.error().to_string(), refused);
        continue;
      }
      case Act::Pin:
        sent = pin_space_message(bob_, space_id_, general_, post_id, true);
        break;
      default:
        sent = delete_space_message(bob_, space_id_, general_, post_id);
        break;
    }
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().to_string(), refused);
  }
  // Covers local traces as well: a refused reply, for example, must not leave its own row behind.
  EXPECT_EQ(workspace_rows(bob_), before);
}

}  // namespace
}  // namespace quorvane::store::space
