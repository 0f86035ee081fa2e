/*
 * Checks the safety number against a fixed reference, its symmetry, its dependence on each part of
 * an identity, the digit grouping and the JSON layout. Identities are made by filling the keys
 * with one byte value, which keeps results repeatable without key generation. The memo is tested
 * against SafetyNumber::compute, which hashes afresh, so a stale stored fingerprint shows up as a
 * difference.
 */
#include "crypto/safety_number.hpp"

#include <gtest/gtest.h>

namespace quorvane::crypto {
namespace {

PublicIdentity party(std::uint8_t sign_fill, std::uint8_t dh_fill, std::string peer_id) {
  PublicIdentity identity;
  identity.peer_id = std::move(peer_id);
  identity.ik_sign_pub.fill(sign_fill);
  identity.ik_dh_pub.fill(dh_fill);
  return identity;
}

TEST(SafetyNumber, MatchesReferenceAndIsSymmetric) {
  // Reference computed independently from the published construction.
  const PublicIdentity alice = party(0x11, 0x22, "alice");
  const PublicIdentity bob = party(0x33, 0x44, "bob");
  const SafetyNumber number = SafetyNumber::compute(alice, bob);
  EXPECT_EQ(number.numeric, "918397784297145917371035342885747677301795512695679230642286");
  EXPECT_EQ(number.qr_payload,
            "quorvane-verify:v1:4e0bd0f1bfb662396a724f870d12193df06a1f595392d1d3d1d78c91ef650cb0a66d01542fc67bd358d9ec500cc"
            "31864427c435f151bc9541214ea1be3eea5e7");
  // 19 characters of prefix and 64 hex digits for each of the two parties.
  EXPECT_EQ(number.qr_payload.size(), 147u);
  EXPECT_EQ(number.groups[0], "91839");
  EXPECT_EQ(number.groups[11], "42286");
  EXPECT_EQ(SafetyNumber::compute(bob, alice), number);
}

TEST(SafetyNumber, SameIdentityTwiceRepeatsItsHalf) {
  const PublicIdentity self = party(1, 2, "quor_000000000000000000000000");
  const SafetyNumber number = SafetyNumber::compute(self, self);
  for (std::size_t i = 0; i < 6; ++i) {
    // Equal fingerprints tie in the ordering, so the same six groups fill both halves.
    EXPECT_EQ(number.groups[i], number.groups[i + 6]);
  }
  const std::string hex = number.qr_payload.substr(kSafetyNumberQrPrefix.size());
  EXPECT_EQ(hex.substr(0, 64), hex.substr(64));
}

TEST(SafetyNumber, EveryInputChangesTheNumber) {
  const PublicIdentity alice = party(0x11, 0x22, "alice");
  const PublicIdentity bob = party(0x33, 0x44, "bob");
  const SafetyNumber base = SafetyNumber::compute(alice, bob);
  PublicIdentity changed = alice;
  // A single bit in the last byte here, and in the first byte of the other key below, so a hash
  // that left out either end would be noticed.
  changed.ik_sign_pub[31] ^= 1;
  EXPECT_NE(SafetyNumber::compute(changed, bob).numeric, base.numeric);
  changed = alice;
  changed.ik_dh_pub[0] ^= 1;
  EXPECT_NE(SafetyNumber::compute(changed, bob).numeric, base.numeric);
  changed = alice;
  changed.peer_id = "alicf";
  EXPECT_NE(SafetyNumber::compute(changed, bob).numeric, base.numeric);
  // Zero keys and an empty identifier still give a number.
  EXPECT_EQ(SafetyNumber::compute(party(0, 0, ""), bob).numeric.size(), 60u);
}

// A remembered fingerprint must never stand in for a changed key: that
// would show the old number for an impostor's key.
TEST(SafetyNumber, TheMemoGivesTheComputedNumberAndNoticesEveryChangedKey) {
  const PublicIdentity alice = party(0x11, 0x22, "alice");
  const PublicIdentity bob = party(0x33, 0x44, "bob");
  FingerprintMemo memo;
  // The first call fills the memo; from the swapped call on, answers come from stored
  // fingerprints.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(memo.safety_number(alice, bob), SafetyNumber::compute(alice, bob));
    EXPECT_EQ(memo.safety_number(bob, alice), SafetyNumber::compute(alice, bob));
  }
  PublicIdentity changed = bob;
  // The identifier stays the same, so a memo keyed by identifier alone would return Bob's old
  // fingerprint here.
  changed.ik_sign_pub[31] ^= 1;
  EXPECT_EQ(memo.safety_number(alice, changed), SafetyNumber::compute(alice, changed));
  changed = bob;
  changed.ik_dh_pub[0] ^= 1;
  EXPECT_EQ(memo.safety_number(alice, changed), SafetyNumber::compute(alice, changed));
  EXPECT_NE(memo.safety_number(alice, changed), memo.safety_number(alice, bob));
}

TEST(SafetyNumber, GroupsAreFiveDigitsWithLeadingZeros) {
  Fingerprint64 fingerprint{};
  // Byte 4 is the lowest byte of the first big-endian group, so its value is the group's value.
  fingerprint[4] = 42;                                          // group 0: 42
  for (std::size_t i = 5; i < 10; ++i) fingerprint[i] = 0xFF;   // group 1: 2^40 - 1
  fingerprint[14] = 0x01;                                       // group 2: 1
  fingerprint[30] = 0xFF;                                       // beyond the first 30 bytes: unused
  const auto groups = fingerprint_to_six_groups(fingerprint);
  EXPECT_EQ(groups[0], "00042");
  EXPECT_EQ(groups[1], "27775");  // 1099511627775 mod 100000
  EXPECT_EQ(groups[2], "00001");
  // Group 5 takes bytes 25 to 29, so the 0xFF at index 30 must not reach it.
  EXPECT_EQ(groups[5], "00000");
}

TEST(SafetyNumber, JsonKeepsFieldOrder) {
  const SafetyNumber number = SafetyNumber::compute(party(1, 2, "a"), party(3, 4, "b"));
  const std::string text = json::to_compact(number);
  EXPECT_TRUE(text.starts_with("{\"groups\":[\"" + number.groups[0] + "\","));
  // Fixes groups, numeric, qr_payload as the written order, with nothing after them.
  EXPECT_TRUE(text.ends_with(",\"numeric\":\"" + number.numeric + "\",\"qr_payload\":\"" + number.qr_payload + "\"}"));
}

}  // namespace
}  // namespace quorvane::crypto
