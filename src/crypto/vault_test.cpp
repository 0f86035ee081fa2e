/*
 * Checks key derivation against known tags, the order of parameter checks, the sealed record
 * layout, its rejection of altered input, and the JSON form of the parameters. The helpers build
 * fixed salts and keys so that expected values can be written out. Byte vectors select the span
 * overloads and string literals the string_view ones, so both get exercised. A counting random
 * source replaces the system one where exact bytes matter.
 */
#include "crypto/vault.hpp"

#include <string_view>

#include <gtest/gtest.h>

#include "common/hex.hpp"
#include "crypto/argon2id.hpp"
#include "crypto/test_random.hpp"

namespace quorvane::crypto {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The salt is always the bytes 0 to 15, so a derived key depends only on the passphrase and the
// three costs.
VaultKdfParams params_with(std::uint32_t mem_kib, std::uint32_t iterations, std::uint32_t parallelism) {
  VaultKdfParams params;
  for (std::size_t i = 0; i < params.salt.size(); ++i) {
    params.salt[i] = static_cast<std::uint8_t>(i);
  }
  params.mem_kib = mem_kib;
  params.iterations = iterations;
  params.parallelism = parallelism;
  return params;
}

// Expects at least 32 decoded bytes, since first() takes exactly the key length; value() throws on
// text that does not decode.
VaultKey key_from_hex(std::string_view text) {
  const auto bytes = hex::decode(text).value();
  return VaultKey::from_bytes(Key32(std::span<const std::uint8_t>(bytes).first<kKeyBytes>()));
}

VaultKey filled_key(std::uint8_t value) {
  Key32 key;
  key.array().fill(value);
  return VaultKey::from_bytes(key);
}

// Flattens success and failure into one string, so that a table row can expect either.
std::string error_text(const CryptoResult<VaultKey>& key) { return key ? "ok" : key.error().to_string(); }

TEST(Argon2id, MatchesRfc9106Vector) {
  std::array<std::uint8_t, 32> tag{};
  const std::vector<std::uint8_t> password(32, 0x01), salt(16, 0x02), secret(8, 0x03), associated(12, 0x04);
  // Calls argon2id directly because the vector uses a secret and associated data, which VaultKey
  // leaves empty. The 32 KiB for 4 lanes is exactly the minimum of 8 per lane.
  ASSERT_TRUE(argon2id(password, salt, secret, associated, Argon2Cost{32, 3, 4}, tag));
  EXPECT_EQ(hex::encode(tag), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

TEST(VaultKey, DerivationMatchesReferenceTags) {
  // Tags computed with an independent Argon2id implementation.
  struct Case {
    std::string_view passphrase;
    VaultKdfParams params;
    std::string_view tag;
  };
  // The rows cover the smallest cost, two lanes, an empty passphrase and the default costs.
  const Case cases[] = {
      {"correct horse", params_with(8, 1, 1), "3bfa796a86260b73457e1290b51695931a17e266f601d0fb45563e282fb6865b"},
      {"correct horse", params_with(64, 2, 2), "25a70f2cbb5e0dbeb50ebc737959ede1c4a78b86962931bf8ac82e63dd81eaa2"},
      {"", params_with(8, 1, 1), "31ed41e2d73f27fdfe4eb4bec651341e58ba43477051c6fe4adad735d82ee08a"},
      {"correct horse", params_with(65536, 3, 1), "e3c889ca40ed01e6b6771fc8a5bf16e35ad60b41c9bd5d7e6d63adf51e50b0fd"},
  };
  for (const auto& c : cases) {
    auto key = VaultKey::derive_from_passphrase(c.passphrase, c.params);
    // Must be an ASSERT: the next line dereferences the result, which holds no key after a
    // failure.
    ASSERT_TRUE(key) << key.error();
    // The key's bytes are private, so the expected tag is turned into a key and compared through
    // operator==.
    EXPECT_TRUE(*key == key_from_hex(c.tag)) << c.passphrase << " m=" << c.params.mem_kib;
  }
}

TEST(VaultKey, DerivationIsDeterministicAndSaltBound) {
  const VaultKdfParams params = params_with(8, 1, 1);
  // The first call takes the span overload and the second the string_view one; equal keys show
  // that both hash the same bytes.
  auto first = VaultKey::derive_from_passphrase(bytes_of("pass"), params);
  auto second = VaultKey::derive_from_passphrase("pass", params);
  VaultKdfParams other_salt = params;
  // Flips one bit of the last salt byte, 15 to 14, the smallest change a salt can have.
  other_salt.salt[15] ^= 1;
  auto third = VaultKey::derive_from_passphrase("pass", other_salt);
  ASSERT_TRUE(first && second && third);
  EXPECT_TRUE(*first == *second);
  EXPECT_FALSE(*first == *third);
}

TEST(VaultKey, ParametersAreCheckedInOrderBeforeHashing) {
  struct Case {
    std::uint32_t mem_kib, iterations, parallelism;
    std::string expected;
  };
  // Rows with several bad values pin down which check wins. {8, 1, 2} needs 16 KiB and fails on
  // memory; {7, 0, 0} is wrong in all three and also reports memory; {8, 0, 0} passes the memory
  // test, as zero lanes need nothing extra, and reports time.
  const Case cases[] = {
      {7, 1, 1, "vault key derivation error: memory cost is too small"},
      {8, 1, 2, "vault key derivation error: memory cost is too small"},
      {7, 0, 0, "vault key derivation error: memory cost is too small"},
      {8, 0, 1, "vault key derivation error: time cost is too small"},
      {8, 0, 0, "vault key derivation error: time cost is too small"},
      {8, 1, 0, "vault key derivation error: not enough threads"},
      // Memory far too small as well; the lane count is only reached when memory suffices.
      {4'294'967'295u, 1, 16'777'216, "vault key derivation error: too many threads"},
      {8, 1, 1, "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(VaultKey::derive_from_passphrase("pw", params_with(c.mem_kib, c.iterations, c.parallelism))),
              c.expected)
        << c.mem_kib << "/" << c.iterations << "/" << c.parallelism;
  }
  // The same lane count as in the table, but with 8 KiB where 134,217,728 are needed, so the
  // memory message wins.
  EXPECT_EQ(error_text(VaultKey::derive_from_passphrase("pw", params_with(8, 1, 16'777'216))),
            "vault key derivation error: memory cost is too small");
}

TEST(SealedRecord, RoundTripsWithFreshNonces) {
  const VaultKey key = filled_key(7);
  const auto plaintext = bytes_of("identity secrets");
  auto a = key.encrypt_record("identity", plaintext);
  auto b = key.encrypt_record("identity", plaintext);
  ASSERT_TRUE(a && b);
  // Key, data and plaintext are equal, so only the nonces can make the records differ.
  EXPECT_NE(*a, *b);
  // The extra 32 bytes are 4 of magic, 12 of nonce and 16 of tag, so this 16-byte plaintext gives
  // 48.
  EXPECT_EQ(a->size(), plaintext.size() + 32);
  EXPECT_EQ(std::string(a->begin(), a->begin() + 4), "QRV1");
  for (const auto* record : {&*a, &*b}) {
    auto opened = key.decrypt_record("identity", *record);
    ASSERT_TRUE(opened);
    EXPECT_EQ(std::vector<std::uint8_t>(opened->begin(), opened->end()), plaintext);
  }
}

TEST(SealedRecord, LayoutIsMagicNonceThenAead) {
  const VaultKey key = filled_key(1);
  // Counting from 100 makes the nonce the bytes 100 to 111.
  testing::CountingRandom random(100);
  auto record = key.encrypt_record(bytes_of("ad"), bytes_of("x"), random);
  ASSERT_TRUE(record);
  Nonce12 nonce{};
  for (std::size_t i = 0; i < nonce.size(); ++i) {
    nonce[i] = static_cast<std::uint8_t>(100 + i);
    EXPECT_EQ((*record)[4 + i], nonce[i]);
  }
  Key32 raw;
  raw.array().fill(1);
  // Sealing directly with the same key and nonce gives the expected tail: one ciphertext byte and
  // 16 tag bytes, 17 in all, from offset 16.
  auto direct = aead_encrypt(raw, nonce, bytes_of("x"), bytes_of("ad"));
  ASSERT_TRUE(direct);
  EXPECT_EQ(std::vector<std::uint8_t>(record->begin() + 16, record->end()), *direct);
}

TEST(SealedRecord, EmptyPlaintextIsThirtyTwoBytes) {
  const VaultKey key = filled_key(2);
  auto record = key.encrypt_record("vault_sentinel", {});
  ASSERT_TRUE(record);
  ASSERT_EQ(record->size(), 32u);
  auto opened = key.decrypt_record("vault_sentinel", *record);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
  // One byte below the minimum, so the length check refuses it before the cipher runs.
  EXPECT_FALSE(key.decrypt_record("vault_sentinel", std::span(*record).first(31)));
}

TEST(SealedRecord, EveryFaultIsDecryptionFailed) {
  const VaultKey key = filled_key(3);
  const auto record = key.encrypt_record("sess:quor_a", bytes_of("ratchet state")).value();
  const CryptoError failed = CryptoError::DecryptionFailed{};
  // Requires the exact error as well as a failure, so a fault reported in another way would be
  // noticed.
  auto fails = [&](const std::vector<std::uint8_t>& bytes, std::string_view ad, const VaultKey& k) {
    auto opened = k.decrypt_record(ad, bytes);
    return !opened && opened.error() == failed;
  };
  // The two changed names differ from the sealed one in prefix and in suffix; either must prevent
  // opening.
  EXPECT_TRUE(fails(record, "sess_prev:quor_a", key));
  EXPECT_TRUE(fails(record, "sess:quor_b", key));
  EXPECT_TRUE(fails(record, "sess:quor_a", filled_key(4)));
  // The 13-byte plaintext makes a 45-byte record. Cut to 44 it still passes the length check, so
  // it is the tag that rejects it.
  EXPECT_TRUE(fails(std::vector<std::uint8_t>(record.begin(), record.end() - 1), "sess:quor_a", key));
  // Both ends of the magic (0 and 3), both ends of the nonce (4 and 15), the first ciphertext byte
  // (16) and the last tag byte.
  for (const std::size_t index : {std::size_t{0}, std::size_t{3}, std::size_t{4}, std::size_t{15}, std::size_t{16},
                                   record.size() - 1}) {
    auto flipped = record;
    flipped[index] ^= 0x01;
    EXPECT_TRUE(fails(flipped, "sess:quor_a", key)) << "byte " << index;
  }
}

TEST(VaultKdfParamsJson, RoundTripAndReaderRules) {
  // The default seed is 1, which gives the salt 1 to 16 seen in the expected text.
  testing::CountingRandom random;
  const VaultKdfParams params = VaultKdfParams::fresh(random);
  EXPECT_EQ(params.mem_kib, 65536u);
  EXPECT_EQ(params.iterations, 3u);
  EXPECT_EQ(params.parallelism, 1u);
  const std::string text = json::to_compact(params);
  EXPECT_EQ(text,
            "{\"salt\":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16],\"mem_kib\":65536,\"iterations\":3,\"parallelism\":1}");
  EXPECT_EQ(json::from_text<VaultKdfParams>(text).value(), params);

  const std::string salt16 = "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]";
  struct Case {
    std::string text;
    std::string expected;
  };
  // Members may come in any order, unknown ones are skipped, and an array is read by position in
  // the order of json_fields. Error columns are exact: the short salt is reported at its closing
  // bracket, the long one at the first digit of its 17th element, and 4294967296, one above the
  // u32 maximum, at its last digit.
  const Case cases[] = {
      {"{\"parallelism\":1,\"x\":[],\"iterations\":3,\"mem_kib\":8,\"salt\":" + salt16 + "}", "ok"},
      {"[" + salt16 + ",8,3,1]", "ok"},
      {"{\"salt\":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15],\"mem_kib\":8,\"iterations\":3,\"parallelism\":1}",
       "invalid length 15, expected an array of length 16 at line 1 column 45"},
      {"{\"salt\":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17],\"mem_kib\":8,\"iterations\":3,\"parallelism\":1}",
       "trailing characters at line 1 column 49"},
      {"{\"salt\":" + salt16 + ",\"mem_kib\":8,\"iterations\":3}", "missing field `parallelism` at line 1 column 76"},
      {"{\"salt\":" + salt16 + ",\"mem_kib\":4294967296,\"iterations\":3,\"parallelism\":1}",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 69"},
      {"7", "invalid type: integer `7`, expected struct VaultKdfParams at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto read = json::from_text<VaultKdfParams>(c.text);
    EXPECT_EQ(read ? "ok" : read.error().to_string(), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace quorvane::crypto
