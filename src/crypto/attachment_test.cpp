/*
 * Exercises building, splitting, checking and JSON reading of attachment payloads, mostly at sizes
 * on either side of a limit. The content comes from a fixed formula, so the test can work out
 * digests and Base64 again and compare them with the payload's own. Faulty payloads are made by
 * changing one property of a good one, which ties a refusal to a single cause.
 */
#include "crypto/attachment.hpp"

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "common/hex.hpp"
#include "crypto/kdf.hpp"

namespace quorvane::crypto {
namespace {

// Repeatable bytes that wrap at 256: index 0 gives 7, index 8 gives 255 and index 9 gives 30 (286
// - 256).
std::vector<std::uint8_t> content(std::size_t size) {
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = static_cast<std::uint8_t>(i * 31 + 7);
  }
  return out;
}

std::string error_text(const CryptoError& error) { return error.to_string(); }

TEST(AttachmentPayload, InlineSizeLimits) {
  const auto empty = AttachmentPayload::from_raw_bytes("att_1", "a.txt", "text/plain", {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(error_text(empty.error()),
            "invalid or unsupported invite bundle: attachment size 0 exceeds allowed 1..=65536 bytes");

  const auto largest = AttachmentPayload::from_raw_bytes("att_1", "a.bin", "application/octet-stream", content(65'536));
  ASSERT_TRUE(largest) << largest.error();
  EXPECT_EQ(largest->size_bytes, 65'536u);
  EXPECT_EQ(largest->chunk_count, 0);

  // One byte over the inline limit. Comparing whole errors checks the kind as well as the text.
  const auto too_large = AttachmentPayload::from_raw_bytes("att_1", "a.bin", "x", content(65'537));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(),
            CryptoError(CryptoError::InvalidInviteBundle{"attachment size 65537 exceeds allowed 1..=65536 bytes"}));
}

TEST(AttachmentPayload, InlineRoundTripAndDigest) {
  const auto bytes = content(300);
  const auto payload = AttachmentPayload::from_raw_bytes("att_1", "photo.png", "image/png", bytes).value();
  EXPECT_EQ(payload.attachment_id, "att_1");
  EXPECT_EQ(payload.filename, "photo.png");
  EXPECT_EQ(payload.mime_type, "image/png");
  EXPECT_EQ(payload.sha256_hex, hex::encode(sha256(bytes)));
  EXPECT_EQ(payload.data_b64, base64::encode(bytes));
  EXPECT_EQ(payload.decode_and_verify().value(), bytes);
}

TEST(AttachmentPayload, SplitsLargeContentIntoChunks) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> chunk_sizes;
  };
  // The sizes sit on the boundaries: the last one kept inline, the first one split, and the
  // largest accepted, which is exactly 64 full chunks.
  const Case cases[] = {
      {65'536, {}},
      {65'537, {65'536, 1}},
      {4'194'304, std::vector<std::size_t>(64, 65'536)},
  };
  for (const auto& c : cases) {
    const auto bytes = content(c.size);
    const auto split = AttachmentPayload::split_for_chunked_transfer("att_2", "big.bin", "x", bytes);
    ASSERT_TRUE(split) << c.size;
    EXPECT_EQ(split->payload.size_bytes, c.size);
    EXPECT_EQ(split->payload.sha256_hex, hex::encode(sha256(bytes)));
    EXPECT_EQ(split->payload.chunk_count, c.chunk_sizes.size());
    // Exactly one carrier is in use: either `data_b64` holds the content or the chunks do.
    EXPECT_EQ(split->payload.data_b64.empty(), !c.chunk_sizes.empty());
    ASSERT_EQ(split->chunks.size(), c.chunk_sizes.size());
    std::vector<std::uint8_t> joined;
    for (std::size_t i = 0; i < c.chunk_sizes.size(); ++i) {
      EXPECT_EQ(split->chunks[i].size(), c.chunk_sizes[i]);
      joined.insert(joined.end(), split->chunks[i].begin(), split->chunks[i].end());
    }
    // An inline result has no chunks, so `joined` stays empty there and has nothing to be compared
    // with.
    if (!c.chunk_sizes.empty()) {
      EXPECT_EQ(joined, bytes);
    }
  }
  // Zero bytes and one byte over 4 MiB are the nearest sizes outside the accepted range.
  for (const std::size_t size : {std::size_t{0}, std::size_t{4'194'305}}) {
    const auto refused = AttachmentPayload::split_for_chunked_transfer("att_2", "big.bin", "x", content(size));
    ASSERT_FALSE(refused);
    EXPECT_EQ(error_text(refused.error()),
              fmt::format("invalid or unsupported invite bundle: attachment size {} exceeds allowed "
                          "1..=4194304 bytes (4 MiB)",
                          size));
  }
}

TEST(AttachmentPayload, DecodeAndVerifyRefusesMismatches) {
  const auto good = AttachmentPayload::from_raw_bytes("att_1", "a", "b", content(100)).value();
  auto changed_digest = good;
  // Picks a digit that differs from the present one, so the digest changes but is still 64
  // lower-case hex digits.
  changed_digest.sha256_hex[5] = changed_digest.sha256_hex[5] == '0' ? '1' : '0';
  auto wrong_size = good;
  wrong_size.size_bytes += 1;
  // The same digest value in other letter case; it must fail because the stored text is compared
  // as it stands.
  auto upper_digest = good;
  for (auto& c : upper_digest.sha256_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto* payload : {&changed_digest, &wrong_size, &upper_digest}) {
    const auto result = payload->decode_and_verify();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), CryptoError(CryptoError::DecryptionFailed{}));
  }

  auto unpadded = good;  // 100 bytes end in "=="
  // 100 bytes are 33 groups of three and one byte over, so the text is 132 + 2 characters and two
  // padding signs. The check makes sure there is padding to strip; otherwise the text would stay
  // valid.
  ASSERT_TRUE(unpadded.data_b64.ends_with("="));
  while (unpadded.data_b64.ends_with("=")) unpadded.data_b64.pop_back();
  const auto bad_base64 = unpadded.decode_and_verify();
  ASSERT_FALSE(bad_base64);
  EXPECT_EQ(bad_base64.error(), CryptoError(CryptoError::Serialization{"Invalid padding"}));
}

TEST(AttachmentPayload, AcceptsInlineContentUpToTheReceivingLimit) {
  // Builds the payload directly, because `from_raw_bytes` refuses content above 65536 bytes and
  // could not reach the receiving limit.
  auto payload_of = [](std::size_t size) {
    const auto bytes = content(size);
    return AttachmentPayload{"att_3", "f", "m", size, hex::encode(sha256(bytes)), base64::encode(bytes), 0};
  };
  EXPECT_EQ(payload_of(100'000).decode_and_verify().value().size(), 100'000u);
  EXPECT_EQ(payload_of(163'840).decode_and_verify().value().size(), 163'840u);
  // Size and digest are both right here, so the refusal can only come from the cap of 163840
  // bytes.
  EXPECT_EQ(payload_of(163'841).decode_and_verify().error(), CryptoError(CryptoError::DecryptionFailed{}));
}

TEST(AttachmentPayloadJson, WritesSevenMembersAndReadsStrictly) {
  // "AQID" is the Base64 of the three bytes 1, 2, 3, matching the size of 3. The digest is a
  // filler, which works because reading JSON does not verify the content.
  const AttachmentPayload payload{"att_1", "a.txt", "text/plain", 3, std::string(64, 'a'), "AQID", 0};
  const std::string written = json::to_compact(payload);
  EXPECT_EQ(written, R"({"attachment_id":"att_1","filename":"a.txt","mime_type":"text/plain","size_bytes":3,)"
                     R"("sha256_hex":")" + std::string(64, 'a') + R"(","data_b64":"AQID","chunk_count":0})");
  EXPECT_EQ(json::from_text<AttachmentPayload>(written).value(), payload);

  struct Case {
    std::string text;
    std::string expected;
  };
  // Only `chunk_count` has a default, so six array elements are enough and five are not. The
  // unknown member `x` is passed over, and the missing digest is reported at column 89, the
  // closing brace. 65536 is one more than a 16-bit count can hold.
  const Case cases[] = {
      {R"({"attachment_id":"a","filename":"f","mime_type":"m","size_bytes":1,"sha256_hex":"h","data_b64":"d"})",
       "ok chunk_count=0"},
      {R"(["a","f","m",1,"h","d"])", "ok chunk_count=0"},
      {R"(["a","f","m",1,"h","d",3])", "ok chunk_count=3"},
      {R"({"attachment_id":"a","filename":"f","mime_type":"m","size_bytes":1,"data_b64":"d","x":{}})",
       "missing field `sha256_hex` at line 1 column 89"},
      {R"(["a","f","m",1,"h"])", "invalid length 5, expected struct AttachmentPayload with 7 elements at line 1 column 19"},
      {R"("a")", "invalid type: string \"a\", expected struct AttachmentPayload at line 1 column 3"},
      {R"(["a","f","m",1,"h","d",65536])", "invalid value: integer `65536`, expected u16 at line 1 column 28"},
      {R"(["a","f","m",-1,"h","d"])", "invalid value: integer `-1`, expected u64 at line 1 column 15"},
  };
  for (const auto& c : cases) {
    const auto read = json::from_text<AttachmentPayload>(c.text);
    const std::string got = read ? fmt::format("ok chunk_count={}", read->chunk_count) : read.error().to_string();
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

}  // namespace
}  // namespace quorvane::crypto
