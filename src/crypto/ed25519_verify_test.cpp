/*
 * Checks that the combined Ed25519 verdict equals OpenSSL's on a table of edge-case keys, R and S
 * values, on a few named cases and on single-bit mutations of a genuine signature. The table and
 * the mutations go through `expect_same_rule`, which takes three verdicts from `judge` and
 * compares them. Signing keys come from fixed secrets, so each run starts from the same
 * identities.
 */
#include "crypto/ed25519_verify.hpp"

#include <array>
#include <random>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/hex.hpp"
#include "crypto/identity.hpp"

namespace quorvane::crypto {
namespace {

using Bytes32 = std::array<std::uint8_t, 32>;

// The text must decode to at most 32 bytes, since the copy has no bound of its own. A shorter
// value would leave zeros at the end.
Bytes32 from_hex(std::string_view text) {
  const auto bytes = hex::decode(text).value();
  Bytes32 out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// Bit 255 of an encoded point holds the sign of x and the other 255 bits hold y, so this names the
// point with the same y and the other sign. Where x is 0, as for the neutral point, the result is
// a non-canonical encoding.
Bytes32 with_sign_bit(Bytes32 encoding) {
  encoding[31] |= 0x80;
  return encoding;
}

// An Ed25519 signature is R in bytes 0 to 31 followed by S in bytes 32 to 63.
Signature64 signature_of(const Bytes32& r, const Bytes32& s) {
  Signature64 signature{};
  std::copy(r.begin(), r.end(), signature.begin());
  std::copy(s.begin(), s.end(), signature.begin() + 32);
  return signature;
}

// Little-endian 256-bit sum; the inputs here never carry out of the top byte.
Bytes32 add(const Bytes32& a, const Bytes32& b) {
  Bytes32 sum{};
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    // At most 255 + 255 + 1 = 511, so the carry into the next byte is 0 or 1.
    const unsigned digit = a[i] + b[i] + carry;
    sum[i] = static_cast<std::uint8_t>(digit);
    carry = digit >> 8;
  }
  return sum;
}

// Encodings of points of small order, canonical and not, and of no point.
const Bytes32 kNeutral = from_hex("0100000000000000000000000000000000000000000000000000000000000000");
const Bytes32 kNeutralNonCanonical = from_hex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");  // y = p + 1
const Bytes32 kOrder2 = from_hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");              // y = p - 1
const Bytes32 kOrder4 = from_hex("0000000000000000000000000000000000000000000000000000000000000000");              // y = 0
const Bytes32 kOrder4NonCanonical = from_hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");  // y = p
const Bytes32 kOrder8 = from_hex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05");
const Bytes32 kOrder8Other = from_hex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a");
const Bytes32 kNotAPoint = from_hex("0200000000000000000000000000000000000000000000000000000000000000");  // y = 2
// The group order L, and the largest 256-bit value.
const Bytes32 kOrderL = from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
const Bytes32 kAllOnes = from_hex("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff");

struct Verdicts {
  bool combined;
  bool sodium;
  bool openssl;
};

Verdicts judge(const Bytes32& key, std::span<const std::uint8_t> message, const Signature64& signature) {
  // The values are matched to the fields of `Verdicts` by position, so their order must follow the
  // struct's.
  return {verify_ed25519(key, message, signature).has_value(), ed25519::sodium_accepts(key, message, signature),
          ed25519::openssl_accepts(key, message, signature)};
}

// The fast verifier must give OpenSSL's verdict on every input; that holds
// exactly when libsodium never accepts what OpenSSL refuses.
void expect_same_rule(const Bytes32& key, std::span<const std::uint8_t> message, const Signature64& signature,
                      std::string_view label) {
  const Verdicts v = judge(key, message, signature);
  EXPECT_EQ(v.combined, v.openssl) << label << " key " << hex::encode(key) << " sig " << hex::encode(signature);
  // This is the one pairing that the `||` in `accepts` would turn into a verdict other than
  // OpenSSL's. Testing it apart shows at once which verifier broke the rule.
  EXPECT_FALSE(v.sodium && !v.openssl) << label << " key " << hex::encode(key) << " sig " << hex::encode(signature);
}

TEST(Ed25519Rule, EdgeCaseTableKeepsOpenSslVerdicts) {
  IdentityKeyPair identity;
  identity.ik_sign_secret.array().fill(7);
  const PublicKey32 valid_key = identity.ik_sign_pub();
  const std::vector<std::vector<std::uint8_t>> messages = {{}, {'a'}, {'q', 'u', 'o', 'r'}, {0, 1, 2, 3, 4, 5}};

  const std::vector<Bytes32> keys = {valid_key,
                                     with_sign_bit(valid_key),
                                     kNeutral,
                                     with_sign_bit(kNeutral),
                                     kNeutralNonCanonical,
                                     kOrder2,
                                     kOrder4,
                                     with_sign_bit(kOrder4),
                                     kOrder4NonCanonical,
                                     kOrder8,
                                     with_sign_bit(kOrder8),
                                     kOrder8Other,
                                     kNotAPoint};
  // The loops try 4 messages x 13 keys x 9 R x 5 S = 2340 signatures. libsodium may accept just
  // one per message, the genuine R and S under `valid_key`, so `fast_accepts` must end at 4. A new
  // message moves that total with it, but a second valid key and signature pair in the table would
  // not.
  std::size_t strict_refusals_accepted = 0;
  std::size_t fast_accepts = 0;
  for (const auto& message : messages) {
    const Signature64 genuine = identity.sign(message);
    Bytes32 genuine_r{};
    Bytes32 genuine_s{};
    std::copy_n(genuine.begin(), 32, genuine_r.begin());
    std::copy_n(genuine.begin() + 32, 32, genuine_s.begin());
    const std::vector<Bytes32> rs = {genuine_r,        kNeutral, kNeutralNonCanonical, kOrder2, kOrder4,
                                     with_sign_bit(kOrder4), kOrder8, kOrder8Other, kNotAPoint};
    // Adding L to the genuine S keeps the scalar the same modulo L but puts it out of range, so it
    // tests the S < L check and not the equation. The sum stays below 2L, well within 256 bits.
    const std::vector<Bytes32> ss = {genuine_s, Bytes32{}, kOrderL, add(genuine_s, kOrderL), kAllOnes};
    for (const auto& key : keys) {
      for (const auto& r : rs) {
        for (const auto& s : ss) {
          const Signature64 signature = signature_of(r, s);
          expect_same_rule(key, message, signature, "table");
          const Verdicts v = judge(key, message, signature);
          strict_refusals_accepted += (v.openssl && !v.sodium) ? 1 : 0;
          fast_accepts += v.sodium ? 1 : 0;
        }
      }
    }
  }
  // The table reaches both roads: genuine signatures that libsodium decides,
  // and small-order cases only the fallback accepts.
  EXPECT_EQ(fast_accepts, messages.size());
  EXPECT_GT(strict_refusals_accepted, 0U);
}

TEST(Ed25519Rule, NamedCasesKeepTodaysVerdicts) {
  const std::vector<std::uint8_t> message = {'m', 's', 'g'};
  // The neutral key with R = neutral and S = 0 holds for every message.
  EXPECT_TRUE(verify_ed25519(kNeutral, message, signature_of(kNeutral, Bytes32{})));
  // libsodium refuses this small-order key, so the acceptance above can only have come from
  // OpenSSL.
  EXPECT_FALSE(ed25519::sodium_accepts(kNeutral, message, signature_of(kNeutral, Bytes32{})));
  // S = L reduces to the same scalar but is refused, as is R in a non-canonical form.
  EXPECT_FALSE(verify_ed25519(kNeutral, message, signature_of(kNeutral, kOrderL)));
  EXPECT_FALSE(verify_ed25519(kNeutral, message, signature_of(kNeutralNonCanonical, Bytes32{})));
  // No curve point has y = 2, so the key cannot be decoded and the equation is never reached.
  EXPECT_FALSE(verify_ed25519(kNotAPoint, message, signature_of(kNeutral, Bytes32{})));
}

TEST(Ed25519Rule, RandomMutationsKeepOpenSslVerdicts) {
  std::mt19937 generator(20261213);  // fixed, so a failure can be replayed
  IdentityKeyPair identity;
  identity.ik_sign_secret.array().fill(9);
  const PublicKey32 key = identity.ik_sign_pub();
  const std::vector<std::uint8_t> message = {'h', 'i'};
  const Signature64 genuine = identity.sign(message);
  for (int round = 0; round < 400; ++round) {
    PublicKey32 mutated_key = key;
    Signature64 mutated = genuine;
    // A draw from 0 to 767 picks one bit of the 96 bytes: the first 256 belong to the key, the
    // other 512 to the signature.
    const auto bit = static_cast<std::size_t>(generator() % (8 * (32 + 64)));
    if (bit < 256) {
      mutated_key[bit / 8] ^= static_cast<std::uint8_t>(1U << (bit % 8));
    } else {
      // Since 256 is a multiple of 8, `bit % 8` still names the right bit after the shift. Bit
      // 300, for example, flips bit 4 of signature byte 5.
      mutated[(bit - 256) / 8] ^= static_cast<std::uint8_t>(1U << (bit % 8));
    }
    expect_same_rule(mutated_key, message, mutated, "mutation");
  }
}

}  // namespace
}  // namespace quorvane::crypto
