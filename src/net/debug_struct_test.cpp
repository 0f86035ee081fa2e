/*
 * Pins the exact text that debug_quote and DebugStruct produce, so a change to escapes, separators
 * or field order shows up as a string mismatch. The first test walks a table of inputs and
 * expected texts; the second chains the field methods and compares the finished line.
 */
#include "net/debug_struct.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::net {
namespace {

TEST(DebugQuote, EscapesQuotesBackslashesAndControlCharacters) {
  // The NUL case passes its length, 3, because a string built from the bare literal would end
  // before its first byte.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir)", R"("C:\\dir")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("\0\x1b\x7f", 3), R"("\u{0}\u{1b}\u{7f}")"},
      {"\xC2\x85", R"("\u{85}")"},      // C1 control (NEXT LINE)
      {"Zoë ☕ '", "\"Zoë ☕ '\""},       // printable non-ASCII and ' stay as they are
      {"\xC2\xA0", "\"\xC2\xA0\""},    // U+00A0 is not a control character
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(debug_quote(text), expected);
  }
}

TEST(DebugStruct, RendersNameAloneOrFieldsInOrder) {
  EXPECT_EQ(DebugStruct("Pong").finish(), "Pong");
  const std::vector<std::string> none;
  const std::vector<std::string> two{"a", "b\""};
  // The unsigned value is 2^64 - 1, which a detour through a signed type would print as -1.
  EXPECT_EQ(DebugStruct("X")
                .text("s", "v")
                .signed_integer("i", -3)
                .unsigned_integer("u", 18446744073709551615u)
                .boolean("b", false)
                .text_list("empty", none)
                .text_list("two", two)
                .rendered("inner", "Y { z: 1 }")
                .finish(),
            R"(X { s: "v", i: -3, u: 18446744073709551615, b: false, empty: [], two: ["a", "b\""], inner: Y { z: 1 } })");
}

}  // namespace
}  // namespace quorvane::net
