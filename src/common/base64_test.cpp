/*
 * Checks Base64 encoding and decoding in both alphabets against known texts, exact error messages,
 * error fields and round trips. The tables are walked by loops that print the failing input, so a
 * new case is one more row. The error table pins the wording and also which fault wins when an
 * input is broken in more than one way. The round trips draw their bytes from a generator with a
 * fixed seed, so a failure repeats on the next run.
 */
#include "common/base64.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::base64 {
namespace {

// Copies by iterator pair, so embedded zero bytes survive, and a char above 0x7F converts modulo
// 256: "\xFB" becomes 0xFB whether char is signed or not.
std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// In these rows the url text is the standard one with `-` and `_` in place of `+` and `/` and the
// padding dropped.
struct RoundCase {
  std::string_view plain;
  std::string_view standard;
  std::string_view url;
};

TEST(Base64, EncodesAndDecodesKnownTexts) {
  // The lengths 0 to 6 cover every remainder modulo 3: one byte left over gives two symbols and
  // two pads, two bytes give three symbols and one pad. The row of zero bytes passes its length of
  // 4, because a string_view made from the bare literal would stop at the first zero.
  const RoundCase cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xFB\xFF", "+/8=", "-_8"},  // the two symbols where the alphabets differ
      {"\xFF\xFF\xFE", "///+", "___-"},
      {std::string_view("\0\0\0\0", 4), "AAAAAA==", "AAAAAA"},
  };
  for (const auto& c : cases) {
    const auto plain = bytes_of(c.plain);
    // The call without an alphabet must agree with the Standard one below, which pins Standard as
    // the default.
    EXPECT_EQ(encode(plain), c.standard);
    EXPECT_EQ(encode(plain, Alphabet::Standard), c.standard);
    EXPECT_EQ(encode_url(plain), c.url);
    // Comparing the result with a plain vector also fails when decoding returned an error, so no
    // separate has_value check is needed.
    EXPECT_EQ(decode(c.standard), plain) << c.standard;
    EXPECT_EQ(decode_url(c.url), plain) << c.url;
  }
}

struct ErrorCase {
  std::string_view input;
  Alphabet alphabet;
  std::string_view message;
};

TEST(Base64, RefusesMalformedTextWithExactMessages) {
  constexpr auto kStd = Alphabet::Standard;
  constexpr auto kUrl = Alphabet::UrlSafeNoPad;
  // A bad symbol wins over a bad length: "Zm9v!" has 5 symbols, yet the `!` at offset 4 is
  // reported. Symbols appear as unsigned decimal bytes, so "\xC3" is 195 and `=` is 61. In "AB=="
  // the `B` stands for 000001, of which only the top two bits complete the byte; the low four must
  // be zero, hence the last-symbol error at offset 1.
  const ErrorCase cases[] = {
      // Bytes outside the alphabet, white space included, wherever they stand.
      {"Zm9v\n", kStd, "Invalid symbol 10, offset 4."},
      {"Zm 9v", kStd, "Invalid symbol 32, offset 2."},
      {" Zm9v", kStd, "Invalid symbol 32, offset 0."},
      {"Zm9vYmFy\r\n", kStd, "Invalid symbol 13, offset 8."},
      {"Zm9v\tZm9v", kStd, "Invalid symbol 9, offset 4."},
      {"Zm9\xC3", kStd, "Invalid symbol 195, offset 3."},
      {"-_8=", kStd, "Invalid symbol 45, offset 0."},
      {"+/8", kUrl, "Invalid symbol 43, offset 0."},
      {"Zm9v!", kStd, "Invalid symbol 33, offset 4."},
      {"Zm9v!", kUrl, "Invalid symbol 33, offset 4."},
      // A length of 4n+1 ending in a non-alphabet byte reports that byte first.
      {"Z!9v\n", kStd, "Invalid symbol 10, offset 4."},
      // Padding before the third symbol of the final group.
      {"=", kStd, "Invalid symbol 61, offset 0."},
      {"==", kStd, "Invalid symbol 61, offset 0."},
      {"A===", kStd, "Invalid symbol 61, offset 1."},
      {"AAAA=", kStd, "Invalid symbol 61, offset 4."},
      {"AAAAA=", kStd, "Invalid symbol 61, offset 5."},
      {"A=", kUrl, "Invalid symbol 61, offset 1."},
      // Padding anywhere but the end.
      {"Zg==Zg==", kStd, "Invalid symbol 61, offset 2."},
      {"Zg===", kStd, "Invalid symbol 61, offset 2."},
      {"Zm9v====", kStd, "Invalid symbol 61, offset 4."},
      // A non-pad symbol after padding points at the first `=`.
      {"AA=A", kStd, "Invalid symbol 61, offset 2."},
      {"AA=!", kStd, "Invalid symbol 61, offset 2."},
      {"Zm9vAA=A", kStd, "Invalid symbol 61, offset 6."},
      // A single trailing symbol cannot carry a byte.
      {"A", kStd, "Invalid input length: 1"},
      {"AAAAA", kStd, "Invalid input length: 5"},
      {"AAAAA", kUrl, "Invalid input length: 5"},
      {"Zm9vYmFyZ", kUrl, "Invalid input length: 9"},
      // Padding that is missing, short, or present where none is used.
      {"AAA", kStd, "Invalid padding"},
      {"Zg", kStd, "Invalid padding"},
      {"Zg=", kStd, "Invalid padding"},
      {"Zm9vYg=", kStd, "Invalid padding"},
      {"AA==", kUrl, "Invalid padding"},
      {"Zm8=", kUrl, "Invalid padding"},
      // Non-zero bits beyond the data in the last symbol.
      {"AB==", kStd, "Invalid last symbol 66, offset 1."},
      {"AAB=", kStd, "Invalid last symbol 66, offset 2."},
      {"Zm9vZh==", kStd, "Invalid last symbol 104, offset 5."},
      {"AB", kUrl, "Invalid last symbol 66, offset 1."},
      {"AAB", kUrl, "Invalid last symbol 66, offset 2."},
      {"-_9", kUrl, "Invalid last symbol 57, offset 2."},
  };
  for (const auto& c : cases) {
    const auto result = decode(c.input, c.alphabet);
    // Stops the test on an unexpected success, since error() may not be called on a result that
    // holds a value.
    ASSERT_FALSE(result.has_value()) << c.input;
    EXPECT_EQ(result.error().to_string(), c.message) << c.input;
  }
}

// Compares error values rather than text; the fields a designated initializer doesn't name keep
// their initial values.
TEST(Base64, ErrorValuesCarryTheirFields) {
  EXPECT_EQ(decode("Zm 9v").error(),
            (DecodeError{.kind = DecodeError::Kind::InvalidSymbol, .offset = 2, .symbol = ' '}));
  EXPECT_EQ(decode("AAAAA").error(), (DecodeError{.kind = DecodeError::Kind::InvalidLength, .length = 5}));
  EXPECT_EQ(decode("AB==").error(),
            (DecodeError{.kind = DecodeError::Kind::InvalidLastSymbol, .offset = 1, .symbol = 'B'}));
  EXPECT_EQ(decode("AAA").error(), (DecodeError{.kind = DecodeError::Kind::InvalidPadding}));
}

// A bad symbol anywhere in a long text is reported where it stands.
TEST(Base64, ReportsTheFirstBadSymbolOfALongText) {
  // 60 bytes are 20 whole groups, so the text is 80 symbols without padding and each position
  // holds a data symbol.
  const std::string good = encode(std::vector<std::uint8_t>(60, 0xA5));
  // The last `at` is 75, which puts the second bad symbol at 78, still inside the text.
  for (std::size_t at = 0; at + 4 < good.size(); ++at) {
    std::string text = good;
    text[at] = '*';
    // The second bad byte falls in the same group of four when `at` is a multiple of 4 and in the
    // next group otherwise; the earlier one must be reported either way.
    text[at + 3] = '!';
    EXPECT_EQ(decode(text).error(), (DecodeError{.kind = DecodeError::Kind::InvalidSymbol, .offset = at, .symbol = '*'}))
        << at;
  }
}

TEST(Base64, RoundTripsEveryLengthUpTo64) {
  std::mt19937 generator(20240601);
  // Draws int because the standard doesn't allow std::uint8_t as the type of this distribution.
  std::uniform_int_distribution<int> byte(0, 255);
  for (std::size_t length = 0; length <= 64; ++length) {
    // Padded text rounds up to whole groups, so 4 bytes give (4 + 2) / 3 * 4 = 8 symbols. Unpadded
    // text rounds up to whole symbols, so 4 bytes give (16 + 2) / 3 = 6.
    EXPECT_EQ(encoded_length(length, Alphabet::Standard), (length + 2) / 3 * 4);
    EXPECT_EQ(encoded_length(length, Alphabet::UrlSafeNoPad), (length * 4 + 2) / 3);
    std::vector<std::uint8_t> plain(length);
    for (auto& b : plain) {
      b = static_cast<std::uint8_t>(byte(generator));
    }
    const std::string standard = encode(plain);
    const std::string url = encode_url(plain);
    EXPECT_EQ(standard.size(), (length + 2) / 3 * 4) << length;
    EXPECT_EQ(url.size(), (length * 4 + 2) / 3) << length;
    EXPECT_EQ(url.find('='), std::string::npos) << length;
    EXPECT_EQ(decode(standard), plain) << standard;
    EXPECT_EQ(decode_url(url), plain) << url;
  }
}

}  // namespace
}  // namespace quorvane::base64
