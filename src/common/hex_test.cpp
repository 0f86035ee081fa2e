/*
 * Checks hex encoding and decoding with fixed examples, a round trip and a table of refused texts.
 * The refusals are compared both as error values and as messages, so a change to either one shows
 * up.
 */
#include "common/hex.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quorvane::hex {
namespace {

TEST(Hex, EncodesLowercaseHighNibbleFirst) {
  EXPECT_EQ(encode({}), "");
  // 0x01 shows that a leading zero digit is kept, and 0x7f and 0x80 lie on either side of the top
  // bit.
  const std::vector<std::uint8_t> bytes{0x00, 0x01, 0x7f, 0x80, 0xab, 0xff};
  EXPECT_EQ(encode(bytes), "00017f80abff");
}

TEST(Hex, DecodesEitherCase) {
  const std::vector<std::uint8_t> expected{0xde, 0xad, 0xbe, 0xef};
  EXPECT_EQ(decode("deadbeef"), expected);
  EXPECT_EQ(decode("DEADbeef"), expected);
  EXPECT_EQ(decode(""), std::vector<std::uint8_t>{});
}

TEST(Hex, RoundTripsEveryByteValue) {
  // All 256 values in one array put every nibble in both the high and the low place.
  std::vector<std::uint8_t> all(256);
  for (std::size_t i = 0; i < all.size(); ++i) {
    all[i] = static_cast<std::uint8_t>(i);
  }
  EXPECT_EQ(decode(encode(all)), all);
}

TEST(Hex, RefusesMalformedText) {
  struct Case {
    std::string_view text;
    DecodeError error;
    std::string_view message;
  };
  // The texts with a bad digit all have an even length, because an odd length is reported first
  // and would hide the digit. "00 1" and "00\n0" show that white space counts as a bad digit.
  const Case cases[] = {
      {"abc", {.kind = DecodeError::Kind::OddLength}, "odd number of hex digits"},
      {"0", {.kind = DecodeError::Kind::OddLength}, "odd number of hex digits"},
      {"0g", {.kind = DecodeError::Kind::InvalidDigit, .offset = 1}, "invalid hex digit at offset 1"},
      {"g0", {.kind = DecodeError::Kind::InvalidDigit, .offset = 0}, "invalid hex digit at offset 0"},
      {"00 1", {.kind = DecodeError::Kind::InvalidDigit, .offset = 2}, "invalid hex digit at offset 2"},
      {"0x00", {.kind = DecodeError::Kind::InvalidDigit, .offset = 1}, "invalid hex digit at offset 1"},
      {"00\n0", {.kind = DecodeError::Kind::InvalidDigit, .offset = 2}, "invalid hex digit at offset 2"},
  };
  for (const auto& c : cases) {
    const auto result = decode(c.text);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error(), c.error) << c.text;
    EXPECT_EQ(result.error().to_string(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace quorvane::hex
