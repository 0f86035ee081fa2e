/*
 * Tests the byte layouts, the payload JSON and the sealing and opening of channel messages. The
 * layout tests compare against spelled-out bytes and text, so a change of format shows up even if
 * both directions change together. The fixture derives separate epoch states from one secret and
 * one member list, so a sender and its receivers agree on keys without sharing an object. Many
 * tests compare a state's compact JSON before and after a refused message to show that nothing
 * moved.
 */
#include "crypto/group/group_message.hpp"

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "common/hex.hpp"
#include "crypto/group/group_testkit.hpp"
#include "crypto/group/signature.hpp"

namespace quorvane::crypto::group {
namespace {

using testkit::as_string;
using testkit::raw;

// Built by count, because a string made from a plain zero literal would come out empty. It serves
// as the separator in the expected bytes and as a forbidden character in channel ids.
const std::string Z(1, '\0');
const std::string kSpace = "spc_0123456789abcdef";
const std::string kChannel = "ch_0123456789ab";

TEST(GroupMessageLayout, AssociatedDataAndSignedText) {
  // Each byte of the two numbers differs, so a wrong byte order or width would show: the epoch
  // takes eight bytes and the generation four, both with the highest byte first.
  auto aad = build_message_aad("spc_1", "ch_1", 0x0102030405060708, 0x0a0b0c0d, "quor_a", std::string("root"));
  ASSERT_TRUE(aad);
  const std::string expected = "quorvane:mls:msg:v1:spc_1" + Z + "ch_1" + Z + raw({1, 2, 3, 4, 5, 6, 7, 8}) +
                               raw({10, 11, 12, 13}) + "quor_a" + Z + "root";
  EXPECT_EQ(as_string(*aad), expected);

  // A missing thread root and an empty one give the same bytes. The zero byte before the root
  // stays in both, so only the four letters of "root" are cut from the expected text.
  auto without_root = build_message_aad("spc_1", "ch_1", 0x0102030405060708, 0x0a0b0c0d, "quor_a", std::nullopt);
  auto empty_root = build_message_aad("spc_1", "ch_1", 0x0102030405060708, 0x0a0b0c0d, "quor_a", std::string());
  ASSERT_TRUE(without_root && empty_root);
  EXPECT_EQ(as_string(*without_root), expected.substr(0, expected.size() - 4));
  EXPECT_EQ(*without_root, *empty_root);

  const std::vector<std::uint8_t> ciphertext{1, 2, 3};
  const SecretVector signed_text = message_signed_text(*aad, ciphertext);
  // 52 is the 20 characters of the signature prefix plus 32 bytes that take the place of the
  // ciphertext, which here is only three bytes long.
  EXPECT_EQ(signed_text.size(), aad->size() + 52);
  EXPECT_EQ(as_string(signed_text),
            "quorvane:mls:sig:v1:" + expected +
                as_string(*hex::decode("039058c6f2c0cb492c533b0a4d14ef77cc0f78abccced5287d84a1a2011cfb81")));

  // The zero byte separates fields, so an id containing one could make two different sets of
  // fields produce the same bytes.
  auto refused = build_message_aad("spc_1", "ch" + Z + "1", 1, 0, "quor_a", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "serialization error: field `channel_id` must not contain a zero byte");
}

TEST(GroupMessageLayout, PayloadJson) {
  // Empty optional fields are written as null, not left out, and the fields keep the order of
  // json_fields.
  GroupPlaintextPayload payload{"m1", "hi \"you\"", -3, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(json::to_compact(payload),
            R"({"msg_id":"m1","text":"hi \"you\"","sent_at_ms":-3,"thread_root_id":null,"attachment":null,)"
            R"("expires_at_ms":null})");
  payload.thread_root_id = "r";
  payload.expires_at_ms = 9;
  payload.attachment = AttachmentPayload{"att_1", "a.txt", "text/plain", 3, std::string(64, 'a'), "AQID", 0};
  EXPECT_EQ(json::to_compact(payload),
            R"({"msg_id":"m1","text":"hi \"you\"","sent_at_ms":-3,"thread_root_id":"r","attachment":)"
            R"({"attachment_id":"att_1","filename":"a.txt","mime_type":"text/plain","size_bytes":3,"sha256_hex":")" +
                std::string(64, 'a') + R"(","data_b64":"AQID","chunk_count":0},"expires_at_ms":9})");
  // Whitespace around the document is accepted, and a payload with its optional fields filled
  // survives the round trip.
  auto back = json::from_text<GroupPlaintextPayload>(" " + json::to_compact(payload) + "\n");
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, payload);

  // Unknown keys are ignored, keys may come in a different order, and absent optional fields read
  // as empty.
  auto sparse = json::from_text<GroupPlaintextPayload>(R"({"x":1,"sent_at_ms":1,"text":"t","msg_id":"m"})");
  ASSERT_TRUE(sparse) << sparse.error().to_string();
  EXPECT_FALSE(sparse->attachment);
  // A payload may also be an array in field order, but then all six elements are required: three
  // or seven are refused, even though the last three may be null.
  auto array = json::from_text<GroupPlaintextPayload>(R"(["m","t",1,null,null,null])");
  EXPECT_TRUE(array);
  EXPECT_EQ(json::from_text<GroupPlaintextPayload>(R"(["m","t",1])").error().message,
            "invalid length 3, expected struct GroupPlaintextPayload with 6 elements");
  EXPECT_FALSE(json::from_text<GroupPlaintextPayload>(R"(["m","t",1,null,null,null,null])"));
  EXPECT_EQ(json::from_text<GroupPlaintextPayload>("5").error().message,
            "invalid type: integer `5`, expected struct GroupPlaintextPayload");
  // A second value after the payload is refused, although the first one is complete by itself.
  EXPECT_FALSE(json::from_text<GroupPlaintextPayload>(R"({"msg_id":"m","text":"t","sent_at_ms":1} {})"));
}

// Holds three members of one workspace. Each call of state_for gives an independent state, so two
// calls stand for two devices that joined the same epoch.
class GroupMessages : public ::testing::Test {
 protected:
  IdentityKeyPair alice = testkit::identity(1);
  IdentityKeyPair bob = testkit::identity(60);
  IdentityKeyPair carol = testkit::identity(120);
  std::vector<SpaceMemberRecord> members{testkit::member_of(alice, SpaceRole::Owner),
                                         testkit::member_of(bob, SpaceRole::Member),
                                         testkit::member_of(carol, SpaceRole::Member)};
  Key32 secret = Key32(testkit::key_filled(0x42));

  // Reads `members` when called, so a test can edit the list first and get a state that differs
  // from those made earlier.
  GroupEpochState state_for(std::uint64_t epoch = 1) {
    auto state = GroupEpochState::from_epoch_secret(kSpace, epoch, secret, members);
    EXPECT_TRUE(state);
    return *state;
  }

  GroupCiphertext send(GroupEpochState& state, const IdentityKeyPair& sender, std::string text,
                       std::optional<std::string> thread = std::nullopt) {
    auto sealed = encrypt_message_full(state, sender, kChannel, std::move(thread), "id-" + text, text, std::nullopt,
                                       std::nullopt, 1000);
    // EXPECT is used because ASSERT returns without a value and so cannot stand in a function that
    // returns one.
    EXPECT_TRUE(sealed) << sealed.error();
    return *sealed;
  }

  // `count` messages from one sender, generations 0 to count - 1.
  std::vector<GroupCiphertext> burst(const IdentityKeyPair& sender, int count) {
    // The state is local, so each burst starts at generation 0 and the caller is free to deliver
    // its messages in another order or not at all.
    GroupEpochState state = state_for();
    std::vector<GroupCiphertext> out;
    for (int i = 0; i < count; ++i) out.push_back(send(state, sender, "m" + std::to_string(i)));
    return out;
  }

  // Turns a failure into text, so one comparison covers success and content and prints the error
  // when it fails.
  static std::string text_of(const CryptoResult<GroupPlaintextPayload>& payload) {
    return payload ? payload->text : "error: " + payload.error().to_string();
  }
};

TEST_F(GroupMessages, SealsForEveryMemberAndAdvancesTheSenderChain) {
  GroupEpochState sender_state = state_for();
  const GroupCiphertext first = send(sender_state, alice, "hello", "root-1");
  const GroupCiphertext second = send(sender_state, alice, "again");
  EXPECT_EQ(first.generation, 0u);
  EXPECT_EQ(second.generation, 1u);
  EXPECT_EQ(first.sender_peer_id, alice.peer_id());
  EXPECT_EQ(first.space_id, kSpace);
  EXPECT_EQ(first.epoch, 1u);
  EXPECT_EQ(first.thread_root_id, "root-1");
  // A signature of 64 bytes takes 88 base64 characters, including two of padding.
  EXPECT_EQ(first.signature_b64.size(), 88u);
  EXPECT_EQ(first.confirmation_tag_short, hex::encode(std::span(sender_state.confirmation_tag).first(8)));
  ASSERT_EQ(sender_state.sender_chains.size(), 1u);
  EXPECT_EQ(sender_state.sender_chains[0].next_generation, 2u);

  // Bob and Carol each open it with their own copy of the epoch.
  for (int receiver = 0; receiver < 2; ++receiver) {
    GroupEpochState state = state_for();
    auto opened = decrypt_message(state, first, alice.ik_sign_pub());
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->msg_id, "id-hello");
    EXPECT_EQ(opened->text, "hello");
    EXPECT_EQ(opened->sent_at_ms, 1000);
    EXPECT_EQ(opened->thread_root_id, "root-1");
    // Generation 0 was the next one expected, so no key had to be kept.
    EXPECT_TRUE(state.skipped_keys.empty());
    EXPECT_EQ(text_of(decrypt_message(state, second, alice.ik_sign_pub())), "again");
    EXPECT_EQ(state.sender_chains[0].next_generation, 2u);
  }
}

// The signature alone tells whether the sender vouched for a message's
// epoch and place, without the epoch's keys.
TEST_F(GroupMessages, SignatureChecksWithoutTheEpochState) {
  // Epoch 7 differs from the fixture's default, and no state is handed to the checks that follow.
  GroupEpochState state = state_for(7);
  const GroupCiphertext genuine = send(state, alice, "at seven", "root");
  EXPECT_TRUE(verify_message_signature(genuine, alice.ik_sign_pub()));
  EXPECT_FALSE(verify_message_signature(genuine, bob.ik_sign_pub()));
  // Edits a copy and leaves its signature alone, so each result shows whether the edited field is
  // covered by the signature.
  const auto changed = [&](auto change) {
    GroupCiphertext copy = genuine;
    change(copy);
    return verify_message_signature(copy, alice.ik_sign_pub());
  };
  for (const auto& result : {changed([](GroupCiphertext& m) { m.epoch = 8; }),
                             changed([](GroupCiphertext& m) { m.channel_id = "other"; }),
                             changed([](GroupCiphertext& m) { m.generation = 1; }),
                             changed([](GroupCiphertext& m) { m.thread_root_id.reset(); }),
                             changed([](GroupCiphertext& m) { m.ciphertext[0] ^= 1; })}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "invalid cryptographic signature");
  }
}

TEST_F(GroupMessages, LateMessagesUseKeptKeysOnce) {
  const auto messages = burst(alice, 6);
  GroupEpochState state = state_for();
  // Opening generation 5 first makes the receiver pass 0 to 4, whose keys are kept in that order.
  EXPECT_EQ(text_of(decrypt_message(state, messages[5], alice.ik_sign_pub())), "m5");
  ASSERT_EQ(state.skipped_keys.size(), 5u);
  for (std::uint32_t g = 0; g < 5; ++g) EXPECT_EQ(state.skipped_keys[g].generation, g);
  EXPECT_EQ(state.sender_chains[0].next_generation, 6u);

  const GroupEpochState before_late = state;
  EXPECT_EQ(text_of(decrypt_message(state, messages[2], alice.ik_sign_pub())), "m2");
  ASSERT_EQ(state.skipped_keys.size(), 4u);
  // Key 2 has left the list 0, 1, 2, 3, 4, so index 2 now holds generation 3. Using a kept key
  // does not move the chain.
  EXPECT_EQ(state.skipped_keys[2].generation, 3u);
  EXPECT_EQ(state.sender_chains, before_late.sender_chains);

  const std::string after_late = json::to_compact(state);
  // The second try finds no kept key and falls through to the chain, which stands at 6 and refuses
  // generation 2.
  EXPECT_EQ(decrypt_message(state, messages[2], alice.ik_sign_pub()).error(),
            CryptoError(CryptoError::DecryptionFailed{}));
  EXPECT_EQ(json::to_compact(state), after_late);
}

TEST_F(GroupMessages, SkipsAtMost256GenerationsAtOnce) {
  // Generations 0 to 257, one more than a fresh receiver can reach in a single step.
  const auto messages = burst(alice, 258);
  GroupEpochState state = state_for();
  const std::string untouched = json::to_compact(state);
  // The gap is 257 - 0 = 257, over the limit of 256. The next message tried has a gap of exactly
  // 256 and opens.
  EXPECT_EQ(decrypt_message(state, messages[257], alice.ik_sign_pub()).error(),
            CryptoError(CryptoError::SkippedMessageLimitExceeded{256}));
  EXPECT_EQ(json::to_compact(state), untouched);
  EXPECT_EQ(text_of(decrypt_message(state, messages[256], alice.ik_sign_pub())), "m256");
  // Keys 0 to 255 are kept. Key 256 was used at once and never enters the list.
  EXPECT_EQ(state.skipped_keys.size(), 256u);
  EXPECT_EQ(state.sender_chains[0].next_generation, 257u);
}

TEST_F(GroupMessages, KeepsAtMost512KeysAcrossSenders) {
  // 257 messages let a receiver open generation 256 first and keep 256 keys. Doing so for two
  // senders fills the list to exactly 512.
  const auto from_alice = burst(alice, 257);
  const auto from_bob = burst(bob, 257);
  const auto from_carol = burst(carol, 2);
  GroupEpochState state = state_for();
  ASSERT_TRUE(decrypt_message(state, from_alice[256], alice.ik_sign_pub()));
  ASSERT_TRUE(decrypt_message(state, from_bob[256], bob.ik_sign_pub()));
  EXPECT_EQ(state.skipped_keys.size(), 512u);

  // Carol's generation 1 passes over her generation 0. Keeping that key needs room, so the oldest
  // entry, Alice's generation 0, is dropped.
  ASSERT_TRUE(decrypt_message(state, from_carol[1], carol.ik_sign_pub()));
  ASSERT_EQ(state.skipped_keys.size(), 512u);
  EXPECT_EQ(state.skipped_keys.front().sender_peer_id, alice.peer_id());
  EXPECT_EQ(state.skipped_keys.front().generation, 1u);
  EXPECT_EQ(state.skipped_keys.back().sender_peer_id, carol.peer_id());
  EXPECT_EQ(state.skipped_keys.back().generation, 0u);

  // Alice's chain stands at 257 and her key 0 is gone, so this message can no longer be opened,
  // while her key 1 and Carol's key 0 are still there.
  EXPECT_EQ(decrypt_message(state, from_alice[0], alice.ik_sign_pub()).error(),
            CryptoError(CryptoError::DecryptionFailed{}));
  EXPECT_EQ(text_of(decrypt_message(state, from_alice[1], alice.ik_sign_pub())), "m1");
  EXPECT_EQ(text_of(decrypt_message(state, from_carol[0], carol.ik_sign_pub())), "m0");
}

TEST_F(GroupMessages, EveryFailureLeavesTheStateByteForByte) {
  GroupEpochState sender_state = state_for();
  const GroupCiphertext good = send(sender_state, alice, "x", "root");
  const CryptoError invalid_signature = CryptoError::InvalidSignature{};

  struct Case {
    std::string name;
    std::function<void(GroupCiphertext&)> change;
    CryptoError error;
  };
  // The expected errors also fix the order of the checks. The first two cases stop at the
  // workspace and epoch check; the workspace case reports epochs 1 and 1 because only the
  // workspace differs. Cutting the signature to 86 characters removes its padding, and 63 bytes
  // are one too few; both count as an invalid signature. The zero byte is refused while the
  // associated data is built, before the signature is looked at, hence the different error.
  const Case cases[] = {
      {"other workspace", [](auto& m) { m.space_id = "spc_other"; }, CryptoError::EpochMismatch{1, 1}},
      {"other epoch", [](auto& m) { m.epoch = 2; }, CryptoError::EpochMismatch{1, 2}},
      {"channel", [](auto& m) { m.channel_id = "ch_other"; }, invalid_signature},
      {"thread root", [](auto& m) { m.thread_root_id = "other"; }, invalid_signature},
      {"no thread root", [](auto& m) { m.thread_root_id.reset(); }, invalid_signature},
      {"generation", [](auto& m) { m.generation = 1; }, invalid_signature},
      {"sender", [](auto& m) { m.sender_peer_id = "quor_other"; }, invalid_signature},
      {"ciphertext byte", [](auto& m) { m.ciphertext[0] ^= 1; }, invalid_signature},
      {"unpadded signature", [](auto& m) { m.signature_b64.resize(86); }, invalid_signature},
      {"short signature", [](auto& m) { m.signature_b64 = base64::encode(std::vector<std::uint8_t>(63)); },
       invalid_signature},
      {"zero byte in channel", [](auto& m) { m.channel_id += Z; },
       CryptoError::Serialization{"field `channel_id` must not contain a zero byte"}},
  };
  for (const auto& c : cases) {
    // A fresh state for each case keeps one case from hiding or causing a failure in the next.
    GroupEpochState state = state_for();
    const std::string before = json::to_compact(state);
    GroupCiphertext changed = good;
    c.change(changed);
    auto result = decrypt_message(state, changed, alice.ik_sign_pub());
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    EXPECT_EQ(json::to_compact(state), before) << c.name;
  }

  GroupEpochState state = state_for();
  const std::string before = json::to_compact(state);
  // The message is intact here and the key is wrong. Bob's real key and 32 bytes of 0xff give the
  // same error, so a caller need not tell them apart.
  EXPECT_EQ(decrypt_message(state, good, bob.ik_sign_pub()).error(), invalid_signature);
  PublicKey32 not_a_point{};
  not_a_point.fill(0xff);
  EXPECT_EQ(decrypt_message(state, good, not_a_point).error(), invalid_signature);
  EXPECT_EQ(json::to_compact(state), before);

  GroupCiphertext other_tag = good;
  // The short tag is part of neither the associated data nor the signed text, and opening does not
  // compare it, so a different tag changes nothing.
  other_tag.confirmation_tag_short = "ffffffffffffffff";
  EXPECT_EQ(text_of(decrypt_message(state, other_tag, alice.ik_sign_pub())), "x");
}

TEST_F(GroupMessages, DifferentMemberListsFailAtAuthentication) {
  GroupEpochState sender_state = state_for();
  const GroupCiphertext message = send(sender_state, alice, "x");
  // Only Carol's role differs; the epoch secret is the same. Alice's signature still verifies, so
  // the message gets as far as decryption and fails there, which shows that the member list enters
  // the keys.
  members[2].role = SpaceRole::Admin;
  GroupEpochState diverged = state_for();
  const std::string before = json::to_compact(diverged);
  EXPECT_EQ(decrypt_message(diverged, message, alice.ik_sign_pub()).error(),
            CryptoError(CryptoError::DecryptionFailed{}));
  EXPECT_EQ(json::to_compact(diverged), before);
}

TEST_F(GroupMessages, RefusesAPlaintextThatIsNotAPayload) {
  // A sender who signs and seals bytes that are not a payload.
  GroupEpochState sender_state = state_for();
  // Repeats the steps of encrypt_message_full by hand, because that function can only seal a
  // well-formed payload. The generation 0 in the associated data matches the fresh chain.
  const auto index = *ensure_sender_chain(sender_state, alice.peer_id());
  const ChainStep step = kdf_ck(sender_state.sender_chains[index].chain_key);
  const auto aad = *build_message_aad(kSpace, kChannel, 1, 0, alice.peer_id(), std::nullopt);
  const auto material = *derive_msg_aead_material(step.message_key);
  // Valid JSON, but with a number where msg_id needs a string. The 1 is the eleventh character,
  // which is the column the error names.
  const std::string not_json = "{\"msg_id\":1}";
  const std::vector<std::uint8_t> plaintext(not_json.begin(), not_json.end());
  auto ciphertext = *aead_encrypt(material.key, material.nonce, plaintext, aad);
  GroupCiphertext message{kSpace, kChannel, 1, 0, alice.peer_id(), std::nullopt, ciphertext,
                          sign_base64(alice, message_signed_text(aad, ciphertext)), "00"};

  GroupEpochState state = state_for();
  const std::string before = json::to_compact(state);
  auto result = decrypt_message(state, message, alice.ik_sign_pub());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(),
            "serialization error: invalid type: integer `1`, expected a string at line 1 column 11");
  // Decryption itself succeeded here. The state still must not move, since the chain path replaces
  // it only after the payload has been parsed.
  EXPECT_EQ(json::to_compact(state), before);
}

TEST_F(GroupMessages, EncryptionFailureCreatesTheChainButDoesNotAdvanceIt) {
  GroupEpochState state = state_for();
  // The zero byte makes the associated data fail, which happens after the sender's chain was
  // created and before it is advanced.
  auto sealed = encrypt_message_full(state, alice, "ch" + Z, std::nullopt, "m", "t", std::nullopt, std::nullopt, 1);
  ASSERT_FALSE(sealed);
  EXPECT_TRUE(sealed.error().is<CryptoError::Serialization>());
  ASSERT_EQ(state.sender_chains.size(), 1u);
  EXPECT_EQ(state.sender_chains[0].next_generation, 0u);
  // Comparing with a newly created chain covers the chain key as well as the counter.
  GroupEpochState fresh = state_for();
  ASSERT_TRUE(ensure_sender_chain(fresh, alice.peer_id()));
  EXPECT_EQ(state.sender_chains, fresh.sender_chains);
}

TEST_F(GroupMessages, GenerationSaturatesAtTheTop) {
  GroupEpochState sender_state = state_for();
  ASSERT_TRUE(ensure_sender_chain(sender_state, alice.peer_id()));
  // Set by hand, since reaching this value by sending would take over four billion messages. The
  // chain key is still the initial one.
  sender_state.sender_chains[0].next_generation = 4294967295u;
  // Copied before sending, so the receiver starts with the same chain key and the same raised
  // counter.
  GroupEpochState receiver_state = sender_state;
  const GroupCiphertext last = send(sender_state, alice, "a");
  EXPECT_EQ(last.generation, 4294967295u);
  EXPECT_EQ(sender_state.sender_chains[0].next_generation, 4294967295u);
  // The counter stays at the top, but the chain key has stepped, so the two messages share a
  // generation and use different keys.
  const GroupCiphertext after = send(sender_state, alice, "b");
  EXPECT_EQ(after.generation, 4294967295u);
  EXPECT_EQ(text_of(decrypt_message(receiver_state, last, alice.ik_sign_pub())), "a");
  EXPECT_EQ(receiver_state.sender_chains[0].next_generation, 4294967295u);
  // Opens because the messages arrive in the order they were sent: the gap is 0 both times, and
  // each opening steps the receiver's chain key once.
  EXPECT_EQ(text_of(decrypt_message(receiver_state, after, alice.ik_sign_pub())), "b");
}

TEST_F(GroupMessages, CarriesAttachmentsAndReadsLegacyCiphertextArrays) {
  GroupEpochState sender_state = state_for();
  const std::vector<std::uint8_t> file{'a', 'b', 'c'};
  auto attachment = AttachmentPayload::from_raw_bytes("att_1", "f.txt", "text/plain", file);
  ASSERT_TRUE(attachment);
  auto sealed = encrypt_message_full(sender_state, alice, kChannel, std::nullopt, "m", "with file", *attachment, 5000,
                                     1000);
  ASSERT_TRUE(sealed);

  // Rewrites the sealed message so that its ciphertext is an array of numbers, then reads it back.
  // The reader takes this form too and gives an equal message.
  nlohmann::ordered_json as_json = json::to_value(*sealed);
  nlohmann::ordered_json bytes = nlohmann::ordered_json::array();
  for (const auto b : sealed->ciphertext) bytes.push_back(b);
  as_json["ciphertext"] = bytes;
  auto legacy = json::from_text<GroupCiphertext>(json::dump_compact(as_json));
  ASSERT_TRUE(legacy) << legacy.error().to_string();
  EXPECT_EQ(*legacy, *sealed);

  GroupEpochState state = state_for();
  // The signature covers the ciphertext bytes, not their JSON form, so it still verifies after the
  // rewrite.
  auto opened = decrypt_message(state, *legacy, alice.ik_sign_pub());
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->attachment, *attachment);
  EXPECT_EQ(opened->expires_at_ms, 5000);
}

}  // namespace
}  // namespace quorvane::crypto::group
