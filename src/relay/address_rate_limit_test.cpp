#include "relay/address_rate_limit.hpp"

#include <gtest/gtest.h>

namespace quorvane::relay {
namespace {

TEST(AddressRateLimit, EachAddressHasItsOwnBudgetThatRefills) {
  ManualClock clock(0);
  AddressRateLimit limit(clock, {.per_second = 2.0, .burst = 3.0, .max_addresses = 2});
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(limit.try_acquire("10.0.0.1"));
  }
  EXPECT_FALSE(limit.try_acquire("10.0.0.1"));
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(limit.try_acquire("10.0.0.2"));  // another address is not held back
  }
  clock.advance_ms(500);
  EXPECT_TRUE(limit.try_acquire("10.0.0.1"));
  EXPECT_FALSE(limit.try_acquire("10.0.0.1"));

  // The table is full of busy addresses: a third is refused, not tracked.
  EXPECT_FALSE(limit.try_acquire("10.0.0.3"));
  EXPECT_EQ(limit.tracked_addresses(), 2U);
  // Once the others have refilled they are forgotten and make room.
  clock.advance_ms(10'000);
  EXPECT_TRUE(limit.try_acquire("10.0.0.3"));
  EXPECT_EQ(limit.tracked_addresses(), 1U);
}

}  // namespace
}  // namespace quorvane::relay
