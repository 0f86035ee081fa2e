/*
 * Pins the derivation, hashing, storage and wiping of an epoch's key state. The member list and
 * epoch are hashed into a context digest, that digest and the epoch secret yield the application
 * secret and confirmation tag, and sender chains are added later on demand. The checks use known
 * digests, a hand-built hash input and pairs of states that must agree or differ. The rest covers
 * Base64 secrets, the exact JSON text and its parse errors, and key bytes being zero after removal
 * or destruction.
 */
#include "crypto/group/epoch_state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "common/hex.hpp"
#include "crypto/group/group_testkit.hpp"

namespace quorvane::crypto::group {
namespace {

using testkit::key_filled;
using ::testing::StartsWith;

// Fills the secret with 0, 1, 2 up to 31, so every byte differs and a reordered or repeated byte
// would show up in the known digests.
Key32 counting_secret() {
  Key32 secret;
  for (std::uint8_t i = 0; i < 32; ++i) {
    secret.data()[i] = i;
  }
  return secret;
}

// Varies only the four hashed fields. The display name and the two joining values stay fixed,
// since they play no part in the context hash.
SpaceMemberRecord member(std::string peer_id, std::uint8_t sign, std::uint8_t dh, SpaceRole role) {
  return SpaceMemberRecord{std::move(peer_id), "x", key_filled(sign), key_filled(dh), role, 1, 1};
}

// Lists quor_b before quor_a on purpose: the known digests then come out right only if the members
// are sorted before hashing.
std::vector<SpaceMemberRecord> two_members() {
  return {member("quor_b", 0xb1, 0xb2, SpaceRole::Member), member("quor_a", 0xa1, 0xa2, SpaceRole::Owner)};
}

// Suits only member lists that must be accepted. A failed EXPECT does not leave the function, so
// the result is dereferenced either way; a refusal has to be tested by calling from_epoch_secret
// directly.
GroupEpochState build(std::string space_id, std::uint64_t epoch, const std::vector<SpaceMemberRecord>& members) {
  auto state = GroupEpochState::from_epoch_secret(std::move(space_id), epoch, counting_secret(), members);
  EXPECT_TRUE(state);
  return *state;
}

const std::string kSpace = "spc_0123456789abcdef";

// Values computed independently from the key schedule's description.
TEST(GroupEpochState, DerivesTheKnownKeySchedule) {
  GroupEpochState state = build(kSpace, 7, two_members());
  EXPECT_EQ(hex::encode(state.group_context_hash),
            "c61d5b9bc601740d11b0c3bd080444be7dd462f05d636df1dc7d2366967548b4");
  EXPECT_EQ(hex::encode(state.application_secret.span()),
            "5adbf1c9be5c497f5f699de7fce18026654d2c9bcec2085bdd392eb5854b9365");
  EXPECT_EQ(hex::encode(state.confirmation_tag), "bff74aa884ab6bcf06cb5a618d6ecb1f199be3884c1f7b1173e126ea5e176ef3");
  EXPECT_EQ(state.space_id, kSpace);
  EXPECT_EQ(state.epoch, 7u);
  EXPECT_EQ(state.epoch_secret, counting_secret());
  EXPECT_TRUE(state.sender_chains.empty());
  EXPECT_TRUE(state.skipped_keys.empty());

  // A new state holds no chains; the first request for a sender appends one at index 0 with its
  // derived key, still at generation 0.
  auto index = ensure_sender_chain(state, "quor_a");
  ASSERT_TRUE(index);
  EXPECT_EQ(*index, 0u);
  EXPECT_EQ(hex::encode(state.sender_chains[0].chain_key.span()),
            "7facaf449cb5e3d492aac144b90b5501f1b7544b81e6900a011452964a380d6d");
  EXPECT_EQ(state.sender_chains[0].next_generation, 0u);
}

TEST(GroupEpochState, HashesTheDocumentedLayout) {
  EXPECT_EQ(hex::encode(compute_group_context_hash(kSpace, 7, {}).value()),
            "25b374ce1bec32c6ecca8a434af0386960396c7183c877b7149e3cbe0b5daf03");

  // The expected bytes are assembled by hand, so a change in field order, separators or number
  // width fails here even if both sides of a conversation would still agree with each other.
  const std::vector<SpaceMemberRecord> one{member("p", 0x11, 0x22, SpaceRole::Guest)};
  std::vector<std::uint8_t> expected;
  auto append = [&](std::string_view text) { expected.insert(expected.end(), text.begin(), text.end()); };
  append("Quorvane_MLS_GroupContext_v1");
  append("s");
  // Epoch 258 is 0x0102, written as eight big-endian bytes: six zeros, then 1 and 2. The workspace
  // id has no zero byte of its own after it. A two-byte value also exposes a swapped byte order,
  // which a one-digit epoch would show less clearly.
  for (const std::uint8_t b : {0, 0, 0, 0, 0, 0, 1, 2}) expected.push_back(b);
  append("p");
  // The zero byte ends the variable-length peer id. The two 32-byte keys need no separator, while
  // the role text, again of variable length, is closed by another zero.
  expected.push_back(0);
  expected.insert(expected.end(), 32, 0x11);
  expected.insert(expected.end(), 32, 0x22);
  append("guest");
  expected.push_back(0);
  EXPECT_EQ(compute_group_context_hash("s", 258, one), sha256(expected));
}

TEST(GroupEpochState, HashDependsOnExactlyTheHashedMemberFields) {
  const auto base = two_members();
  const Digest32 reference = compute_group_context_hash(kSpace, 7, base).value();

  // Swapping the input order must leave the digest alone, because members can reach two devices in
  // different orders.
  auto reversed = base;
  std::swap(reversed[0], reversed[1]);
  EXPECT_EQ(compute_group_context_hash(kSpace, 7, reversed), reference);

  // Renaming a member or altering when they joined must not change the digest, or peers with
  // differing copies of these details would derive different keys.
  auto renamed = base;
  renamed[0].display_name = "Someone else";
  renamed[0].joined_at_ms = 99;
  renamed[0].joined_epoch = 42;
  EXPECT_EQ(compute_group_context_hash(kSpace, 7, renamed), reference);

  // Each entry makes one change that must alter the digest: a role, one bit of a signing key, one
  // bit in the last byte of a DH key, and a repeated member, which is hashed twice instead of
  // being merged.
  std::vector<std::function<void(std::vector<SpaceMemberRecord>&)>> changes{
      [](auto& m) { m[0].role = SpaceRole::Admin; },
      [](auto& m) { m[0].ik_sign_pub[5] ^= 1; },
      [](auto& m) { m[1].ik_dh_pub[31] ^= 1; },
      [](auto& m) { m.push_back(m[0]); },
  };
  const GroupEpochState reference_state = build(kSpace, 7, base);
  for (const auto& change : changes) {
    // Every change starts from a new copy of the base list, so the effects do not add up and a
    // failure points to one field.
    auto members = base;
    change(members);
    EXPECT_NE(compute_group_context_hash(kSpace, 7, members), reference);
    const GroupEpochState state = build(kSpace, 7, members);
    // The epoch secret is the same in both states, so a difference here shows that the context
    // hash feeds into the two derived values as well.
    EXPECT_NE(state.application_secret, reference_state.application_secret);
    EXPECT_NE(state.confirmation_tag, reference_state.confirmation_tag);
  }
  EXPECT_NE(compute_group_context_hash("spc_other", 7, base), reference);
  EXPECT_NE(compute_group_context_hash(kSpace, 8, base), reference);

  // Equal peer ids keep their given order, and both are hashed.
  const std::vector<SpaceMemberRecord> twins{member("same", 1, 1, SpaceRole::Owner),
                                             member("same", 2, 2, SpaceRole::Owner)};
  // With equal ids the sort has nothing to order by and must be stable, so exchanging the twins
  // changes the hashed bytes and hence the digest.
  const std::vector<SpaceMemberRecord> swapped{twins[1], twins[0]};
  EXPECT_NE(compute_group_context_hash(kSpace, 7, twins), compute_group_context_hash(kSpace, 7, swapped));

  // A proper prefix sorts first: "quor_a" < "quor_aa" < "quor_b".
  const std::vector<SpaceMemberRecord> prefixes{member("quor_b", 3, 3, SpaceRole::Member),
                                                member("quor_aa", 2, 2, SpaceRole::Member),
                                                member("quor_a", 1, 1, SpaceRole::Member)};
  // Already sorted, this list gives the digest the shuffled one must match.
  const std::vector<SpaceMemberRecord> in_order{prefixes[2], prefixes[1], prefixes[0]};
  EXPECT_EQ(compute_group_context_hash(kSpace, 7, prefixes), compute_group_context_hash(kSpace, 7, in_order));
}

TEST(GroupEpochState, RefusesAPeerIdThatCouldImitateTwoMembers) {
  // One record whose peer id carries a separator, keys and a role would
  // otherwise hash exactly like the two-member list it imitates.
  const auto honest = two_members();
  // The id spells out quor_a, a zero, its two keys, "owner", another zero and then quor_b.
  // Followed by the record's own keys and role, that equals the sorted bytes of the honest list,
  // where the first record ends exactly at the second zero.
  std::string crafted_id = "quor_a";
  crafted_id.push_back('\0');
  crafted_id.append(32, static_cast<char>(0xa1));
  crafted_id.append(32, static_cast<char>(0xa2));
  crafted_id.append("owner");
  crafted_id.push_back('\0');
  crafted_id.append("quor_b");
  const std::vector<SpaceMemberRecord> imitation{member(crafted_id, 0xb1, 0xb2, SpaceRole::Member)};

  // The refusal has to come back through from_epoch_secret, not only from the hash function, so
  // that no state is ever built from such a list.
  const auto refused = GroupEpochState::from_epoch_secret(kSpace, 7, counting_secret(), imitation);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CryptoError(CryptoError::Serialization{"field `peer_id` must not contain a zero byte"}));
  EXPECT_TRUE(GroupEpochState::from_epoch_secret(kSpace, 7, counting_secret(), honest));
}

TEST(GroupEpochState, CreatesEachSenderChainOnce) {
  GroupEpochState state = build(kSpace, 7, two_members());
  // Indexes follow the order of first request: quor_a gets 0, quor_b gets 1, and asking for quor_a
  // again finds 0 without growing the list.
  EXPECT_EQ(*ensure_sender_chain(state, "quor_a"), 0u);
  EXPECT_EQ(*ensure_sender_chain(state, "quor_b"), 1u);
  EXPECT_EQ(*ensure_sender_chain(state, "quor_a"), 0u);
  EXPECT_EQ(state.sender_chains.size(), 2u);
  EXPECT_NE(state.sender_chains[0].chain_key, state.sender_chains[1].chain_key);

  // Every member derives the same chain for a sender.
  GroupEpochState other = build(kSpace, 7, two_members());
  // Here quor_b is asked for first and lands at index 0 instead of 1, yet its whole chain is
  // equal. The key depends on the sender and the epoch, not on the position in the list.
  EXPECT_EQ(*ensure_sender_chain(other, "quor_b"), 0u);
  EXPECT_EQ(other.sender_chains[0], state.sender_chains[1]);
}

TEST(GroupEpochState, DecodesOnlyCanonical32ByteSecrets) {
  const Key32 secret = counting_secret();
  // 32 bytes are ten groups of three plus two left over, which gives 40 + 4 = 44 characters ending
  // in a single '='.
  const std::string text = base64::encode(secret.span());
  ASSERT_EQ(text.size(), 44u);
  ASSERT_EQ(text.back(), '=');
  auto decoded = decode_secret_32(text);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, secret);

  const std::vector<std::uint8_t> b31(31, 7);
  const std::vector<std::uint8_t> b33(33, 7);
  // Each pair holds an input and the length reported for it. Missing padding, a trailing newline,
  // a leading space and foreign characters all report 0, while well-formed text of the wrong size
  // reports its real length, 31 or 33.
  const std::pair<std::string, std::size_t> failures[] = {
      {text.substr(0, 43), 0},   {text + "\n", 0},          {" " + text, 0}, {"!!!!", 0},
      {base64::encode(b31), 31}, {base64::encode(b33), 33}, {"", 0},
  };
  for (const auto& [input, actual] : failures) {
    auto result = decode_secret_32(input);
    ASSERT_FALSE(result) << input;
    EXPECT_EQ(result.error(), CryptoError(CryptoError::InvalidKeyLength{32, actual})) << input;
  }
  EXPECT_EQ(decode_secret_32(text.substr(0, 43)).error().to_string(), "invalid key length: expected 32, got 0");
}

TEST(GroupEpochState, StoredJsonRoundTripsAndIsStrict) {
  // The largest 64-bit epoch and, below, the largest 32-bit generation must survive unchanged; a
  // codec that went through a double would round the epoch, since a double is exact only up to
  // 2^53.
  GroupEpochState state = build(kSpace, 18446744073709551615ULL, two_members());
  ASSERT_TRUE(ensure_sender_chain(state, "quor_a"));
  state.sender_chains[0].next_generation = 4294967295u;
  state.skipped_keys.push_back(SkippedGroupKey{"quor_b", 3, Key32(key_filled(9))});

  const std::string text = json::to_compact(state);
  // Keys are stored as JSON arrays of decimal byte values, so three bytes 0, 1, 2 read [0,1,2],
  // with no spaces.
  auto key_text = [](std::span<const std::uint8_t> key) {
    std::string out = "[";
    for (std::size_t i = 0; i < key.size(); ++i) out += (i ? "," : "") + std::to_string(key[i]);
    return out + "]";
  };
  // Comparing the whole text fixes field names, field order and number format, all of which stored
  // records depend on.
  EXPECT_EQ(text, R"({"space_id":")" + kSpace + R"(","epoch":18446744073709551615,"epoch_secret":)" +
                      key_text(state.epoch_secret.span()) + R"(,"group_context_hash":)" +
                      key_text(state.group_context_hash) + R"(,"application_secret":)" +
                      key_text(state.application_secret.span()) + R"(,"confirmation_tag":)" +
                      key_text(state.confirmation_tag) +
                      R"(,"sender_chains":[{"sender_peer_id":"quor_a","next_generation":4294967295,"chain_key":)" +
                      key_text(state.sender_chains[0].chain_key.span()) +
                      R"(}],"skipped_keys":[{"sender_peer_id":"quor_b","generation":3,"message_key":)" +
                      key_text(key_filled(9)) + "}]}");
  auto back = json::from_text<GroupEpochState>(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, state);

  GroupEpochState fresh = build(kSpace, 1, {});
  const std::string fresh_text = json::to_compact(fresh);
  EXPECT_NE(fresh_text.find(R"("sender_chains":[],"skipped_keys":[])"), std::string::npos);

  auto error_of = [](const std::string& input) { return testkit::error_of(json::from_text<GroupEpochState>(input)); };
  std::string missing = fresh_text;
  // The erased piece is 18 characters long, comma included, so what remains is valid JSON that
  // lacks just this field. An absent list is an error and is not read as empty.
  missing.erase(missing.find(R"(,"skipped_keys":[])"), 18);
  EXPECT_THAT(error_of(missing), StartsWith("missing field `skipped_keys` "));

  std::string short_key = text;
  // Skipping the 13 characters of the name, colon and bracket lands on the first number. Removing
  // it with its comma leaves 31 elements.
  const auto chain_key = short_key.find(R"("chain_key":[)") + 13;
  short_key.erase(chain_key, short_key.find(',', chain_key) + 1 - chain_key);
  EXPECT_THAT(error_of(short_key), StartsWith("invalid length 31, expected an array of length 32 "));

  // Column 26 is the closing quote of the second name, so the duplicate is reported before its
  // value is read.
  EXPECT_EQ(error_of(R"({"space_id":"a","space_id":"a"})"), "duplicate field `space_id` at line 1 column 26");
  EXPECT_EQ(error_of("7"), "invalid type: integer `7`, expected struct GroupEpochState at line 1 column 1");
  EXPECT_THAT(error_of(R"({"sender_chains":{}})"), StartsWith("invalid type: map, expected a sequence"));
  EXPECT_THAT(error_of(R"({"sender_chains":[5]})"),
              StartsWith("invalid type: integer `5`, expected struct SenderChainState"));
  EXPECT_THAT(error_of(R"({"skipped_keys":[[]]})"),
              StartsWith("invalid length 0, expected struct SkippedGroupKey with 3 elements at"));
  // Column 7 is the closing bracket: the array ends after two of the eight elements.
  EXPECT_EQ(error_of(R"(["s",1])"),
            "invalid length 2, expected struct GroupEpochState with 8 elements at line 1 column 7");

  // The array form holds exactly one element per field.
  std::string as_array = "[\"" + kSpace + "\",1," + key_text(fresh.epoch_secret.span()) + "," +
                         key_text(fresh.group_context_hash) + "," + key_text(fresh.application_secret.span()) + "," +
                         key_text(fresh.confirmation_tag) + ",[],[]]";
  auto from_array = json::from_text<GroupEpochState>(as_array);
  ASSERT_TRUE(from_array) << from_array.error().to_string();
  EXPECT_EQ(*from_array, fresh);
  // Replacing the final bracket with ",[]]" adds a ninth element, which must be refused as firmly
  // as a missing one.
  EXPECT_FALSE(json::from_text<GroupEpochState>(as_array.substr(0, as_array.size() - 1) + ",[]]"));
}

TEST(GroupEpochState, CopiesAreDeep) {
  GroupEpochState state = build(kSpace, 1, two_members());
  ASSERT_TRUE(ensure_sender_chain(state, "quor_a"));
  // Flipping a key bit and adding an entry in the copy must leave the original as it was; shared
  // storage would let one holder advance another's chain.
  GroupEpochState copy = state;
  copy.sender_chains[0].chain_key.data()[0] ^= 1;
  copy.skipped_keys.push_back(SkippedGroupKey{"x", 0, Key32{}});
  EXPECT_NE(copy.sender_chains[0], state.sender_chains[0]);
  EXPECT_TRUE(state.skipped_keys.empty());
}

TEST(GroupEpochState, DestructionWipesEveryKey) {
  // The state is built in a local buffer by placement new, so its memory still belongs to the test
  // once the destructor has run and the inline key bytes can be inspected.
  alignas(GroupEpochState) unsigned char storage[sizeof(GroupEpochState)];
  auto* state = new (storage) GroupEpochState(build(kSpace, 1, two_members()));
  ASSERT_TRUE(ensure_sender_chain(*state, "quor_a"));
  // Room for four entries keeps the second push from reallocating, so both entries are built in
  // one buffer.
  state->skipped_keys.reserve(4);
  state->skipped_keys.push_back(SkippedGroupKey{"quor_b", 0, Key32(key_filled(0x5a))});
  state->skipped_keys.push_back(SkippedGroupKey{"quor_b", 1, Key32(key_filled(0x5b))});

  // A removed entry leaves zeros in the list's spare capacity.
  const std::uint8_t* vacated = state->skipped_keys[1].message_key.data();
  // Erasing the first entry moves the second into slot 0 and vacates slot 1, where the pointer was
  // taken. The erase does not reallocate, so that address remains inside the list's own buffer.
  state->skipped_keys.erase(state->skipped_keys.begin());
  EXPECT_TRUE(std::all_of(vacated, vacated + 32, [](std::uint8_t b) { return b == 0; }));

  // The addresses are taken while the object is alive. Only keys held inside the object are read
  // afterwards, as the lists' heap buffers have been released by then.
  const std::uint8_t* epoch_secret = state->epoch_secret.data();
  const std::uint8_t* application_secret = state->application_secret.data();
  state->~GroupEpochState();
  EXPECT_TRUE(std::all_of(epoch_secret, epoch_secret + 32, [](std::uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::all_of(application_secret, application_secret + 32, [](std::uint8_t b) { return b == 0; }));
}

}  // namespace
}  // namespace quorvane::crypto::group
