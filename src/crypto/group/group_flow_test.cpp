// Three members run a workspace in memory: creation, welcomes, channel
// messages out of order, an epoch rotation, refused forgeries, and every
// event carried inside a direct-message body.

#include <map>

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "crypto/group/group_message.hpp"
#include "crypto/group/group_testkit.hpp"
#include "crypto/group/wire_event.hpp"
#include "crypto/message_body.hpp"

namespace quorvane::crypto::group {
namespace {

using A = SpaceControlAction;

const std::string kSpace = "spc_00000000000000aa";
const std::string kChannel = "ch_0000000000bb";

// Writes the event into a direct-message body, reads the body back from its
// text, and reads the event out of it.
SpaceWireEvent carry(const SpaceWireEvent& event) {
  // The event goes through its own JSON into the generic slot type that a message body can hold,
  // so the body needs no knowledge of the event kinds.
  auto slot = json::from_text<CarriedSpaceEvent>(to_compact_json(event));
  EXPECT_TRUE(slot) << slot.error().to_string();
  const DecryptedMessageBody body{"dm-1", message_kind::SpaceEvent{*slot}, "", 1, std::nullopt, std::nullopt,
                                  std::nullopt};
  const std::string text = body.to_json();
  // The event type has to be the first key inside the nested event, directly after the wrapper;
  // the search string pins that text.
  EXPECT_NE(text.find(R"({"space_event":{"event":{"event_type":")" + std::string(event.event_type()) + "\""),
            std::string::npos)
      << text;
  auto received = DecryptedMessageBody::from_json(text);
  EXPECT_TRUE(received) << received.error().to_string();
  const auto& kind = std::get<message_kind::SpaceEvent>(received->kind);
  // The slot is written out again and parsed as a typed event. Equality with the original shows
  // that nothing was lost on the way, which matters because signatures are checked on the returned
  // copy.
  auto back = json::from_text<SpaceWireEvent>(json::to_compact(kind.event));
  EXPECT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, event);
  return *back;
}

// Turns a failure into text as well, so a mismatch in a comparison prints the reason and no failed
// result is dereferenced.
std::string text_of(const CryptoResult<GroupPlaintextPayload>& payload) {
  return payload ? payload->text : "error: " + payload.error().to_string();
}

// One repeated byte makes the secret; a different seed for every epoch keeps the epochs' keys
// distinct.
Key32 fresh_secret(std::uint8_t seed) { return Key32(testkit::key_filled(seed)); }

// One member's view: its identity, the keys it knows and its epoch states.
struct Member {
  // The identity signs this member's own events and messages; the other fields are what the member
  // has learned about the workspace.
  IdentityKeyPair identity;
  std::map<std::string, PublicKey32> known_keys;  // peer id → signing key
  // The current list only. Each epoch state is derived from it at the time of entry, so later
  // additions do not alter older states.
  std::vector<SpaceMemberRecord> members;
  std::map<std::uint64_t, GroupEpochState> epochs;

  // The key is looked up by the signer the event claims, never taken from the event itself. A
  // signer unknown to this member gives the same InvalidSignature as a bad signature.
  CryptoResult<void> verify(const SpaceWireEvent& event) const {
    const auto key = known_keys.find(event.signer_peer_id());
    if (key == known_keys.end()) {
      return std::unexpected(CryptoError::InvalidSignature{});
    }
    return std::visit(
        [&](const auto& record) -> CryptoResult<void> {
          // Success for a message here says nothing about its signature; that is settled in open,
          // which hands the sender's known key to decrypt_message.
          if constexpr (std::is_same_v<std::decay_t<decltype(record)>, GroupCiphertext>) {
            return {};  // checked by decrypt_message
          } else {
            return record.verify(key->second);
          }
        },
        event.value);
  }

  // The member list must be brought up to date before the call, since it is hashed into the keys.
  // Entering an epoch again replaces its state, with chain positions and kept keys starting over,
  // while other epochs stay available for late messages.
  void enter_epoch(std::uint64_t epoch, const Key32& secret) {
    auto state = GroupEpochState::from_epoch_secret(kSpace, epoch, secret, members);
    ASSERT_TRUE(state);
    epochs.insert_or_assign(epoch, std::move(*state));
  }

  // Picks the state by the message's own epoch, so older epochs can still be read. The lookup
  // throws for an epoch or sender this member does not hold, and a successful open changes the
  // chains in the stored state.
  CryptoResult<GroupPlaintextPayload> open(const SpaceWireEvent& event) {
    const auto& message = std::get<GroupCiphertext>(event.value);
    return decrypt_message(epochs.at(message.epoch), message, known_keys.at(message.sender_peer_id));
  }
};

class WorkspaceFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    // Everyone learns all three signing keys, their own included, before any event is exchanged.
    for (Member* m : {&alice, &bob, &carol}) {
      for (const Member* other : {&alice, &bob, &carol}) {
        m->known_keys[other->identity.peer_id()] = other->identity.ik_sign_pub();
      }
    }
  }

  // Sealing uses up a generation of the sender's chain in the given epoch, so every call counts.
  // The message id is "msg-" plus the text: posting "one" creates "msg-one", which a thread or
  // reaction can then refer to.
  SpaceWireEvent post(Member& sender, std::uint64_t epoch, std::string text,
                      std::optional<std::string> thread = std::nullopt) {
    auto sealed = encrypt_message_full(sender.epochs.at(epoch), sender.identity, kChannel, std::move(thread),
                                       "msg-" + text, text, std::nullopt, std::nullopt, 2000);
    EXPECT_TRUE(sealed) << sealed.error();
    return carry(SpaceWireEvent{*sealed});
  }

  // The inviter commits the addition and welcomes the new member into the next epoch.
  void invite(Member& inviter, Member& invitee, std::vector<Member*> others, std::uint64_t base_epoch,
              std::uint8_t secret_seed) {
    // The commit names the epoch it builds on, and its action names the one that follows: a base
    // of 1 admits the new member into epoch 2.
    const std::uint64_t next_epoch = base_epoch + 1;
    const Key32 secret = fresh_secret(secret_seed);
    const SpaceMemberRecord record = testkit::member_of(invitee.identity, SpaceRole::Member, next_epoch);
    auto commit = SignedSpaceCommit::build_and_sign(
        inviter.identity, "commit-" + std::to_string(next_epoch), kSpace, base_epoch, 3000,
        {A::AddMember{record, next_epoch, SecretText(base64::encode(secret.span()))}});
    ASSERT_TRUE(commit);
    // The list has to grow before the welcome is built and before the inviter enters the epoch.
    // Otherwise the inviter would hash a list without the newcomer and derive other keys than
    // everyone else.
    inviter.members.push_back(record);
    SpaceMetadata metadata{kSpace, "Team", "", SpaceTransportPolicy::ZinthoralServer, std::nullopt, false,
                           next_epoch, 1000, alice.identity.peer_id()};
    auto welcome = SpaceWelcomeBundle::build_and_sign(inviter.identity, metadata, {}, inviter.members, secret, 3000);
    ASSERT_TRUE(welcome);
    inviter.enter_epoch(next_epoch, secret);

    // Existing members take both the new record and the secret from the commit, and only after its
    // signature has been verified. They too extend their list before entering the epoch.
    for (Member* other : others) {
      const SpaceWireEvent received = carry(SpaceWireEvent{*commit});
      ASSERT_TRUE(other->verify(received));
      const auto& action = std::get<A::AddMember>(std::get<SignedSpaceCommit>(received.value).action.value);
      auto next_secret = decode_secret_32(action.next_epoch_secret_b64.view());
      ASSERT_TRUE(next_secret);
      other->members.push_back(action.member);
      other->enter_epoch(action.next_epoch, *next_secret);
    }

    // The newcomer is not among the others and holds no earlier epoch, so the welcome supplies
    // everything: the full member list, the epoch number in the metadata and the secret.
    const SpaceWireEvent received = carry(SpaceWireEvent{*welcome});
    ASSERT_TRUE(invitee.verify(received));
    const auto& bundle = std::get<SpaceWelcomeBundle>(received.value);
    auto welcome_secret = bundle.decode_epoch_secret();
    ASSERT_TRUE(welcome_secret);
    invitee.members = bundle.members;
    invitee.enter_epoch(bundle.metadata.epoch, *welcome_secret);
  }

  Member alice{testkit::identity(1), {}, {}, {}};
  Member bob{testkit::identity(70), {}, {}, {}};
  Member carol{testkit::identity(140), {}, {}, {}};
};

// The steps build on one another: epoch states, chain positions and member lists carry over from
// each part to the next, so inserting a post or changing the order shifts later generations.
TEST_F(WorkspaceFlow, ThreeMembersTalkRotateAndRefuseForgeries) {
  // Alice creates the workspace alone at epoch 1, then admits Bob (epoch 2) and Carol (epoch 3).
  alice.members = {testkit::member_of(alice.identity, SpaceRole::Owner)};
  alice.enter_epoch(1, fresh_secret(0x11));
  invite(alice, bob, {}, 1, 0x22);
  invite(alice, carol, {&bob}, 2, 0x33);
  // Alice, Bob and Carol reached epoch 3 by different routes: as inviter, through a commit and
  // through a welcome. Equal hashes and secrets show that all routes led to the same list and the
  // same keys.
  for (const Member* m : {&alice, &bob, &carol}) {
    ASSERT_EQ(m->epochs.at(3).group_context_hash, alice.epochs.at(3).group_context_hash);
    ASSERT_EQ(m->epochs.at(3).application_secret, alice.epochs.at(3).application_secret);
  }

  // Alice posts three messages; Carol receives them out of order, Bob in order.
  const SpaceWireEvent m1 = post(alice, 3, "one");
  const SpaceWireEvent m2 = post(alice, 3, "two");
  const SpaceWireEvent m3 = post(alice, 3, "three");
  // The messages have generations 0, 1 and 2. Opening the third first makes Carol step over 0 and
  // 1 and keep their keys, which then open the other two.
  for (const auto* event : {&m3, &m1, &m2}) {
    auto payload = carol.open(*event);
    ASSERT_TRUE(payload) << payload.error();
  }
  // A kept key serves once. Opening the first message a second time finds neither a kept key nor a
  // chain position for it and fails.
  EXPECT_EQ(carol.open(m1).error(), CryptoError(CryptoError::DecryptionFailed{}));
  for (const auto* event : {&m1, &m2, &m3}) {
    ASSERT_TRUE(bob.open(*event));
  }
  // Bob received the messages in order, so he never stepped over a generation and has no keys to
  // keep.
  EXPECT_TRUE(bob.epochs.at(3).skipped_keys.empty());

  // Bob answers in a thread; both others open it.
  const SpaceWireEvent reply = post(bob, 3, "reply", "msg-one");
  for (Member* m : {&alice, &carol}) {
    auto payload = m->open(reply);
    ASSERT_TRUE(payload) << payload.error();
    EXPECT_EQ(payload->thread_root_id, "msg-one");
  }

  // Carol reacts; the signed event travels and verifies under her key only.
  auto reaction = SignedSpaceReaction::build_and_sign(carol.identity, kSpace, kChannel, "msg-one", "+1", true, 4000);
  ASSERT_TRUE(reaction);
  const SpaceWireEvent reaction_event = carry(SpaceWireEvent{*reaction});
  EXPECT_EQ(reaction_event.signer_peer_id(), carol.identity.peer_id());
  EXPECT_TRUE(alice.verify(reaction_event));

  // Alice rotates the epoch; Bob and Carol follow with the secret the commit carries.
  const Key32 secret4 = fresh_secret(0x44);
  auto rotation = SignedSpaceCommit::build_and_sign(alice.identity, "commit-4", kSpace, 3, 5000,
                                                    {A::RotateEpoch{4, SecretText(base64::encode(secret4.span())),
                                                                    "scheduled"}});
  ASSERT_TRUE(rotation);
  // Alice uses the secret she generated, while Bob and Carol decode theirs from the commit. The
  // member list does not change in a rotation, so the new secret and epoch number alone set the
  // new keys apart.
  alice.enter_epoch(4, secret4);
  for (Member* m : {&bob, &carol}) {
    const SpaceWireEvent received = carry(SpaceWireEvent{*rotation});
    ASSERT_TRUE(m->verify(received));
    const auto& action = std::get<A::RotateEpoch>(std::get<SignedSpaceCommit>(received.value).action.value);
    m->enter_epoch(action.next_epoch, *decode_secret_32(action.next_epoch_secret_b64.view()));
  }
  const SpaceWireEvent m4 = post(carol, 4, "after rotation");
  EXPECT_EQ(text_of(alice.open(m4)), "after rotation");
  EXPECT_EQ(text_of(bob.open(m4)), "after rotation");
  // Alice still holds her epoch 3 state and posts there once more. Offered to Bob's epoch 4 state,
  // the message is refused with both numbers, first the state's 4, then the message's 3; with his
  // epoch 3 state it opens.
  GroupCiphertext stale = std::get<GroupCiphertext>(post(alice, 3, "stale").value);
  EXPECT_EQ(decrypt_message(bob.epochs.at(4), stale, alice.identity.ik_sign_pub()).error(),
            CryptoError(CryptoError::EpochMismatch{4, 3}));
  EXPECT_EQ(text_of(bob.open(SpaceWireEvent{stale})), "stale");

  // Forgeries: a changed commit, a commit signed by Carol in Alice's name,
  // and a message whose sender was swapped.
  SpaceWireEvent tampered = carry(SpaceWireEvent{*rotation});
  // The edit comes after signing and after transport, so the record is well formed and only the
  // signature can expose it. It also shows that the reason text is covered by the signature.
  std::get<A::RotateEpoch>(std::get<SignedSpaceCommit>(tampered.value).action.value).reason = "forged";
  EXPECT_EQ(bob.verify(tampered), std::unexpected(CryptoError(CryptoError::InvalidSignature{})));

  SignedSpaceCommit impostor = *SignedSpaceCommit::build_and_sign(carol.identity, "commit-x", kSpace, 4, 6000,
                                                                  {A::RemoveMember{bob.identity.peer_id(), 5,
                                                                                   SecretText("AAAA")}});
  // Changing the actor makes Bob look up Alice's key, and Carol's signature fails under it. The
  // placeholder secret in the action is never decoded, because verification comes first.
  impostor.actor_peer_id = alice.identity.peer_id();
  EXPECT_EQ(bob.verify(carry(SpaceWireEvent{impostor})),
            std::unexpected(CryptoError(CryptoError::InvalidSignature{})));

  GroupCiphertext swapped = std::get<GroupCiphertext>(m4.value);
  swapped.sender_peer_id = alice.identity.peer_id();
  // The state is captured as text so that all of it can be compared. A refused message must not
  // advance a chain, keep a key or create a chain for the claimed sender, or a forgery could block
  // the genuine messages that follow.
  const std::string before = json::to_compact(bob.epochs.at(4));
  EXPECT_EQ(bob.open(carry(SpaceWireEvent{swapped})).error(), CryptoError(CryptoError::InvalidSignature{}));
  EXPECT_EQ(json::to_compact(bob.epochs.at(4)), before);
}

TEST_F(WorkspaceFlow, EveryEventKindTravelsInsideABody) {
  // Adds the kinds the conversation above does not use: edits, deletions, file chunks and call
  // signals. The message and attachment they refer to need not exist, because only transport and
  // signature are tested.
  const std::vector<std::uint8_t> chunk{9, 8, 7};
  const std::vector<SpaceWireEvent> events{
      {*SignedSpaceMessageEdit::build_and_sign(alice.identity, kSpace, kChannel, "m", "edited", 1)},
      {*SignedSpaceMessageDelete::build_and_sign(alice.identity, kSpace, kChannel, "m", 1)},
      {*SignedSpaceFileChunk::build_and_sign(alice.identity, kSpace, "att_1", 0, 1, chunk, 1)},
      {*SignedSpaceHuddleSignal::build_and_sign(alice.identity, kSpace, kChannel, bob.identity.peer_id(),
                                                HuddleSignalKind::Offer, false, "v=0", std::nullopt, 1)},
  };
  for (const auto& event : events) {
    const SpaceWireEvent back = carry(event);
    // Bob verifies the copy that came out of the body, not the original, so a field changed in
    // transit would break the signature.
    EXPECT_TRUE(bob.verify(back)) << event.event_type();
  }
}

}  // namespace
}  // namespace quorvane::crypto::group
