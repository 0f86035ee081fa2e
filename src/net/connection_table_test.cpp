#include "net/connection_table.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::net {
namespace {

using std::chrono::milliseconds;

// A connection that waits is spared until its grace has passed, and not a
// moment longer: then it gives way like any other that sent nothing.
TEST(ConnectionTable, AWaitingConnectionGivesWayOnlyOnceItsGraceHasPassed) {
  constexpr milliseconds kGrace{500};
  ConnectionTable table(2, 2, kGrace);
  const auto came = ConnectionTable::Clock::now();
  ASSERT_TRUE(table.admit(1, "127.0.0.2", came).admitted);
  ASSERT_TRUE(table.admit(2, "127.0.0.3", came + milliseconds(100)).admitted);

  const auto early = table.admit(3, "127.0.0.4", came + kGrace - milliseconds(1));
  EXPECT_FALSE(early.admitted);
  EXPECT_FALSE(early.evicted.has_value());

  const auto due = table.admit(4, "127.0.0.4", came + kGrace);
  EXPECT_TRUE(due.admitted);
  EXPECT_EQ(due.evicted, std::optional<std::uint64_t>(1));
  EXPECT_EQ(table.size(), 2u);
}

// The grace spares what an honest newcomer holds, one connection or so: an
// address that opened many at once gives way while they are new.
TEST(ConnectionTable, AnAddressThatOpenedManyAtOnceIsNotSparedByTheGrace) {
  ConnectionTable table(4, 4, milliseconds(500));
  const auto now = ConnectionTable::Clock::now();
  ASSERT_TRUE(table.admit(1, "127.0.0.2", now).admitted);
  for (std::uint64_t id = 2; id <= 4; ++id) ASSERT_TRUE(table.admit(id, "127.0.0.3", now).admitted);

  for (std::uint64_t id = 5; id <= 6; ++id) {
    const auto newcomer = table.admit(id, "127.0.0." + std::to_string(id), now);
    EXPECT_TRUE(newcomer.admitted) << id;
    EXPECT_EQ(newcomer.evicted, std::optional<std::uint64_t>(id - 3)) << id;
  }
  // Every address holds one now: nothing is taken from any.
  EXPECT_FALSE(table.admit(7, "127.0.0.7", now).admitted);
}

}  // namespace
}  // namespace quorvane::net
