/*
 * Runs is_peer_id_form over a table of two valid ids and many near misses, each wrong in length,
 * prefix or digits.
 */
#include "net/peer_id.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::net {
namespace {

TEST(PeerIdForm, AcceptsOnlyPrefixAndTwentyFourLowercaseHexDigits) {
  // The path-like row and the NUL row both have the full 29 characters, so only the digit check
  // can refuse them. The explicit length keeps the NUL in the string.
  const std::pair<std::string, bool> cases[] = {
      {"quor_0123456789abcdef01234567", true},
      {"quor_ffffffffffffffffffffffff", true},
      {"quor_0123456789abcdef0123456", false},    // 23 digits
      {"quor_0123456789abcdef012345678", false},  // 25 digits
      {"quor_0123456789ABCDEF01234567", false},   // upper case
      {"Quor_0123456789abcdef01234567", false},
      {"quor-0123456789abcdef01234567", false},
      {"quor_0123456789abcdef0123456g", false},
      {"quor_0123456789abcdef/../../x", false},
      {"quor_0123456789abcdef0123456 ", false},
      {std::string("quor_0123456789abcdef0123456\0", 29), false},
      {"", false},
      {"quor_", false},
  };
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(is_peer_id_form(text), valid) << text;
  }
}

}  // namespace
}  // namespace quorvane::net
