/*
 * Pins the fixed wording of the error type and its variant access. One table pairs each variant
 * with its display and debug text, and a loop runs each row through the kind index, both string
 * methods and the fmt formatter. A second test covers equality, payload lookup and the error
 * carried by a failed result.
 */
#include "crypto/error.hpp"

#include <gtest/gtest.h>

namespace quorvane::crypto {
namespace {

TEST(CryptoError, DisplayAndDebugTexts) {
  using E = CryptoError;
  struct Case {
    CryptoError error;
    std::string display;
    std::string debug;
  };
  // Rows must stand in the order of Kind, because the loop compares the row index with kind(); a
  // new variant needs its row at the same position. The last row holds quotes and a newline: the
  // display text keeps them raw, while the debug text escapes them.
  const Case cases[] = {
      {E::InvalidKeyLength{32, 31}, "invalid key length: expected 32, got 31",
       "InvalidKeyLength { expected: 32, actual: 31 }"},
      {E::InvalidSignature{}, "invalid cryptographic signature", "InvalidSignature"},
      {E::PeerIdMismatch{}, "peer identifier does not match public identity keys", "PeerIdMismatch"},
      {E::NonContributoryDh{}, "low-order Diffie-Hellman point rejected", "NonContributoryDh"},
      {E::UnknownSignedPreKey{7}, "signed pre-key id 7 not found", "UnknownSignedPreKey(7)"},
      {E::UnknownOneTimePreKey{4294967295u}, "one-time pre-key id 4294967295 not found or already consumed",
       "UnknownOneTimePreKey(4294967295)"},
      {E::DecryptionFailed{}, "message authentication failed (ciphertext or header tampered)", "DecryptionFailed"},
      {E::SkippedMessageLimitExceeded{1000}, "skipped message window exceeded limit (1000)",
       "SkippedMessageLimitExceeded(1000)"},
      {E::InvalidInviteBundle{"bad prefix"}, "invalid or unsupported invite bundle: bad prefix",
       "InvalidInviteBundle(\"bad prefix\")"},
      {E::KeyDerivation{"m_cost too small"}, "vault key derivation error: m_cost too small",
       "KeyDerivation(\"m_cost too small\")"},
      {E::EpochMismatch{3, 5}, "group epoch mismatch: local epoch 3, packet epoch 5",
       "EpochMismatch { expected: 3, actual: 5 }"},
      {E::PermissionDenied{"not an admin"}, "permission denied: not an admin", "PermissionDenied(\"not an admin\")"},
      {E::Serialization{"say \"hi\"\n"}, "serialization error: say \"hi\"\n",
       "Serialization(\"say \\\"hi\\\"\\n\")"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // Row 10, EpochMismatch, must report kind 10, so a variant moved within the list fails here.
    EXPECT_EQ(static_cast<std::size_t>(c.error.kind()), i);
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
    const CryptoError& ref = c.error;
    EXPECT_EQ(fmt::format("{}", ref), c.display);
    EXPECT_EQ(fmt::format("{:?}", ref), c.debug);
  }
}

TEST(CryptoError, ComparesAndExposesPayload) {
  const CryptoError a = CryptoError::UnknownSignedPreKey{1};
  EXPECT_EQ(a, CryptoError(CryptoError::UnknownSignedPreKey{1}));
  // The same id 1 under another variant is unequal: the variant counts, not only the payload.
  EXPECT_NE(a, CryptoError(CryptoError::UnknownOneTimePreKey{1}));
  ASSERT_NE(a.get_if<CryptoError::UnknownSignedPreKey>(), nullptr);
  EXPECT_EQ(a.get_if<CryptoError::UnknownSignedPreKey>()->id, 1u);
  EXPECT_TRUE(a.is<CryptoError::UnknownSignedPreKey>());
  // Asking for a variant that is not held gives null.
  EXPECT_EQ(a.get_if<CryptoError::DecryptionFailed>(), nullptr);

  const CryptoResult<int> failed = std::unexpected(CryptoError::DecryptionFailed{});
  EXPECT_EQ(failed.error().kind(), CryptoError::Kind::DecryptionFailed);
}

}  // namespace
}  // namespace quorvane::crypto
