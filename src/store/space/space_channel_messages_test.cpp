// A workspace conversation among three real vaults: channel messages,
// threads, attachments, edits, deletions, reactions, pins and timers, all
// delivered through the vaults' own incoming path.
#include <gtest/gtest.h>

#include <algorithm>

#include "crypto/group/group_message.hpp"
#include "store/attachments.hpp"
#include "store/forwarding.hpp"
#include "store/local_search.hpp"
#include "store/message_size.hpp"
#include "store/space/space_channels_admin.hpp"
#include "store/space/space_epochs.hpp"
#include "store/space/space_message_changes.hpp"
#include "store/space/space_messages.hpp"
#include "store/space/test_space_vaults.hpp"
#include "store/starred_messages.hpp"

namespace quorvane::store::space {
namespace {

// Gives the tests one workspace shared by Ann, Bob and Cem. Posting only stores the sender's copy
// and returns envelopes; the other vaults learn of a post when a test hands those to deliver, so
// each test decides what arrives and in which order.
class ChannelMessagesTest : public testing::ThreeVaultsTest {
 protected:
  void SetUp() override {
    // The base set-up has to run first, because the vaults that the next lines use come from it.
    ThreeVaultsTest::SetUp();
    space_id_ = three_member_space();
    // The id is read from Ann's vault but used against all three, since a channel has the same id
    // for each member.
    channel_id_ = get_space(ann_, space_id_).value()->channels[0].channel_id;
  }

  // A failed post is recorded and gives back an empty message. ASSERT cannot be used here because
  // it returns without a value, so a test that depends on the envelopes checks their number
  // itself.
  OutgoingSpaceMessage post(ChatVault& from, std::string_view text, std::optional<std::string> root = std::nullopt) {
    auto posted = encrypt_outgoing_space_message_with_attachment(from, space_id_, channel_id_, std::move(root), text,
                                                                 std::nullopt, "local");
    EXPECT_TRUE(posted) << posted.error();
    return posted ? std::move(*posted) : OutgoingSpaceMessage{};
  }

  // Lists the channel's top level as one vault sees it: thread replies are not among these rows
  // but show up in their root's reply_count.
  std::vector<StoredSpaceMessage> listed(ChatVault& vault) {
    auto messages = list_space_messages(vault, space_id_, channel_id_, 500);
    EXPECT_TRUE(messages) << messages.error();
    return messages ? std::move(*messages) : std::vector<StoredSpaceMessage>{};
  }

  // The pointer leads into the given outcome and is good only as long as that lives. It is null
  // for any other kind of outcome, which is why the tests assert on it before reading through it.
  static const StoredSpaceMessage* stored(const IncomingEnvelopeOutcome& outcome) {
    const auto* message = std::get_if<incoming::SpaceMessageStored>(&outcome);
    return message == nullptr ? nullptr : &message->message;
  }

  std::string space_id_;
  std::string channel_id_;
};

// The workspace composer holds a post's text to 107,520 bytes of JSON
// (17,920 of the costliest characters): a thread reply that long travels in
// one envelope to each member. A post or an edit no member could be sent is
// refused, nothing of it is stored, and the next post goes as ever.
TEST_F(ChannelMessagesTest, TheLongestPostTheComposerTakesTravelsAndOneNoEnvelopeHoldsIsRefused) {
  const auto root = post(ann_, "root");
  deliver(root.envelopes);
  // Both texts reach the same JSON size from opposite ends: the control character is written as a
  // six-byte escape, so 17,920 of them make 107,520 bytes, while each plain letter takes one byte.
  for (const std::string& text : {std::string(17'920, '\x01'), std::string(107'520, 'a')}) {
    const auto reply = post(ann_, text, root.message.id);
    // One envelope goes to each member other than the author, so Ann's post makes two.
    ASSERT_EQ(reply.envelopes.size(), 2u);
    for (const auto& wrapped : reply.envelopes) {
      EXPECT_LE(wrapped.envelope.payload_b64.size(), crypto::kMaxEnvelopePayloadB64Bytes);
    }
    for (const auto& outcome : deliver(reply.envelopes)) {
      ASSERT_NE(stored(outcome), nullptr);
      EXPECT_EQ(stored(outcome)->text, text);
    }
  }
  // Taken just before the refused post, so that a row left behind by it would change the count.
  const std::size_t shown = listed(ann_).size();
  auto refused = encrypt_outgoing_space_message_with_attachment(ann_, space_id_, channel_id_, std::nullopt,
                                                               std::string(1'000'000, 'a'), std::nullopt, "local");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is_message_too_long(refused.error()));
  EXPECT_EQ(listed(ann_).size(), shown);
  // Nor is an edit no member could be sent: the post keeps its text everywhere.
  auto edited = edit_space_message(ann_, space_id_, channel_id_, root.message.id, std::string(1'000'000, 'a'));
  ASSERT_FALSE(edited);
  EXPECT_TRUE(is_message_too_long(edited.error()));
  // The long replies belong to the root's thread, so the root is still the first post listed. Its
  // missing edit time shows that the refused edit left no mark, beyond the text being unchanged.
  EXPECT_EQ(listed(ann_).front().text, "root");
  EXPECT_FALSE(listed(ann_).front().edited_at_ms);
  // A refused call must not put the sender out of step with the members: both still open what Ann
  // sends next.
  const auto next = post(ann_, "next");
  const auto outcomes = deliver(next.envelopes);
  ASSERT_EQ(outcomes.size(), 2u);
  for (const auto& outcome : outcomes) {
    ASSERT_NE(stored(outcome), nullptr);
    EXPECT_EQ(stored(outcome)->text, "next");
  }
}

// Follows one post through its whole life. The steps build on each other: the replies and the pin
// made on the way are what the deletion at the end is checked against.
TEST_F(ChannelMessagesTest, MessagesThreadsEditsReactionsDeletionsAndPins) {
  auto hello = post(ann_, "  hello  ");
  EXPECT_EQ(hello.message.text, "hello");
  EXPECT_EQ(hello.message.transport, "local");
  ASSERT_EQ(hello.envelopes.size(), 2u);
  auto outcomes = deliver(hello.envelopes);
  ASSERT_EQ(outcomes.size(), 2u);
  ASSERT_NE(stored(outcomes[0]), nullptr);
  EXPECT_EQ(stored(outcomes[0])->text, "hello");
  // Transport is each vault's own record: Ann's copy keeps the "local" that was passed when
  // posting, and Bob's copy says how the message reached him.
  EXPECT_EQ(stored(outcomes[0])->transport, "relay");
  EXPECT_EQ(stored(outcomes[0])->sender_name, "Ann");
  EXPECT_EQ(get_space(bob_, space_id_).value()->unread_total, 1u);

  auto reply = post(bob_, "a reply", hello.message.id);
  deliver(reply.envelopes);
  // Sets the two replies apart in time, so that last_reply_at_ms can be told to come from the
  // second one.
  clock_.advance_ms(10);
  auto second_reply = post(cem_, "another", hello.message.id);
  deliver(second_reply.envelopes);
  auto top = listed(ann_);
  // Two replies have arrived, yet the top level still holds one post.
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].reply_count, 2u);
  EXPECT_EQ(top[0].last_reply_at_ms, second_reply.message.sent_at_ms);
  auto thread = list_thread_replies(cem_, space_id_, channel_id_, hello.message.id, 300);
  ASSERT_TRUE(thread) << thread.error();
  ASSERT_EQ(thread->size(), 2u);
  EXPECT_EQ((*thread)[0].text, "a reply");
  EXPECT_EQ(get_space(ann_, space_id_).value()->unread_total, 2u);  // replies count too

  auto edit = edit_space_message(ann_, space_id_, channel_id_, hello.message.id, " hello all ");
  ASSERT_TRUE(edit) << edit.error();
  deliver(*edit);
  // Ann's own vault is in this loop too, so the author's copy is held to the same result as the
  // delivered ones.
  for (ChatVault* vault : all()) {
    const auto messages = listed(*vault);
    EXPECT_EQ(messages[0].text, "hello all");
    EXPECT_EQ(messages[0].edited_at_ms, listed(ann_)[0].edited_at_ms);
  }
  // Bob is allowed to delete this very post further down, but his rank does not let him change its
  // words.
  EXPECT_EQ(edit_space_message(bob_, space_id_, channel_id_, hello.message.id, "mine now").error().to_string(),
            "permission denied: Only the original author can edit a workspace message");

  // The spaces around the emoji are dropped before it is stored. That makes the second call,
  // without spaces, name the same reaction and turn it off instead of adding another.
  auto react = toggle_space_reaction(cem_, space_id_, channel_id_, hello.message.id, " 👍 ");
  ASSERT_TRUE(react) << react.error();
  EXPECT_TRUE(react->active);
  deliver(react->envelopes);
  ASSERT_EQ(listed(ann_)[0].reactions.size(), 1u);
  EXPECT_EQ(listed(ann_)[0].reactions[0].peer_ids, std::vector<std::string>{id(cem_)});
  react = toggle_space_reaction(cem_, space_id_, channel_id_, hello.message.id, "👍");
  ASSERT_TRUE(react) << react.error();
  EXPECT_FALSE(react->active);
  deliver(react->envelopes);
  EXPECT_TRUE(listed(bob_)[0].reactions.empty());

  // Besides being checked on Cem's side, the pin is there so that the deletion below has one to
  // clear.
  auto pin = pin_space_message(ann_, space_id_, channel_id_, hello.message.id, true);
  ASSERT_TRUE(pin) << pin.error();
  deliver(*pin);
  EXPECT_TRUE(listed(cem_)[0].is_pinned);

  // A member deletes nobody's but their own; an admin deletes anybody's.
  EXPECT_EQ(delete_space_message(cem_, space_id_, channel_id_, hello.message.id).error().to_string(),
            "permission denied: Only the author or Owner/Admin/Moderator can delete this message");
  // Bob did not write the post, so this goes through on his role alone.
  auto removed = delete_space_message(bob_, space_id_, channel_id_, hello.message.id);
  ASSERT_TRUE(removed) << removed.error();
  deliver(*removed);
  // Deleting keeps the row and empties it: the text and the pin go, while the reply count stays at
  // 2 so the thread still has its root.
  for (ChatVault* vault : all()) {
    const auto messages = listed(*vault);
    EXPECT_TRUE(messages[0].is_deleted);
    EXPECT_EQ(messages[0].text, "");
    EXPECT_FALSE(messages[0].is_pinned);
    EXPECT_EQ(messages[0].reply_count, 2u);
  }
}

TEST_F(ChannelMessagesTest, AttachmentsInlineAndChunkedInAnyOrder) {
  RawAttachmentInput small{.attachment_id = "att_0000000000000001", .filename = "note.txt",
                           .mime_type = "text/plain", .bytes = store::testing::secret_copy(store::testing::patterned_bytes(300))};
  // Text made of spaces alone is accepted because a file comes with it, and it is listed as empty.
  auto inline_post = encrypt_outgoing_space_with_raw_attachment(ann_, space_id_, channel_id_, std::nullopt, "  ",
                                                                small, "local");
  ASSERT_TRUE(inline_post) << inline_post.error();
  EXPECT_EQ(inline_post->envelopes.size(), 2u);
  // The small file travels inside the message envelopes themselves, so there is nothing further to
  // send.
  EXPECT_TRUE(inline_post->file_chunks.empty());
  deliver(inline_post->envelopes);
  ASSERT_TRUE(listed(bob_)[0].attachment);
  EXPECT_EQ(listed(bob_)[0].attachment->size_bytes, 300u);
  EXPECT_EQ(listed(bob_)[0].text, "");

  RawAttachmentInput big{.attachment_id = "att_0000000000000002", .filename = "big.bin",
                         .mime_type = "application/octet-stream",
                         .bytes = store::testing::secret_copy(store::testing::patterned_bytes(150'000, 3))};
  auto chunked = encrypt_outgoing_space_with_raw_attachment(ann_, space_id_, channel_id_, std::nullopt, "file",
                                                            big, "local");
  ASSERT_TRUE(chunked) << chunked.error();
  // One message envelope per member; the three chunks are signed once and
  // wrapped for one member at a time, so no post holds every member's copy.
  ASSERT_EQ(chunked->envelopes.size(), 2u);
  ASSERT_EQ(chunked->file_chunks.size(), 3u);
  std::vector<OutgoingSpaceEnvelope> to_bob;
  std::vector<OutgoingSpaceEnvelope> to_cem;
  for (const auto& envelope : chunked->envelopes) {
    // The reference matters: the envelope and its chunks are appended to the chosen list itself,
    // not to a copy. Each list ends up as one message followed by three chunks, four in all.
    auto& batch = envelope.peer_id == id(bob_) ? to_bob : to_cem;
    batch.push_back(envelope);
    auto chunks = wrap_space_events_for_peer(ann_, envelope.peer_id, chunked->file_chunks);
    ASSERT_TRUE(chunks) << chunks.error();
    batch.insert(batch.end(), chunks->begin(), chunks->end());
  }
  auto outcomes = deliver(to_bob);  // the message first
  ASSERT_EQ(outcomes.size(), 4u);
  // Outcome 0 is the message and 1 to 3 are the chunks. As the message is already there, the last
  // chunk is the one that completes the file.
  EXPECT_EQ(std::get<incoming::SpaceChanged>(outcomes[1]).summary, "Encrypted file chunk 1/3");
  EXPECT_EQ(std::get<incoming::SpaceChanged>(outcomes[3]).summary, "Large encrypted attachment reassembled & verified");
  // Cem gets the chunks before the message that announces them.
  std::rotate(to_cem.begin(), to_cem.begin() + 1, to_cem.end());
  outcomes = deliver(to_cem);
  ASSERT_EQ(outcomes.size(), 4u);
  // The message now comes last, at index 3, and must still be stored with its attachment although
  // the chunks came before it.
  ASSERT_NE(stored(outcomes[3]), nullptr);
  EXPECT_TRUE(stored(outcomes[3])->attachment);
  // Both arrival orders have to end in the same bytes as the ones Ann sent.
  for (ChatVault* vault : {&bob_, &cem_}) {
    auto bytes = get_attachment_bytes(*vault, "att_0000000000000002");
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(std::vector<std::uint8_t>(bytes->content.begin(), bytes->content.end()),
              std::vector<std::uint8_t>(big.bytes.begin(), big.bytes.end()));
  }
}

// A channel of photos lists what describes them; the page fetches a photo's content by id.
TEST_F(ChannelMessagesTest, APhotoPostListsWithoutItsContent) {
  RawAttachmentInput photo{.attachment_id = "att_0000000000000003", .filename = "harbour.png",
                           .mime_type = "image/png", .bytes = store::testing::secret_copy(store::testing::patterned_bytes(60'000))};
  auto posted = encrypt_outgoing_space_with_raw_attachment(ann_, space_id_, channel_id_, std::nullopt, "", photo, "local");
  ASSERT_TRUE(posted) << posted.error();
  ASSERT_TRUE(posted->message.attachment);
  EXPECT_EQ(posted->message.attachment->preview_data_url, std::nullopt);
  deliver(posted->envelopes);
  for (ChatVault* vault : {&ann_, &bob_}) {
    const auto messages = listed(*vault);
    ASSERT_EQ(messages.size(), 1u);
    ASSERT_TRUE(messages[0].attachment);
    EXPECT_EQ(messages[0].attachment->attachment_id, "att_0000000000000003");
    EXPECT_EQ(messages[0].attachment->preview_data_url, std::nullopt);
    // The photo alone is 60,000 bytes, so a listing under 4096 cannot be carrying its content in
    // any field.
    EXPECT_LT(json::to_compact(messages).size(), 4096u);
  }
}

TEST_F(ChannelMessagesTest, ChannelTimerGivesMessagesAnExpiry) {
  auto timer = set_channel_disappearing_timer(ann_, space_id_, channel_id_, 30);
  ASSERT_TRUE(timer) << timer.error();
  // Bob must have the timer before he posts, because his own vault works out the expiry of what he
  // sends.
  deliver(*timer);
  auto posted = post(bob_, "soon gone");
  // 30 seconds are 30,000 milliseconds, counted from the sending time. Ann's copy below has the
  // same expiry, not one counted from its arrival.
  EXPECT_EQ(posted.message.expires_at_ms, posted.message.sent_at_ms + 30'000);
  deliver(posted.envelopes);
  EXPECT_EQ(listed(ann_).size(), 1u);
  EXPECT_EQ(listed(ann_)[0].expires_at_ms, posted.message.sent_at_ms + 30'000);
  // Nothing is delivered between the two listings: each vault stops showing the post by its own
  // clock.
  clock_.advance_ms(30'000);
  EXPECT_TRUE(listed(ann_).empty());
  EXPECT_TRUE(listed(cem_).empty());
}

TEST_F(ChannelMessagesTest, LateMessagesOfAnEarlierEpochStillOpen) {
  auto early = post(ann_, "sent at epoch 3");
  // The workspace stands at epoch 3 after the set-up, so this rotation makes 4 and the removal
  // further down makes 5.
  auto rotate = rotate_space_epoch(ann_, space_id_, "scheduled");
  ASSERT_TRUE(rotate) << rotate.error();
  auto late = post(ann_, "sent at epoch 4");
  EXPECT_EQ(late.message.epoch, 4u);
  // Each member's pairwise envelopes go in their session order; the epoch-3
  // message is processed after the rotation and the epoch-4 message.
  deliver(early.envelopes);
  deliver(rotate->envelopes);
  deliver(late.envelopes);
  const auto messages = listed(bob_);
  ASSERT_EQ(messages.size(), 2u);
  // Each message keeps the epoch it was sent under, even though the vault has since moved on to a
  // later one.
  EXPECT_EQ(messages[0].epoch, 3u);
  EXPECT_EQ(messages[1].epoch, 4u);

  // A removed member gets nothing of the next epoch.
  auto remove = remove_member_from_space(ann_, space_id_, id(cem_));
  ASSERT_TRUE(remove) << remove.error();
  deliver(remove->envelopes);
  auto after = post(ann_, "without Cem");
  // Only Bob is left to send to. Cem's vault also has no epoch 5, so he lacks the new epoch itself
  // and not just this one envelope.
  ASSERT_EQ(after.envelopes.size(), 1u);
  EXPECT_EQ(after.envelopes[0].peer_id, id(bob_));
  EXPECT_FALSE(load_space_epoch(cem_, space_id_, 5));
}

TEST_F(ChannelMessagesTest, SearchStarsAndForwardingSeeChannelMessages) {
  auto posted = post(ann_, "the quarterly plan");
  deliver(posted.envelopes);
  // The search runs in Bob's vault, so it shows that received posts are found and not only a
  // vault's own.
  auto hits = search_local_vault(bob_, "quarterly", 10);
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].kind, "space_message");
  ASSERT_TRUE(toggle_starred_message(bob_, "space", posted.message.id).value());
  EXPECT_TRUE(listed(bob_)[0].is_starred);
  EXPECT_EQ(list_starred_messages(bob_, 10).value().size(), 1u);
  // Forwarding takes two steps: the source is read out of the vault, then its text is sent as a
  // new post by Bob.
  auto source = prepare_forward_raw(bob_, "space", posted.message.id);
  ASSERT_TRUE(source) << source.error();
  auto forwarded = encrypt_outgoing_space_with_raw_attachment(bob_, space_id_, channel_id_, std::nullopt,
                                                              source->text, std::nullopt, "local");
  ASSERT_TRUE(forwarded) << forwarded.error();
  deliver(forwarded->envelopes);
  // Cem holds Ann's original and Bob's forwarded copy as two separate posts.
  EXPECT_EQ(listed(cem_).size(), 2u);
}

}  // namespace
}  // namespace quorvane::store::space
