#include "relay/held_writes.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quorvane::relay {
namespace {

// The holds for frames written one after another, each with the frames waiting behind it.
std::vector<bool> holds_for(const std::vector<std::size_t>& waiting) {
  HeldWrites held;
  std::vector<bool> holds;
  for (const std::size_t behind : waiting) {
    holds.push_back(held.hold_for_next(behind));
  }
  return holds;
}

TEST(HeldWrites, HoldsOnlyForTheFramesThatWereWaitingWhenTheRunBegan) {
  struct Case {
    const char* what;
    std::vector<std::size_t> waiting;
    std::vector<bool> holds;
  };
  const Case cases[] = {
      {"a lone frame goes at once", {0, 0}, {false, false}},
      {"frames waiting together leave with the last of them", {2, 1, 0}, {true, true, false}},
      // Two frames always wait, as when the writer never catches up: the
      // output is let go after every run, not only at the kernel's ceiling.
      {"a steady stream is let go after each run", {2, 2, 2, 2, 2, 2}, {true, true, false, true, true, false}},
      {"frames that came during a run form the next one", {1, 3, 3, 2, 1, 0}, {true, false, true, true, true, false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(holds_for(c.waiting), c.holds) << c.what;
  }
}

TEST(HeldWrites, AnEmptyOutboxEndsTheRun) {
  HeldWrites held;
  EXPECT_TRUE(held.hold_for_next(3));
  held.idle();
  EXPECT_FALSE(held.hold_for_next(0));
}

}  // namespace
}  // namespace quorvane::relay
