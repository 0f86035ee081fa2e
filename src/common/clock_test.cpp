/*
 * Checks both time formatters against fixed instants and both clocks against what they promise.
 * The table runs each instant through the two formats, while the manual clock is driven step by
 * step and so has exact expectations. The system clock can only be held to a wide range.
 */
#include "common/clock.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

namespace quorvane {
namespace {

TEST(Clock, FormatsRfc3339) {
  struct Case {
    std::int64_t ms;
    std::string_view z;
    std::string_view offset;
  };
  // Whole seconds lose their fraction in the offset column but keep ".000" in the other. The row
  // for -1 fails if the day is truncated towards zero instead of floored.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000Z", "1970-01-01T00:00:00+00:00"},
      {1, "1970-01-01T00:00:00.001Z", "1970-01-01T00:00:00.001+00:00"},
      {1'797'170'882'123, "2026-12-13T14:08:02.123Z", "2026-12-13T14:08:02.123+00:00"},
      {951'782'400'000, "2000-02-29T00:00:00.000Z", "2000-02-29T00:00:00+00:00"},  // leap day
      {-1, "1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59.999+00:00"},           // before the epoch
      {-86'400'000, "1969-12-31T00:00:00.000Z", "1969-12-31T00:00:00+00:00"},
      {253'402'300'799'999, "9999-12-31T23:59:59.999Z", "9999-12-31T23:59:59.999+00:00"},
      {INT64_MAX, "9999-12-31T23:59:59.999Z", "9999-12-31T23:59:59.999+00:00"},  // clamped
      {INT64_MIN, "0000-01-01T00:00:00.000Z", "0000-01-01T00:00:00+00:00"},      // clamped
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rfc3339_utc(c.ms), c.z) << c.ms;
    EXPECT_EQ(rfc3339_utc_offset(c.ms), c.offset) << c.ms;
  }
}

TEST(Clock, ManualClockMovesOnlyWhenTold) {
  ManualClock clock(1'000);
  EXPECT_EQ(clock.now_ms(), 1'000);
  clock.advance_ms(250);
  EXPECT_EQ(clock.now_ms(), 1'250);
  clock.set_ms(1'797'170'882'123);
  EXPECT_EQ(clock.now(), "2026-12-13T14:08:02.123Z");
  // Reads through the base class to show that the override is reached from a const reference.
  const Clock& as_interface = clock;
  EXPECT_EQ(as_interface.now_ms(), 1'797'170'882'123);
}

TEST(Clock, SystemClockIsAfter2024) {
  // 2024-01-01T00:00:00Z; guards against seconds being returned instead of milliseconds.
  EXPECT_GT(system_clock().now_ms(), 1'704'067'200'000);
  // The upper bound catches a unit that is too fine, since microseconds would be a thousand times
  // larger.
  EXPECT_LT(system_clock().now_ms(), 32'503'680'000'000);  // year 3000
}

}  // namespace
}  // namespace quorvane
