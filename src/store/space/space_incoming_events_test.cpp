// Hostile channel events: each is refused and changes nothing on the
// receiving vault.
#include "store/space/space_incoming_events.hpp"

#include <gtest/gtest.h>

#include "crypto/group/group_message.hpp"
#include "crypto/group/signature.hpp"
#include "common/uuid.hpp"
#include "crypto/kdf.hpp"
#include "store/sealed_json.hpp"
#include "store/space/space_channels_admin.hpp"
#include "store/space/space_epochs.hpp"
#include "store/space/space_membership.hpp"
#include "store/space/space_message_changes.hpp"
#include "store/space/space_messages.hpp"
#include "store/space/test_space_vaults.hpp"

namespace quorvane::store::space {
namespace {

using crypto::group::SpaceWireEvent;

// Drives channel events between the vaults of Ann, Bob and Cem and checks what the receiving side
// stores or refuses. SetUp leaves one shared workspace whose first channel holds Ann's delivered
// post "hello", which the tests use as a target. A test seals or signs an event with a member's
// real identity, wraps it for a peer and hands it to process_incoming_envelope, so it passes the
// pairwise layer and meets the workspace's own checks. Refusals go through expect_refused, which
// compares the exact error and the stored rows; accepted events serve as the counterpart that
// shows which detail made the difference.
class HostileChannelEventsTest : public testing::ThreeVaultsTest {
 protected:
  void SetUp() override {
    ThreeVaultsTest::SetUp();
    // The helpers and tests below load epoch 3 by number, so the workspace has to stand at that
    // epoch on the vaults they load it from.
    space_id_ = three_member_space();
    channel_id_ = get_space(ann_, space_id_).value()->channels[0].channel_id;
    auto posted = encrypt_outgoing_space_message_with_attachment(ann_, space_id_, channel_id_, std::nullopt, "hello",
                                                                 std::nullopt, "local");
    // A fatal failure here leaves SetUp before `posted` is dereferenced, and GoogleTest then skips
    // the test body.
    ASSERT_TRUE(posted) << posted.error();
    message_id_ = posted->message.id;
    deliver(posted->envelopes);
  }

  // `from` is the peer the pairwise session vouches for and may differ from the member who signed
  // the event. The exact text is compared because a refusal for another reason would leave the
  // intended check untested. A fatal assertion in here returns only from this helper, so the
  // calling test goes on.
  void expect_refused(ChatVault& from, ChatVault& to, const SpaceWireEvent& event, const std::string& text) {
    auto wrapped = wrap_space_event_for_peer(from, id(to), event);
    ASSERT_TRUE(wrapped) << wrapped.error();
    // Taken after wrapping and right before processing, so a difference can only come from this
    // one event.
    const std::string before = workspace_rows(to);
    auto outcome = process_incoming_envelope(to, wrapped->envelope, "relay");
    ASSERT_FALSE(outcome) << text;
    EXPECT_EQ(outcome.error().to_string(), text);
    EXPECT_EQ(workspace_rows(to), before) << text;
  }

  std::string space_id_;
  std::string channel_id_;
  std::string message_id_;
};

// Bob's real channel message under the id of one of Ann's posts, sealed with
// the chain keys Bob holds.
crypto::group::GroupCiphertext post_with_id(ChatVault& vault, const crypto::IdentityKeyPair& identity,
                                            const std::string& space_id, const std::string& channel_id,
                                            const std::string& message_id, const std::string& text) {
  // Works on a loaded copy of the epoch state, which sealing advances.
  auto state = load_space_epoch(vault, space_id, 3);
  EXPECT_TRUE(state) << state.error();
  // The message id is the caller's choice, which lets a test reuse an id that belongs to someone
  // else's post.
  auto sealed = crypto::group::encrypt_message_full(*state, identity, channel_id, std::nullopt, message_id, text,
                                                    std::nullopt, std::nullopt, 1'700'000'000'000);
  EXPECT_TRUE(sealed);
  // Stores the advanced sender chain. Without this the next call would load the same chain
  // position again, and the first test seals several posts from Bob in turn.
  EXPECT_TRUE(save_space_epoch(vault, *state));
  return std::move(*sealed);
}

// The first post to land under an id keeps the bare id; another sender's post with the same id is
// stored as id@sender. Both arrival orders are played through, then an edit and a deletion have to
// find the author's row wherever it ended up. Scoping is for different senders only: a second post
// by the sender who already holds the bare id is a duplicate and is refused.
TEST_F(HostileChannelEventsTest, AnotherSendersCopyOfAnIdNeverTakesTheAuthorsRow) {
  // After Ann's post landed: Bob's copy is Bob's own post, kept apart.
  auto copy = post_with_id(bob_, identity(bob_), space_id_, channel_id_, message_id_, "not Ann's words");
  auto wrapped = wrap_space_event_for_peer(bob_, id(cem_), SpaceWireEvent{copy});
  ASSERT_TRUE(wrapped) << wrapped.error();
  auto kept = process_incoming_envelope(cem_, wrapped->envelope, "relay");
  ASSERT_TRUE(kept) << kept.error();
  const auto& bobs = std::get<incoming::SpaceMessageStored>(*kept).message;
  // Ann's post already holds the bare id on Cem's vault, so for an id M Bob's copy becomes "M@"
  // followed by Bob's peer id.
  EXPECT_EQ(bobs.id, message_id_ + "@" + id(bob_));
  EXPECT_EQ(bobs.sender_peer_id, id(bob_));

  // Before Ann's post lands: Bob reuses the id of her next post towards Cem.
  auto real = encrypt_outgoing_space_message_with_attachment(ann_, space_id_, channel_id_, std::nullopt, "real words",
                                                             std::nullopt, "local");
  ASSERT_TRUE(real) << real.error();
  // Ann's envelopes are held back at this point, so her id is known while Cem has not seen her
  // post.
  const std::string real_id = real->message.id;
  auto first = post_with_id(bob_, identity(bob_), space_id_, channel_id_, real_id, "first!");
  wrapped = wrap_space_event_for_peer(bob_, id(cem_), SpaceWireEvent{first});
  ASSERT_TRUE(wrapped) << wrapped.error();
  // Has to be processed before Ann's envelopes are delivered, since this order is what gives Bob
  // the bare id on Cem's vault.
  ASSERT_TRUE(process_incoming_envelope(cem_, wrapped->envelope, "relay"));
  deliver(real->envelopes);
  // The edit names only the bare id, which on Cem's vault is Bob's row. It must be matched by
  // sender as well, or it would miss Ann's text.
  auto edits = edit_space_message(ann_, space_id_, channel_id_, real_id, "real words, edited");
  ASSERT_TRUE(edits) << edits.error();
  deliver(*edits);

  auto listed = list_space_messages(cem_, space_id_, channel_id_, 10);
  ASSERT_TRUE(listed) << listed.error();
  std::map<std::string, std::pair<std::string, std::string>> rows;  // id -> (sender, text)
  for (const auto& message : *listed) {
    rows[message.id] = {message.sender_peer_id, message.text};
  }
  // Looking up an id that was not listed yields a pair of empty strings, so an absent row fails
  // these comparisons too.
  EXPECT_EQ(rows[message_id_], std::pair(id(ann_), std::string("hello")));
  EXPECT_EQ(rows[real_id], std::pair(id(bob_), std::string("first!")));
  EXPECT_EQ(rows[real_id + "@" + id(ann_)], std::pair(id(ann_), std::string("real words, edited")));

  // Ann's deletion reaches her own row, not Bob's.
  auto deleted = delete_space_message(ann_, space_id_, channel_id_, real_id);
  ASSERT_TRUE(deleted) << deleted.error();
  deliver(*deleted);
  listed = list_space_messages(cem_, space_id_, channel_id_, 10);
  ASSERT_TRUE(listed) << listed.error();
  for (const auto& message : *listed) {
    // The equality works both ways: Ann's scoped row must be marked deleted if listed, and the
    // other listed rows must not be.
    EXPECT_EQ(message.is_deleted, message.id == real_id + "@" + id(ann_)) << message.id;
  }

  // The same sender twice, or a scoped id claimed outright, is refused.
  expect_refused(bob_, cem_,
                 SpaceWireEvent{post_with_id(bob_, identity(bob_), space_id_, channel_id_, real_id, "again")},
                 "invalid workspace operation: Message " + real_id + " is already stored");
  // An id such as M@ann is what a receiver makes for Ann's colliding post. If a sender could pick
  // it, that row would be taken before hers arrived.
  expect_refused(bob_, cem_,
                 SpaceWireEvent{post_with_id(bob_, identity(bob_), space_id_, channel_id_, message_id_ + "@" + id(ann_),
                                             "scoped")},
                 "invalid workspace operation: Invalid message id");
}

// Bob and Cem belong to both workspaces and Bob signs each event himself, so neither membership
// nor signature is at fault. What is refused is a workspace, channel, message or attachment id
// that does not belong with the others.
TEST_F(HostileChannelEventsTest, EventsAreTiedToTheirWorkspaceAndChannel) {
  // Bob holds a second workspace with Cem in it.
  auto other = create_space(bob_, NewSpace{.name = "Side", .first_channel_name = "side"});
  ASSERT_TRUE(other) << other.error();
  auto invited = invite_member_to_space(bob_, other->space_id, id(cem_), SpaceRole::Member);
  ASSERT_TRUE(invited) << invited.error();
  // Cem must hold the second workspace before the events arrive, or the refusals would not be
  // about crossed ids.
  deliver(invited->envelopes);
  const std::string side_channel = other->channels[0].channel_id;

  // Workspace and channel fit each other here; only the target message lives elsewhere.
  auto reaction = crypto::group::SignedSpaceReaction::build_and_sign(identity(bob_), other->space_id, side_channel,
                                                                     message_id_, "🔥", true, kStartMs);
  ASSERT_TRUE(reaction);
  expect_refused(bob_, cem_, SpaceWireEvent{*reaction},
                 "invalid workspace operation: Target message belongs to another channel");

  // Now the workspace fits the message but the channel is from the other one, so the error names
  // the channel and not the target.
  auto wrong_channel = crypto::group::SignedSpaceReaction::build_and_sign(identity(bob_), space_id_, side_channel,
                                                                          message_id_, "🔥", true, kStartMs);
  ASSERT_TRUE(wrong_channel);
  expect_refused(bob_, cem_, SpaceWireEvent{*wrong_channel}, "channel " + side_channel + " not found");

  // The reverse pairing: the second workspace with a channel of the first.
  auto huddle = crypto::group::SignedSpaceHuddleSignal::build_and_sign(
      identity(bob_), other->space_id, channel_id_, std::nullopt, HuddleSignalKind::Join, false, std::nullopt,
      std::nullopt, kStartMs);
  ASSERT_TRUE(huddle);
  expect_refused(bob_, cem_, SpaceWireEvent{*huddle}, "channel " + channel_id_ + " not found");

  // A chunk for an attachment that another workspace's message names.
  RawAttachmentInput file{.attachment_id = "att_00000000000000aa", .filename = "a.bin",
                          .mime_type = "application/octet-stream",
                          .bytes = store::testing::secret_copy(store::testing::patterned_bytes(100'000))};
  auto posted = encrypt_outgoing_space_with_raw_attachment(ann_, space_id_, channel_id_, std::nullopt, "", file,
                                                           "local");
  ASSERT_TRUE(posted) << posted.error();
  std::vector<OutgoingSpaceEnvelope> announcement;
  // Cem gets just the first envelope addressed to him. His vault must know the attachment for the
  // chunk below to be judged against its conversation, while the remaining envelopes stay
  // undelivered.
  for (const auto& envelope : posted->envelopes) {
    if (envelope.peer_id == id(cem_)) {
      announcement.push_back(envelope);
      break;
    }
  }
  deliver(announcement);
  const std::vector<std::uint8_t> bytes(10, 1);
  auto chunk = crypto::group::SignedSpaceFileChunk::build_and_sign(identity(bob_), other->space_id,
                                                                   "att_00000000000000aa", 0, 2, bytes, kStartMs);
  ASSERT_TRUE(chunk);
  expect_refused(bob_, cem_, SpaceWireEvent{*chunk},
                 "invalid workspace operation: Attachment belongs to another conversation");

  // A reaction in its own channel is taken.
  auto fine = crypto::group::SignedSpaceReaction::build_and_sign(identity(bob_), space_id_, channel_id_, message_id_,
                                                                 "🔥", true, kStartMs);
  // Same signer, target, emoji and time as the refused reactions, now with matching ids, so the
  // ids alone explain those refusals.
  auto wrapped = wrap_space_event_for_peer(bob_, id(cem_), SpaceWireEvent{*fine});
  ASSERT_TRUE(wrapped);
  auto outcome = process_incoming_envelope(cem_, wrapped->envelope, "relay");
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(std::get<incoming::SpaceChanged>(*outcome).summary, "Reaction 🔥 updated");
}

// What a member can seal with the chain keys it holds: a payload filed
// under one thread root inside a ciphertext that shows another.
crypto::group::GroupCiphertext seal_with_outer_root(crypto::group::GroupEpochState state,
                                                    const crypto::IdentityKeyPair& identity,
                                                    const std::string& channel_id,
                                                    std::optional<std::string> payload_root,
                                                    std::optional<std::string> outer_root) {
  using namespace crypto::group;
  // `state` is a by-value copy and nothing is saved, so each call on a freshly loaded epoch seals
  // at the same generation.
  const std::size_t index = ensure_sender_chain(state, identity.peer_id()).value();
  // The generation and the chain key must come from the same chain entry, because the receiver
  // derives the message key for the generation the header shows.
  const std::uint32_t generation = state.sender_chains[index].next_generation;
  const crypto::ChainStep step = crypto::kdf_ck(state.sender_chains[index].chain_key);
  // The payload root travels inside the encryption, the outer root in the header. The id depends
  // only on the sender, so one vault can hold one such message per member under its bare id.
  const std::string plaintext = json::to_compact(GroupPlaintextPayload{.msg_id = "forged-by-" + identity.peer_id(),
                                                                      .text = "top-level after all",
                                                                      .sent_at_ms = 1,
                                                                      .thread_root_id = std::move(payload_root),
                                                                      .attachment = std::nullopt,
                                                                      .expires_at_ms = std::nullopt});
  // Binds the outer root, epoch, generation, channel and sender to the ciphertext. The signature
  // covers this data too, so a header field changed afterwards no longer verifies.
  auto aad = build_message_aad(state.space_id, channel_id, state.epoch, generation, identity.peer_id(), outer_root)
                 .value();
  auto material = crypto::derive_msg_aead_material(step.message_key).value();
  auto sealed = crypto::aead_encrypt(material.key, material.nonce, store::as_bytes(plaintext), aad).value();
  std::string signature = sign_base64(identity, message_signed_text(aad, sealed));
  return GroupCiphertext{.space_id = state.space_id,
                         .channel_id = channel_id,
                         .epoch = state.epoch,
                         .generation = generation,
                         .sender_peer_id = identity.peer_id(),
                         .thread_root_id = std::move(outer_root),
                         .ciphertext = std::move(sealed),
                         .signature_b64 = std::move(signature),
                         .confirmation_tag_short = ""};
}

// Whether a post is top-level is decided by the outer root, with an empty string counting as none.
// A post showing no root meets the write policy even if its payload names one; a post showing a
// root must carry the same root in its payload. For example, payload none with outer "any text" is
// not stopped as top-level but fails on the mismatch.
TEST_F(HostileChannelEventsTest, AnnouncementChannelHoldsWhateverRootTheCiphertextShows) {
  auto news = create_space_channel(ann_, space_id_, "news", "", ChannelWritePolicy::ModeratorsAndAbove);
  ASSERT_TRUE(news) << news.error();
  deliver(news->envelopes);
  const std::string news_id = news->channel.channel_id;
  auto headline = encrypt_outgoing_space_message_with_attachment(ann_, space_id_, news_id, std::nullopt, "headline",
                                                                 std::nullopt, "local");
  ASSERT_TRUE(headline) << headline.error();
  deliver(headline->envelopes);
  const std::string news_root = headline->message.id;
  const std::string top_level_refused =
      "permission denied: Sender role is not allowed to post top-level messages in this channel";
  // These ciphertexts are sealed and signed consistently, so here the error comes from the two
  // roots disagreeing, not from damaged bytes.
  const std::string mismatch = "crypto error: message authentication failed (ciphertext or header tampered)";
  struct Case {
    std::optional<std::string> payload_root;
    std::optional<std::string> outer_root;
    std::string refusal;
  };
  for (const auto& [payload_root, outer_root, refusal] : std::vector<Case>{
           {std::nullopt, "", top_level_refused},
           {"", std::nullopt, top_level_refused},
           {"", "", top_level_refused},
           {std::nullopt, "any text", mismatch},
           {std::nullopt, news_root, mismatch},
           {"", news_root, mismatch},
           {news_root, std::nullopt, top_level_refused},
           {news_root, "", top_level_refused},
       }) {
    // Reloaded for each case so that every attempt starts from the same chain position; the
    // refused ones before it changed no workspace rows on Bob's vault.
    auto state = load_space_epoch(cem_, space_id_, 3);
    ASSERT_TRUE(state) << state.error();
    expect_refused(cem_, bob_,
                   SpaceWireEvent{seal_with_outer_root(*state, identity(cem_), news_id, payload_root, outer_root)},
                   refusal);
  }

  // A real reply, and an admin's top-level post whose empty root is no root.
  auto reply_state = load_space_epoch(cem_, space_id_, 3).value();
  // Both roots name the stored headline, so Cem may reply although his role cannot post at top
  // level here.
  auto reply = seal_with_outer_root(reply_state, identity(cem_), news_id, news_root, news_root);
  auto wrapped = wrap_space_event_for_peer(cem_, id(ann_), SpaceWireEvent{reply});
  ASSERT_TRUE(wrapped) << wrapped.error();
  auto stored = process_incoming_envelope(ann_, wrapped->envelope, "relay");
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(std::get<incoming::SpaceMessageStored>(*stored).message.thread_root_id, news_root);

  auto post = seal_with_outer_root(load_space_epoch(bob_, space_id_, 3).value(), identity(bob_), news_id, "", "");
  wrapped = wrap_space_event_for_peer(bob_, id(ann_), SpaceWireEvent{post});
  ASSERT_TRUE(wrapped) << wrapped.error();
  stored = process_incoming_envelope(ann_, wrapped->envelope, "relay");
  ASSERT_TRUE(stored) << stored.error();
  // The empty root must be stored as no root. Kept as an empty string, it would file the post
  // under a thread that has no root message.
  EXPECT_EQ(std::get<incoming::SpaceMessageStored>(*stored).message.thread_root_id, std::nullopt);
  auto listed = list_space_messages(ann_, space_id_, news_id, 10);
  ASSERT_TRUE(listed) << listed.error();
  // The headline and Bob's post; Cem's reply belongs to its thread and is not listed at top level.
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(std::count_if(listed->begin(), listed->end(), [&](const auto& m) { return m.sender_peer_id == id(bob_); }),
            1);
}

// A reply's root falls into one of three cases: a top-level message of the same channel holds the
// thread, a stored message that is in another channel or is itself a reply causes refusal, and an
// id not stored yet lets the reply wait.
TEST_F(HostileChannelEventsTest, RepliesHoldOnlyToARootOfTheirChannel) {
  auto news = create_space_channel(ann_, space_id_, "news", "", ChannelWritePolicy::ModeratorsAndAbove);
  ASSERT_TRUE(news) << news.error();
  deliver(news->envelopes);
  const std::string news_id = news->channel.channel_id;
  auto unread = [&](ChatVault& vault) -> std::int64_t {
    const SpaceSummary summary = get_space(vault, space_id_).value().value();
    for (const auto& channel : summary.channels) {
      if (channel.channel_id == news_id) {
        return channel.unread_count;
      }
    }
    // A summary without the channel gives 999 and not 0, so it cannot pass for a channel with
    // nothing unread.
    return std::int64_t{999};
  };
  auto reply_to = [&](const std::string& root) {
    auto state = load_space_epoch(cem_, space_id_, 3).value();
    auto sealed = crypto::group::encrypt_message_full(state, identity(cem_), news_id, root, uuid::v4(), "reply",
                                                      std::nullopt, std::nullopt, kStartMs);
    // Saved even though the receiver may refuse the reply, so successive replies use successive
    // generations. Bob refuses the first two and must still open the third, past the gap they
    // leave.
    EXPECT_TRUE(save_space_epoch(cem_, state));
    return SpaceWireEvent{sealed.value()};
  };
  // A root in another channel, or a reply as a root, can hold no thread here.
  expect_refused(cem_, bob_, reply_to(message_id_),
                 "invalid workspace operation: Thread root is not a message of this channel");
  auto headline = encrypt_outgoing_space_message_with_attachment(ann_, space_id_, news_id, std::nullopt, "headline",
                                                                 std::nullopt, "local");
  ASSERT_TRUE(headline) << headline.error();
  deliver(headline->envelopes);
  // A reply under the headline: it is stored in the right channel but has a root of its own, so
  // threads stay one level deep.
  auto answer = encrypt_outgoing_space_message_with_attachment(ann_, space_id_, news_id, headline->message.id, "more",
                                                               std::nullopt, "local");
  ASSERT_TRUE(answer) << answer.error();
  deliver(answer->envelopes);
  // Read after the headline and its answer have landed, so the later comparison shows only what
  // Cem's replies do to the count.
  const std::int64_t before = unread(bob_);
  expect_refused(cem_, bob_, reply_to(answer->message.id),
                 "invalid workspace operation: Thread root is not a message of this channel");

  // A root not stored yet: the reply waits in its thread without raising the
  // unread count, and shows once the root lands.
  const std::string later_root = uuid::v4();
  // The id is fixed before the root exists, which lets the reply name it and arrive first.
  auto early = wrap_space_event_for_peer(cem_, id(bob_), reply_to(later_root));
  ASSERT_TRUE(early) << early.error();
  ASSERT_TRUE(process_incoming_envelope(bob_, early->envelope, "relay"));
  EXPECT_EQ(unread(bob_), before);
  auto root_state = load_space_epoch(ann_, space_id_, 3).value();
  // Ann's advanced state is not saved; she seals nothing further in this test.
  auto root = crypto::group::encrypt_message_full(root_state, identity(ann_), news_id, std::nullopt, later_root,
                                                  "the root", std::nullopt, std::nullopt, kStartMs);
  auto wrapped = wrap_space_event_for_peer(ann_, id(bob_), SpaceWireEvent{root.value()});
  ASSERT_TRUE(wrapped) << wrapped.error();
  ASSERT_TRUE(process_incoming_envelope(bob_, wrapped->envelope, "relay"));
  auto thread = list_thread_replies(bob_, space_id_, news_id, later_root, 10);
  ASSERT_TRUE(thread) << thread.error();
  // The waiting reply joins its thread through the root's arrival alone, without being sent again.
  ASSERT_EQ(thread->size(), 1u);
  EXPECT_EQ((*thread)[0].text, "reply");
}

// A message's epoch counts only under its sender's signature: a member that
// claims a far epoch on a message signed for another is refused, and the
// workspace shows no missed key change.
TEST_F(HostileChannelEventsTest, AClaimedEpochOutsideTheSignatureChangesNothing) {
  // Sealed and signed for epoch 3; the loop then alters only the header's epoch, leaving
  // ciphertext and signature as they were.
  auto forged = seal_with_outer_root(load_space_epoch(cem_, space_id_, 3).value(), identity(cem_), channel_id_,
                                     std::nullopt, std::nullopt);
  // The very next epoch and a distant one, since an event that is really ahead would be kept to
  // wait for its commit.
  for (const std::uint64_t claimed : {std::uint64_t{4}, std::uint64_t{1'000'000}}) {
    forged.epoch = claimed;
    expect_refused(cem_, bob_, SpaceWireEvent{forged}, "crypto error: invalid cryptographic signature");
    // The signature has to be checked before a higher epoch is noted. In the other order, one
    // member could make the workspace look as if it had fallen behind.
    EXPECT_EQ(get_space(bob_, space_id_).value()->ahead_epoch_seen, std::nullopt);
  }
}

TEST_F(HostileChannelEventsTest, AuthorChecks) {
  // Bob's signature is valid and he is an admin, yet editing is tied to authorship and not to
  // role.
  auto edit = crypto::group::SignedSpaceMessageEdit::build_and_sign(identity(bob_), space_id_, channel_id_,
                                                                    message_id_, "changed", kStartMs);
  ASSERT_TRUE(edit);
  expect_refused(bob_, cem_, SpaceWireEvent{*edit},
                 "permission denied: Only the original author can edit this message");
  // Cem is neither the author nor in a role that may delete others' posts.
  auto deletion = crypto::group::SignedSpaceMessageDelete::build_and_sign(identity(cem_), space_id_, channel_id_,
                                                                          message_id_, kStartMs);
  ASSERT_TRUE(deletion);
  expect_refused(cem_, bob_, SpaceWireEvent{*deletion},
                 "permission denied: Actor lacks permission to delete this message");
  // The same deletion, signed by Cem but sent through Bob's session. The signer must be the
  // authenticated sender, so one member cannot pass on another's signed event as a delivery of his
  // own.
  expect_refused(bob_, ann_, SpaceWireEvent{*deletion}, "permission denied: Actor mismatch");
}

}  // namespace
}  // namespace quorvane::store::space
