#include "net/descriptor_limit.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <vector>

#include "net/descriptor_limit_testkit.hpp"
#include "net/http_server.hpp"

namespace quorvane::net {
namespace {

rlimit current_limit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return limit;
}

// Pipes held open for a test's length: two descriptors each.
class OpenPipes {
 public:
  explicit OpenPipes(int count) {
    for (int i = 0; i < count; ++i) {
      std::array<int, 2> ends{};
      if (::pipe(ends.data()) == 0) pipes_.push_back(ends);
    }
  }
  ~OpenPipes() {
    for (const auto& ends : pipes_) {
      ::close(ends[0]);
      ::close(ends[1]);
    }
  }
  OpenPipes(const OpenPipes&) = delete;
  OpenPipes& operator=(const OpenPipes&) = delete;
  std::size_t descriptors() const { return pipes_.size() * 2; }

 private:
  std::vector<std::array<int, 2>> pipes_;
};

// A desktop session's soft limit is often 1,024 under a far higher hard one;
// the program takes what it may.
TEST(DescriptorLimit, RaisingTakesTheSoftLimitUpToTheHardOne) {
  testing::SoftDescriptorLimit lowered(256);
  ASSERT_TRUE(lowered.changed());
  if (lowered.hard() <= 256) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  raise_descriptor_limit();
  const auto raised = current_limit();
  EXPECT_EQ(raised.rlim_max, lowered.hard());
  EXPECT_EQ(raised.rlim_cur, lowered.hard() == RLIM_INFINITY ? rlim_t{1} << 20 : lowered.hard());
}

// The places a server takes follow the descriptors free now, not the limit
// alone: what the process holds open already is not there to take.
TEST(DescriptorLimit, PlacesFollowTheDescriptorsFreeNow) {
  testing::SoftDescriptorLimit limit(1024);
  ASSERT_TRUE(limit.changed());
  if (current_limit().rlim_cur != 1024) GTEST_SKIP() << "the hard limit is below 1,024";
  const auto free_before = free_descriptors();
  const auto places_before = default_max_connections();
  const OpenPipes held(200);
  ASSERT_EQ(held.descriptors(), 400u);
  EXPECT_EQ(free_descriptors(), free_before - 400);
  EXPECT_EQ(places_before, free_before / 4);
  EXPECT_EQ(default_max_connections(), (free_before - 400) / 4);
}

}  // namespace
}  // namespace quorvane::net
