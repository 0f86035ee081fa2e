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
  ConnectionTable table(3, 3, kGrace);
  const auto came = ConnectionTable::Clock::now();
  ASSERT_TRUE(table.admit(1, "127.0.0.2", came).admitted);
  ASSERT_TRUE(table.admit(2, "127.0.0.3", came + milliseconds(100)).admitted);
  ASSERT_TRUE(table.admit(3, "127.0.0.4", came).admitted);
  table.set_waiting(3, false);

  const auto early = table.admit(4, "127.0.0.5", came + kGrace - milliseconds(1));
  EXPECT_FALSE(early.admitted);
  EXPECT_FALSE(early.evicted.has_value());

  const auto due = table.admit(5, "127.0.0.5", came + kGrace);
  EXPECT_TRUE(due.admitted);
  EXPECT_EQ(due.evicted, std::optional<std::uint64_t>(1));
  EXPECT_EQ(table.size(), 3u);
}

// The grace spares what an honest newcomer holds, one connection or so: an
// address that opened many at once gives way while they are new.
TEST(ConnectionTable, AnAddressThatOpenedManyAtOnceIsNotSparedByTheGrace) {
  ConnectionTable table(4, 4, milliseconds(500));
  const auto now = ConnectionTable::Clock::now();
  ASSERT_TRUE(table.admit(1, "127.0.0.2", now).admitted);
  table.set_waiting(1, false);
  for (std::uint64_t id = 2; id <= 4; ++id) ASSERT_TRUE(table.admit(id, "127.0.0.3", now).admitted);

  for (std::uint64_t id = 5; id <= 6; ++id) {
    const auto newcomer = table.admit(id, "127.0.0." + std::to_string(id), now);
    EXPECT_TRUE(newcomer.admitted) << id;
    EXPECT_EQ(newcomer.evicted, std::optional<std::uint64_t>(id - 3)) << id;
  }
  // Every address holds one now: nothing is taken from any.
  EXPECT_FALSE(table.admit(7, "127.0.0.7", now).admitted);
}

// While new connections from many addresses are spared, a newcomer does not
// take the place of an upload or a session that is past its grace instead:
// it is refused.
TEST(ConnectionTable, WhileNewcomersAreSparedTheUploadsAndSessionsOfQuietAddressesStay) {
  constexpr milliseconds kGrace{500};
  const auto start = ConnectionTable::Clock::now();
  const auto later = start + 2 * kGrace;
  struct Case {
    const char* name;
    void (*settle)(ConnectionTable&, ConnectionTable::Clock::time_point);
  };
  const Case cases[] = {
      {"upload", [](ConnectionTable& table, ConnectionTable::Clock::time_point at) { table.progressed(1, at); }},
      {"session", [](ConnectionTable& table, ConnectionTable::Clock::time_point) { table.set_waiting(1, false); }},
  };
  for (const auto& c : cases) {
    ConnectionTable table(3, 3, kGrace);
    ASSERT_TRUE(table.admit(1, "127.0.0.2", start).admitted) << c.name;
    c.settle(table, later);
    ASSERT_TRUE(table.admit(2, "127.0.0.3", later).admitted) << c.name;
    ASSERT_TRUE(table.admit(3, "127.0.0.4", later).admitted) << c.name;
    const auto newcomer = table.admit(4, "127.0.0.5", later);
    EXPECT_FALSE(newcomer.admitted) << c.name;
    EXPECT_FALSE(newcomer.evicted.has_value()) << c.name;
  }
}

// More new connections waiting than one address may hold are a flood: the
// oldest of them gives way, and a trusted session stays.
TEST(ConnectionTable, AFloodOfNewConnectionsGivesWayOldestFirst) {
  ConnectionTable table(4, 2, milliseconds(500));
  const auto now = ConnectionTable::Clock::now();
  ASSERT_TRUE(table.admit(1, "127.0.0.2", now).admitted);
  table.set_waiting(1, false);
  for (std::uint64_t id = 2; id <= 6; ++id) {
    const auto newcomer = table.admit(id, "127.0.0." + std::to_string(id + 1), now);
    EXPECT_TRUE(newcomer.admitted) << id;
    const auto cut = id > 4 ? std::optional<std::uint64_t>(id - 3) : std::nullopt;
    EXPECT_EQ(newcomer.evicted, cut) << id;
  }
}

// The grace spares no connection from a newcomer of its own address: there
// a new one that sends nothing goes before a trusted session.
TEST(ConnectionTable, ANewcomerTakesTheNewPlaceOfItsOwnAddressBeforeItsTrustedOne) {
  // At the bound of the address, and at the bound in total.
  for (const std::size_t per_address : {2u, 3u}) {
    ConnectionTable table(2, per_address, milliseconds(500));
    const auto now = ConnectionTable::Clock::now();
    ASSERT_TRUE(table.admit(1, "127.0.0.2", now).admitted);
    table.set_waiting(1, false);
    ASSERT_TRUE(table.admit(2, "127.0.0.2", now).admitted);
    for (std::uint64_t id = 3; id <= 4; ++id) {
      const auto newcomer = table.admit(id, "127.0.0.2", now);
      EXPECT_TRUE(newcomer.admitted) << per_address << " " << id;
      EXPECT_EQ(newcomer.evicted, std::optional<std::uint64_t>(id - 1)) << per_address << " " << id;
    }
  }
}

// A busy address's newcomer takes the place of its own new connection when
// those of others are spared.
TEST(ConnectionTable, ABusyAddressGivesWayToItselfWhereOthersAreSpared) {
  ConnectionTable table(7, 7, milliseconds(500));
  const auto now = ConnectionTable::Clock::now();
  for (std::uint64_t id = 1; id <= 3; ++id) ASSERT_TRUE(table.admit(id, "127.0.0.2", now).admitted);
  table.set_waiting(1, false);
  table.set_waiting(2, false);
  for (std::uint64_t id = 4; id <= 7; ++id) ASSERT_TRUE(table.admit(id, "127.0.0.3", now).admitted);
  const auto newcomer = table.admit(8, "127.0.0.2", now);
  EXPECT_TRUE(newcomer.admitted);
  EXPECT_EQ(newcomer.evicted, std::optional<std::uint64_t>(3));
}

}  // namespace
}  // namespace quorvane::net
