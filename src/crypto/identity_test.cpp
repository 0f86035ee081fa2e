/*
 * Checks the key primitives against published vectors, then the identity and pre-key records built
 * on them. Signing and agreement are compared byte for byte with RFC values, and refusals are
 * tested with altered signatures, invalid points and small-order keys. The identity tests use a
 * counting random source where the order of draws matters, and assign secrets directly to see that
 * derived keys follow. The JSON tests cover round trips and the exact error text with its column.
 */
#include "crypto/identity.hpp"

#include <string_view>

#include <gtest/gtest.h>

#include "common/hex.hpp"
#include "crypto/test_random.hpp"

namespace quorvane::crypto {
namespace {

// The text must decode to at most N bytes, because the copy runs to the end of the decoded bytes;
// a shorter text leaves zeros at the end of the array. Text that is not hex ends the test through
// value().
template <std::size_t N>
std::array<std::uint8_t, N> array_from_hex(std::string_view text) {
  const auto bytes = hex::decode(text).value();
  std::array<std::uint8_t, N> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

Key32 key_from_hex(std::string_view text) { return Key32(array_from_hex<32>(text)); }

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Sets the signing seed alone, which is enough for Ed25519 checks. The peer identifier of such an
// identity also depends on the X25519 secret left at its default.
IdentityKeyPair identity_with_seed(std::string_view seed_hex) {
  IdentityKeyPair identity;
  identity.ik_sign_secret = key_from_hex(seed_hex);
  return identity;
}

TEST(Ed25519, MatchesRfc8032Vectors) {
  struct Case {
    std::string_view seed, public_key, message, signature;
  };
  // The messages are 0, 1 and 2 bytes long, so signing an empty input is covered too.
  const Case cases[] = {
      {"9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
       "24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302a"
       "eeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed2"
       "8dc027beceea1ec40a"},
  };
  for (const auto& c : cases) {
    const IdentityKeyPair identity = identity_with_seed(c.seed);
    const auto message = hex::decode(c.message).value();
    EXPECT_EQ(hex::encode(identity.ik_sign_pub()), c.public_key);
    // Exact bytes can be expected because Ed25519 derives its nonce from the seed and the message
    // and draws no randomness.
    const Signature64 signature = identity.sign(message);
    EXPECT_EQ(hex::encode(signature), c.signature);
    EXPECT_EQ(identity.sign(message), signature);  // deterministic
    EXPECT_TRUE(verify_ed25519(array_from_hex<32>(c.public_key), message, signature));
  }
}

TEST(Ed25519, VerificationRefusesTamperingAndNonPoints) {
  const IdentityKeyPair identity = IdentityKeyPair::generate();
  const auto message = bytes_of("hello");
  const Signature64 signature = identity.sign(message);
  const CryptoError invalid = CryptoError::InvalidSignature{};
  // The untouched signature has to pass first; otherwise the refusals below would prove nothing.
  ASSERT_TRUE(verify_ed25519(identity.ik_sign_pub(), message, signature));

  auto other_message = message;
  other_message[0] ^= 1;
  EXPECT_EQ(verify_ed25519(identity.ik_sign_pub(), other_message, signature).error(), invalid);
  // A signature is the point R in bytes 0 to 31 followed by the scalar s in bytes 32 to 63, so
  // these indexes hit the first and last byte of each half.
  for (const std::size_t index : {std::size_t{0}, std::size_t{31}, std::size_t{32}, std::size_t{63}}) {
    Signature64 flipped = signature;
    flipped[index] ^= 0x01;
    EXPECT_EQ(verify_ed25519(identity.ik_sign_pub(), message, flipped).error(), invalid) << index;
  }
  // y = 2 has no x on the curve.
  PublicKey32 not_a_point{};
  not_a_point[0] = 2;
  EXPECT_EQ(verify_ed25519(not_a_point, message, signature).error(), invalid);
  // A signature must also fail under the same identity's other public key, which belongs to
  // X25519.
  EXPECT_EQ(verify_ed25519(identity.ik_dh_pub(), message, signature).error(), invalid);
}

TEST(Ed25519, SmallOrderKeysAreNotRefusedOnThatGround) {
  // The neutral point as key: R = neutral point and s = 0 satisfy the
  // verification equation for every message. A strict verifier refuses it.
  PublicKey32 neutral{};
  // A point is encoded as its y coordinate, little-endian, with the sign of x in the top bit. The
  // neutral point has x = 0 and y = 1, so its encoding is a 1 followed by 31 zeros.
  neutral[0] = 1;
  Signature64 signature{};
  // R gets the same encoding as the key, and s stays zero in bytes 32 to 63.
  signature[0] = 1;
  EXPECT_TRUE(verify_ed25519(neutral, bytes_of("any message"), signature));
  EXPECT_TRUE(verify_ed25519(neutral, {}, signature));
  // With s = 1 the left side of the equation becomes the base point, while the right side is still
  // the neutral point.
  signature[32] = 1;  // s = 1 no longer fits
  EXPECT_FALSE(verify_ed25519(neutral, bytes_of("any message"), signature));
}

TEST(X25519, MatchesRfc7748AndRefusesZeroOutput) {
  const Key32 alice = key_from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Key32 bob = key_from_hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const PublicKey32 alice_pub = x25519_public_key(alice);
  const PublicKey32 bob_pub = x25519_public_key(bob);
  EXPECT_EQ(hex::encode(alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex::encode(bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Both directions are computed, since the two sides must reach the same shared secret from
  // opposite halves.
  auto ab = x25519_agree(alice, bob_pub);
  auto ba = x25519_agree(bob, alice_pub);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(hex::encode(ab->array()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(*ab, *ba);

  PublicKey32 low_order{};  // 0 and 1 are points of small order
  // Clamping makes the scalar a multiple of 8, which takes a point of small order to the neutral
  // element, encoded as all zeros. The result would not depend on our secret, so agreement reports
  // an error instead of a key.
  EXPECT_EQ(x25519_agree(alice, low_order).error(), CryptoError(CryptoError::NonContributoryDh{}));
  low_order[0] = 1;
  EXPECT_EQ(x25519_agree(alice, low_order).error(), CryptoError(CryptoError::NonContributoryDh{}));
}

TEST(Identity, GeneratesTwoIndependentDrawsAndConsistentPublicValues) {
  testing::CountingRandom random(0);
  const IdentityKeyPair identity = IdentityKeyPair::generate(random);
  // The source counts up from 0, so the first byte of a secret shows when it was drawn: the
  // signing seed takes 0 to 31 and the X25519 secret starts at 32.
  EXPECT_EQ(identity.ik_sign_secret.array()[0], 0);
  EXPECT_EQ(identity.ik_dh_secret.array()[0], 32);

  const PublicIdentity pub = identity.public_identity();
  EXPECT_EQ(pub.ik_sign_pub, identity.ik_sign_pub());
  EXPECT_EQ(pub.ik_dh_pub, identity.ik_dh_pub());
  EXPECT_EQ(pub.peer_id, identity.peer_id());
  EXPECT_EQ(pub.peer_id, derive_peer_id(identity.ik_sign_pub(), identity.ik_dh_pub()));
  EXPECT_EQ(pub.peer_id.substr(0, 5), "quor_");
  // From index 5 on, after the "quor_" prefix, the identifier may hold nothing but lowercase hex
  // digits.
  EXPECT_EQ(pub.peer_id.find_first_not_of("0123456789abcdef", 5), std::string::npos);
  EXPECT_NE(identity.ik_sign_pub(), identity.ik_dh_pub());
}

TEST(Identity, KeptKeysFollowSecretsAssignedLater) {
  IdentityKeyPair identity = IdentityKeyPair::generate();
  // Taken before a key has been asked for, so the copy starts with an empty cache and derives its
  // own keys later.
  const IdentityKeyPair copy = identity;
  // This call fills the cache. Without it the assignments below would meet an empty cache and
  // could not reveal stale keys.
  const std::string first = identity.peer_id();
  const auto message = bytes_of("signed");

  // A plain assignment to the field; nothing tells the cache. The next accessor notices because
  // the kept keys no longer belong to these secrets.
  identity.ik_sign_secret = key_from_hex("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f");
  EXPECT_EQ(hex::encode(identity.ik_sign_pub()), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_NE(identity.peer_id(), first);
  EXPECT_TRUE(verify_ed25519(identity.ik_sign_pub(), message, identity.sign(message)));
  // Now the other secret changes while the seed stays, so a cache that compared the seed alone
  // would fail here.
  identity.ik_dh_secret = Key32();
  EXPECT_EQ(identity.ik_dh_pub(), x25519_public_key(Key32()));
  EXPECT_EQ(identity.peer_id(), derive_peer_id(identity.ik_sign_pub(), identity.ik_dh_pub()));

  // The copy kept its own secrets and keys.
  EXPECT_EQ(copy.peer_id(), first);
  EXPECT_TRUE(verify_ed25519(copy.ik_sign_pub(), message, copy.sign(message)));
  // The JSON carries just the two secrets, so equal public values show that the reader's side
  // derived them again.
  const IdentityKeyPair read_back = json::from_text<IdentityKeyPair>(json::to_compact(identity)).value();
  EXPECT_EQ(read_back.public_identity(), identity.public_identity());
}

TEST(SignedPreKey, SignsTheIdentityDhKeyAndTheBigEndianId) {
  const IdentityKeyPair identity = IdentityKeyPair::generate();
  ManualClock clock(1'700'000'000'123);
  const SignedPreKeyPair spk = identity.generate_signed_prekey(1, system_random(), clock);
  EXPECT_EQ(spk.id, 1u);
  EXPECT_EQ(spk.public_key, x25519_public_key(spk.secret));
  EXPECT_EQ(spk.created_at_ms, 1'700'000'000'123);
  // Asserted, not merely expected, because the copy into a 64-byte array below relies on this
  // size.
  ASSERT_EQ(spk.signature.size(), kSignatureBytes);

  const auto message = signed_prekey_message(identity.ik_dh_pub(), spk.id, spk.public_key);
  ASSERT_EQ(message.size(), 83u);
  EXPECT_EQ(std::string(message.begin(), message.begin() + 15), "Quorvane-SPK-v1");
  // The label fills bytes 0 to 14 and the identity's X25519 key bytes 15 to 46, so the id sits at
  // 47 to 50 and the pre-key's public key at 51 to 82.
  EXPECT_EQ(std::vector<std::uint8_t>(message.begin() + 47, message.begin() + 51),
            (std::vector<std::uint8_t>{0, 0, 0, 1}));
  Signature64 signature{};
  std::copy(spk.signature.begin(), spk.signature.end(), signature.begin());
  EXPECT_TRUE(verify_ed25519(identity.ik_sign_pub(), message, signature));
  // Putting the signing key where the X25519 key belongs must break the signature, which shows
  // that the pre-key is bound to the identity's X25519 key.
  const auto wrong_key_message = signed_prekey_message(identity.ik_sign_pub(), spk.id, spk.public_key);
  EXPECT_FALSE(verify_ed25519(identity.ik_sign_pub(), wrong_key_message, signature));
}

TEST(OneTimePreKey, FreshSecretEachTime) {
  // The id is the caller's and does not influence the secret, so equal ids still give different
  // keys.
  const OneTimePreKeyPair a = OneTimePreKeyPair::generate(5);
  const OneTimePreKeyPair b = OneTimePreKeyPair::generate(5);
  EXPECT_EQ(a.id, 5u);
  EXPECT_FALSE(a.secret == b.secret);
  EXPECT_EQ(a.public_key, x25519_public_key(a.secret));
  EXPECT_EQ(a.to_public(), (PublicOneTimePreKey{5, a.public_key}));
}

// Builds a JSON array of equal numbers: numbers(3) gives [7,7,7]. With one-digit values the text
// has 2 * count + 1 characters, which the column numbers in the reader tests depend on.
std::string numbers(std::size_t count, int value = 7) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) {
    out += (i ? "," : "") + std::to_string(value);
  }
  return out + "]";
}

TEST(IdentityJson, RoundTripsEveryRecord) {
  testing::CountingRandom random;
  const IdentityKeyPair identity = IdentityKeyPair::generate(random);
  const std::string identity_json = json::to_compact(identity);
  // The 23 characters show that a secret is written as an array of integers and that this source
  // starts counting at 1.
  EXPECT_EQ(identity_json.substr(0, 23), "{\"ik_sign_secret\":[1,2,");
  auto identity_back = json::from_text<IdentityKeyPair>(identity_json);
  ASSERT_TRUE(identity_back);
  EXPECT_EQ(identity_back->ik_sign_secret, identity.ik_sign_secret);
  EXPECT_EQ(identity_back->ik_dh_secret, identity.ik_dh_secret);

  ManualClock clock(42);
  const SignedPreKeyPair spk = identity.generate_signed_prekey(1, random, clock);
  const std::string spk_json = json::to_compact(spk);
  auto spk_back = json::from_text<SignedPreKeyPair>(spk_json);
  ASSERT_TRUE(spk_back);
  // The pre-key pairs declare no operator==, so the comparison is made on their text.
  EXPECT_EQ(json::to_compact(*spk_back), spk_json);
  // The closing bracket ends the signature array, so this also fixes created_at_ms as the last
  // member.
  EXPECT_NE(spk_json.find("],\"created_at_ms\":42}"), std::string::npos);

  const OneTimePreKeyPair opk = OneTimePreKeyPair::generate(9, random);
  const std::string opk_json = json::to_compact(opk);
  EXPECT_EQ(opk_json.substr(0, 18), "{\"id\":9,\"secret\":[");
  auto opk_back = json::from_text<OneTimePreKeyPair>(opk_json);
  ASSERT_TRUE(opk_back);
  EXPECT_EQ(json::to_compact(*opk_back), opk_json);
}

TEST(IdentityJson, ReaderRules) {
  const std::string key = numbers(32);
  struct Case {
    std::string text;
    std::string expected;  // "ok" or the error's text
  };
  // Columns point at the place where reading stopped. The prefix up to the key array is 17
  // characters, so 31 numbers, 63 characters with brackets, end at column 80. With 33 numbers the
  // array is full after 32, and the extra one stands at column 83. The value 256 is refused at its
  // last digit, column 21. The first two cases show that member order is free, unknown members are
  // skipped and an array of values in field order is accepted.
  const Case cases[] = {
      {"{\"public\":" + key + ",\"id\":3,\"extra\":{\"x\":[1]}}", "ok"},
      {"[3," + key + "]", "ok"},
      {"{\"id\":3}", "missing field `public` at line 1 column 8"},
      {"{\"id\":3,\"id\":4,\"public\":" + key + "}", "duplicate field `id` at line 1 column 12"},
      {"{\"id\":3,\"public\":" + numbers(31) + "}",
       "invalid length 31, expected an array of length 32 at line 1 column 80"},
      {"{\"id\":3,\"public\":" + numbers(33) + "}", "trailing characters at line 1 column 83"},
      {"{\"id\":3,\"public\":" + numbers(32, 256) + "}", "invalid value: integer `256`, expected u8 at line 1 column 21"},
      {"{\"id\":3,\"public\":\"AAAA\"}", "invalid type: string \"AAAA\", expected an array of length 32 at line 1 column 23"},
      {"{\"id\":-1,\"public\":" + key + "}", "invalid value: integer `-1`, expected u32 at line 1 column 8"},
      {"\"x\"", "invalid type: string \"x\", expected struct PublicOneTimePreKey at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto read = json::from_text<PublicOneTimePreKey>(c.text);
    // to_string() is used here, not the bare message, so the position is compared as well.
    EXPECT_EQ(read ? "ok" : read.error().to_string(), c.expected) << c.text;
  }
  // Reading does not enforce the 64-byte signature that generation produces, and a negative time
  // is accepted.
  auto spk = json::from_text<SignedPreKeyPair>("{\"id\":1,\"secret\":" + key + ",\"public\":" + key +
                                               ",\"signature\":[1,2,3],\"created_at_ms\":-5}");
  ASSERT_TRUE(spk) << spk.error().to_string();
  EXPECT_EQ(spk->signature.size(), 3u);
  EXPECT_EQ(spk->created_at_ms, -5);
  // In the array form a missing last element is reported as a wrong length, not as a missing
  // field.
  auto short_identity = json::from_text<IdentityKeyPair>("[" + key + "]");
  ASSERT_FALSE(short_identity);
  EXPECT_EQ(short_identity.error().message, "invalid length 1, expected struct IdentityKeyPair with 2 elements");
}

}  // namespace
}  // namespace quorvane::crypto
