#include "common/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::text {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(Text, TrimsWhiteSpacePropertyAtBothEnds) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"  \t\r\n", ""},
      {" \t\nabc def\n ", "abc def"},
      {"\u00A0\u3000\u2003abc\u2028\u2029\u0085\u000B\u000C", "abc"},  // non-ASCII White_Space
      {"\u200Babc\uFEFF", "\u200Babc\uFEFF"},  // zero-width space and BOM are not White_Space
      {" a \u3000 b ", "a \u3000 b"},
      {" \xFF a", "\xFF a"},  // invalid bytes are content, kept as they are
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.input), c.expected) << c.input;
  }
}

TEST(Text, CountsAndCutsScalarValues) {
  const std::string mixed = "a\u00E9\u20AC\U0001F600";  // 1, 2, 3 and 4 bytes
  EXPECT_EQ(mixed.size(), 10U);
  EXPECT_EQ(scalar_count(mixed), 4U);
  EXPECT_EQ(scalar_count(""), 0U);
  EXPECT_EQ(scalar_count("\xC0\xAF"), 2U);  // each maximal invalid subpart counts once
  EXPECT_EQ(scalar_count("\xF0\x9F\x98"), 1U);

  EXPECT_EQ(truncate_scalars(mixed, 0), "");
  EXPECT_EQ(truncate_scalars(mixed, 2), "a\u00E9");
  EXPECT_EQ(truncate_scalars(mixed, 3), "a\u00E9\u20AC");
  EXPECT_EQ(truncate_scalars(mixed, 4), mixed);
  EXPECT_EQ(truncate_scalars(mixed, 100), mixed);
  EXPECT_EQ(truncate_scalars("ab\xFF" "cd", 4), "ab" + kFffd + "c");
}

TEST(Text, LowerCasesWithFullMapping) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"", ""},
      {"Hello WORLD 123", "hello world 123"},
      {"\u0130", "i\u0307"},                        // İ grows to two code points
      {"I", "i"},                                   // root locale, not Turkish
      {"\u00C0\u00C9\u00CE", "\u00E0\u00E9\u00EE"},
      {"\u03A3\u0391\u03A3", "\u03C3\u03B1\u03C2"},  // final sigma
      {"\u1E9E", "\u00DF"},                          // capital sharp s
      {"\U00010400", "\U00010428"},                  // outside the BMP
      {"A\xFF" "B", "a" + kFffd + "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_lower(c.input), c.expected) << c.input;
  }
}

TEST(Text, LossyDecodingReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"", ""},
      {"plain \u00E9\U0001F600", "plain \u00E9\U0001F600"},
      // The worked example of the substitution rule.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + kFffd + kFffd + kFffd + "b" + kFffd + "c" + kFffd + kFffd + "d"},
      {"\xC0\xAF", kFffd + kFffd},                                   // overlong lead byte
      {"\xE0\x80\x80", kFffd + kFffd + kFffd},                       // overlong three-byte form
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},                       // surrogate
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},           // past U+10FFFF
      {"\xF0\x9F\x98", kFffd},                                       // truncated at the end
      {"\xF0\x9F\x98x", kFffd + "x"},                                // truncated before ASCII
      {"\xFF\xFE", kFffd + kFffd},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.input), c.expected);
    const std::vector<std::uint8_t> bytes(c.input.begin(), c.input.end());
    EXPECT_EQ(decode_utf8_lossy(bytes), c.expected);
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected);
    EXPECT_EQ(is_valid_utf8(bytes), c.input == c.expected);
    EXPECT_TRUE(is_valid_utf8(decode_utf8_lossy(c.input)));
  }
}

TEST(Text, ValidatesBoundaryCodePoints) {
  EXPECT_TRUE(is_valid_utf8("\x7F"));
  EXPECT_TRUE(is_valid_utf8("\xC2\x80"));
  EXPECT_TRUE(is_valid_utf8("\xED\x9F\xBF"));      // U+D7FF, last before the surrogates
  EXPECT_TRUE(is_valid_utf8("\xEE\x80\x80"));      // U+E000
  EXPECT_TRUE(is_valid_utf8("\xF4\x8F\xBF\xBF"));  // U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xC1\xBF"));
  EXPECT_FALSE(is_valid_utf8("\x80"));
  EXPECT_FALSE(is_valid_utf8("\xF5\x80\x80\x80"));
}

}  // namespace
}  // namespace quorvane::text
