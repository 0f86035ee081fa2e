/*
 * Checks the primitives against RFC and FIPS vectors and the protocol derivations against fixed
 * hex values. Small helpers build inputs from hex, text or byte patterns and turn results back
 * into hex, so a mismatch shows as readable strings. Other checks cover rejected input,
 * repeatability and the order of arguments. Each test makes its own inputs and depends on no other
 * test.
 */
#include "crypto/kdf.hpp"

#include <string_view>

#include <gtest/gtest.h>

#include "common/hex.hpp"

namespace quorvane::crypto {
namespace {

// Meant for valid hex literals only: value() offers no fallback when decoding fails.
std::vector<std::uint8_t> unhex(std::string_view text) { return hex::decode(text).value(); }

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> sequence(std::uint8_t first, std::size_t count) {
  std::vector<std::uint8_t> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    // The cast narrows the sum to a byte, so a run going past 0xff would wrap to 0x00. The highest
    // run used here, 80 bytes from 0xb0, ends exactly at 0xff.
    out[i] = static_cast<std::uint8_t>(first + i);
  }
  return out;
}

Key32 key_filled(std::uint8_t value) {
  Key32 key;
  key.array().fill(value);
  return key;
}

// Needs at least 32 bytes, since taking a longer prefix than the span holds is undefined; extra
// bytes are ignored.
Key32 key_from(std::span<const std::uint8_t> bytes) { return Key32(bytes.first<kKeyBytes>()); }

template <class Bytes>
std::string hex_of(const Bytes& bytes) {
  return hex::encode(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
}

// RFC 8439, section 2.8.2.
struct Rfc8439 {
  Key32 key = key_from(sequence(0x80, 32));
  Nonce12 nonce{0x07, 0x00, 0x00, 0x00, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47};
  std::vector<std::uint8_t> aad = unhex("50515253c0c1c2c3c4c5c6c7");
  std::vector<std::uint8_t> plaintext = bytes_of(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
      "would be it.");
  // The last literal is the 16-byte tag and the ones before it are the 114 bytes of ciphertext,
  // matching the combined layout that aead_encrypt returns.
  std::string sealed =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e06"
      "0b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d265"
      "86cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";
};

TEST(Aead, MatchesRfc8439VectorBothWays) {
  const Rfc8439 v;
  auto sealed = aead_encrypt(v.key, v.nonce, v.plaintext, v.aad);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(hex_of(*sealed), v.sealed);
  // Opens the published bytes, not the output of the call above, so decryption is checked
  // independently of encryption.
  auto opened = aead_decrypt(v.key, v.nonce, unhex(v.sealed), v.aad);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::vector<std::uint8_t>(opened->begin(), opened->end()), v.plaintext);
}

TEST(Aead, EmptyPlaintextIsTheTagAlone) {
  const Key32 key = key_filled(9);
  const Nonce12 nonce{};
  // With nothing to encrypt, the tag still authenticates the associated data. The 16-byte result
  // also sits exactly on the lower length bound of aead_decrypt.
  auto sealed = aead_encrypt(key, nonce, {}, bytes_of("ad"));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), kTagBytes);
  auto opened = aead_decrypt(key, nonce, *sealed, bytes_of("ad"));
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
}

TEST(Aead, EveryTamperingIsDecryptionFailed) {
  const Rfc8439 v;
  const auto sealed = unhex(v.sealed);
  // Comparing every case with this one value shows that the reason for a rejection cannot be told
  // from the error.
  const CryptoError failed = CryptoError::DecryptionFailed{};

  // Empty and 15-byte inputs are stopped by the length check; the cases after them are long enough
  // to reach the tag check.
  EXPECT_EQ(aead_decrypt(v.key, v.nonce, {}, v.aad).error(), failed);
  EXPECT_EQ(aead_decrypt(v.key, v.nonce, std::span(sealed).first(15), v.aad).error(), failed);
  EXPECT_EQ(aead_decrypt(v.key, v.nonce, sealed, bytes_of("other")).error(), failed);
  EXPECT_EQ(aead_decrypt(key_filled(1), v.nonce, sealed, v.aad).error(), failed);
  Nonce12 other_nonce = v.nonce;
  // Flips a single bit, turning the last nonce byte from 0x47 into 0x46.
  other_nonce[11] ^= 1;
  EXPECT_EQ(aead_decrypt(v.key, other_nonce, sealed, v.aad).error(), failed);
  // For the 130-byte message these are bytes 0, 65, 114 and 129: the first and a middle byte of
  // the ciphertext, then the first and last byte of the tag.
  for (const std::size_t index : {std::size_t{0}, sealed.size() / 2, sealed.size() - kTagBytes, sealed.size() - 1}) {
    // A fresh copy each round keeps exactly one byte altered per case.
    auto flipped = sealed;
    flipped[index] ^= 0x80;
    EXPECT_EQ(aead_decrypt(v.key, v.nonce, flipped, v.aad).error(), failed) << "byte " << index;
  }
}

TEST(Hashes, MatchPublishedVectors) {
  // FIPS 180-2 "abc"; RFC 4231 test cases 1 and 2.
  EXPECT_EQ(hex_of(sha256(bytes_of("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Keys of 20 and 4 bytes are shorter than the 64-byte block, so these two cases depend on
  // correct zero padding.
  EXPECT_EQ(hex_of(hmac_sha256(std::vector<std::uint8_t>(20, 0x0b), bytes_of("Hi There")).array()),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hex_of(hmac_sha256(bytes_of("Jefe"), bytes_of("what do ya want for nothing?")).array()),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // RFC 4231 test case 6: a key longer than the block is hashed first.
  EXPECT_EQ(hex_of(hmac_sha256(std::vector<std::uint8_t>(131, 0xaa),
                               bytes_of("Test Using Larger Than Block-Size Key - Hash Key First"))
                       .array()),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(Hkdf, MatchesRfc5869Vectors) {
  struct Case {
    // The fields run key material, salt, info, whereas hkdf_sha256 takes the salt first; keep this
    // order when adding a case.
    std::vector<std::uint8_t> ikm, salt, info;
    std::string okm;
  };
  // The outputs are 42, 82 and 42 bytes long, so they need two, three and two blocks and each cuts
  // its last block short. The third case also covers an empty salt and info.
  const Case cases[] = {
      {std::vector<std::uint8_t>(22, 0x0b), sequence(0x00, 13), sequence(0xf0, 10),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {sequence(0x00, 80), sequence(0x60, 80), sequence(0xb0, 80),
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f"
       "09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {std::vector<std::uint8_t>(22, 0x0b), {}, {},
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    // Two hex digits make one byte, so the expected value sets the requested length.
    std::vector<std::uint8_t> out(c.okm.size() / 2);
    ASSERT_TRUE(hkdf_sha256(c.salt, c.ikm, c.info, out));
    EXPECT_EQ(hex_of(out), c.okm);
  }
  // At 8161 bytes this is one over the limit. The 0xAA fill makes the later comparison with zeros
  // prove that the buffer was cleared.
  std::vector<std::uint8_t> too_long(255 * 32 + 1, 0xAA);
  EXPECT_FALSE(hkdf_sha256({}, bytes_of("ikm"), {}, too_long));
  EXPECT_EQ(too_long, std::vector<std::uint8_t>(too_long.size(), 0));
}

// Expected values below were computed independently from the published HKDF
// and HMAC definitions with the protocol's labels.
TEST(ProtocolKdf, X3dhSecretCoversThePrefixAndAllOutputs) {
  // The 128-byte input starts with the same 96 bytes, so the differing secrets show that the
  // fourth DH output is hashed too.
  auto three = kdf_x3dh(sequence(0, 96));
  auto four = kdf_x3dh(sequence(0, 128));
  ASSERT_TRUE(three && four);
  EXPECT_EQ(hex_of(three->array()), "c22feb9d51e4b17b27646d72cf84e2d8e32597048e7641eb7d70264204dd2ef6");
  EXPECT_EQ(hex_of(four->array()), "8670a3032a5cb2aa6152e05e8cdb34569a43467d2b0baec70a5a9a29d7b2480e");
}

TEST(ProtocolKdf, RootStepSplitsSixtyFourBytes) {
  // Different fill values matter: with equal ones, swapping the root key and the DH output would
  // go unnoticed.
  auto step = kdf_rk(key_filled(1), key_filled(2));
  ASSERT_TRUE(step);
  EXPECT_EQ(hex_of(step->root_key.array()), "6d827a80fc219bdc53bcdece6f13342dadacb00194081cc949fc14ccc8784b8d");
  EXPECT_EQ(hex_of(step->chain_key.array()), "edbeea62a36561206c7b15fe7199f426e59eea70d8f138c60cebf1ff599ff02a");
}

TEST(ProtocolKdf, ChainStepIsDeterministicAndChains) {
  const Key32 chain = key_filled(3);
  const ChainStep first = kdf_ck(chain);
  EXPECT_EQ(hex_of(first.message_key.array()), "aa6fa3f949be2b2cc7de5a18e7f65fee5fb78488f588d53196a63e66ad67ad12");
  EXPECT_EQ(hex_of(first.next_chain_key.array()), "cfbf8f5595e5f186a92161efb3ebb946d3aa706c2df70eed5152741bdb1e7bde");
  // Repeating the call with the same chain key shows that kdf_ck keeps no state between calls.
  const ChainStep again = kdf_ck(chain);
  EXPECT_EQ(again.message_key, first.message_key);
  EXPECT_EQ(again.next_chain_key, first.next_chain_key);
  const ChainStep second = kdf_ck(first.next_chain_key);
  // Recomputing the key directly as an HMAC over the single byte 1 ties the second step to both
  // the definition and the first step's next_chain_key.
  EXPECT_EQ(second.message_key, hmac_sha256(first.next_chain_key.span(), std::vector<std::uint8_t>{1}));
  EXPECT_FALSE(second.message_key == first.message_key);
}

TEST(ProtocolKdf, MessageKeyExpandsToKeyAndNonce) {
  auto material = derive_msg_aead_material(key_filled(4));
  ASSERT_TRUE(material);
  EXPECT_EQ(hex_of(material->key.array()), "2871bb2ad8497be34638facb12c4892fd3a0d7d17cc77751cf48a7d130ea894d");
  // The nonce comes from bytes 32 to 43 of the expansion, so this value also checks the start of
  // the second HKDF block.
  EXPECT_EQ(hex_of(material->nonce), "c8f41af7aa70869d8ce1082c");
}

TEST(PeerId, IsTwentyNineCharactersAndOrderSensitive) {
  PublicKey32 sign_pub;
  PublicKey32 dh_pub;
  sign_pub.fill(1);
  dh_pub.fill(2);
  const std::string id = derive_peer_id(sign_pub, dh_pub);
  // Five prefix characters and 24 hex digits, from 12 digest bytes, give the 29 checked below.
  EXPECT_EQ(id, "quor_eb15aa1a7e9a03e48e620183");
  EXPECT_EQ(id.size(), 29u);
  EXPECT_EQ(derive_peer_id(sign_pub, dh_pub), id);
  // Swapping the arguments swaps the two keys inside the hashed input, so the same pair yields
  // another identifier.
  EXPECT_EQ(derive_peer_id(dh_pub, sign_pub), "quor_bf48fc9e43a8ca002363f73a");
}

}  // namespace
}  // namespace quorvane::crypto
