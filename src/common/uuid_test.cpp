/*
 * Checks UUID formatting twice: with a fixed byte source, where the exact text is known, and with
 * the system source, where only the shape and distinctness can be checked.
 */
#include "common/uuid.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

namespace quorvane::uuid {
namespace {

// Hands out the same byte everywhere, so the version and variant bits show.
class FixedRandom final : public RandomSource {
 public:
  explicit FixedRandom(std::uint8_t value) : value_(value) {}
  void fill(std::span<std::uint8_t> out) override { std::ranges::fill(out, value_); }

 private:
  std::uint8_t value_;
};

TEST(Uuid, SetsVersionAndVariantBits) {
  FixedRandom ones(0xFF);
  // Byte 6 turns from ff into 4f and byte 8 into bf; the zero source below gives 40 and 80, so
  // together they show bits being both cleared and set.
  EXPECT_EQ(v4(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(v4_simple(ones), "ffffffffffff4fffbfffffffffffffff");
  FixedRandom zeros(0x00);
  EXPECT_EQ(v4(zeros), "00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(v4_simple(zeros), "00000000000040008000000000000000");
}

TEST(Uuid, SystemSourceGivesWellFormedDistinctIds) {
  const std::regex dashed("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  const std::regex simple("^[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}$");
  // A repeated id would leave the set smaller than the number of rounds.
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = v4();
    EXPECT_TRUE(std::regex_match(id, dashed)) << id;
    EXPECT_TRUE(std::regex_match(v4_simple(), simple));
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100U);
}

}  // namespace
}  // namespace quorvane::uuid
