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

// While places are free an address takes as many as it asks for, whatever
// its share: an office or a proxy puts many honest users behind one address.
TEST(ConnectionTable, WhilePlacesAreFreeAnAddressTakesAsManyAsItAsksFor) {
  ConnectionTable table(8, 1, milliseconds(500));
  const auto now = ConnectionTable::Clock::now();
  for (std::uint64_t id = 1; id <= 8; ++id) {
    const auto admission = table.admit(id, "127.0.0.2", now);
    EXPECT_TRUE(admission.admitted) << id;
    EXPECT_FALSE(admission.evicted.has_value()) << id;
    if (id % 2 == 0) table.set_waiting(id, false);
  }
  EXPECT_EQ(table.size(), 8u);
}

// Once places run out a newcomer cuts nothing its own address is doing (a
// handshake, an upload, a session), only an idle kept-alive connection.
TEST(ConnectionTable, ANewcomerCutsNothingOfItsOwnAddressButAnIdleConnection) {
  constexpr milliseconds kGrace{500};
  const auto start = ConnectionTable::Clock::now();
  const auto later = start + 4 * kGrace;
  using Settle = void (*)(ConnectionTable&, ConnectionTable::Clock::time_point);
  struct Case {
    const char* name;
    Settle settle;
    ConnectionTable::Clock::time_point newcomer_at;
    bool evicted;
  };
  const Case cases[] = {
      {"handshake within its grace", [](ConnectionTable&, ConnectionTable::Clock::time_point) {}, start, false},
      {"handshake past its grace", [](ConnectionTable&, ConnectionTable::Clock::time_point) {}, later, false},
      {"upload that keeps coming",
       [](ConnectionTable& table, ConnectionTable::Clock::time_point at) { table.progressed(2, at + milliseconds(2'000)); },
       later, false},
      {"upload that stalled", [](ConnectionTable& table, ConnectionTable::Clock::time_point at) { table.progressed(2, at); },
       later, false},
      {"trusted session", [](ConnectionTable& table, ConnectionTable::Clock::time_point) { table.set_waiting(2, false); },
       later, false},
      {"idle between requests", [](ConnectionTable& table, ConnectionTable::Clock::time_point) { table.set_idle(2); },
       start, true},
  };
  for (const auto& c : cases) {
    ConnectionTable table(2, 1, kGrace);
    ASSERT_TRUE(table.admit(1, "127.0.0.2", start).admitted) << c.name;
    table.set_waiting(1, false);
    ASSERT_TRUE(table.admit(2, "127.0.0.2", start).admitted) << c.name;
    c.settle(table, start);
    const auto newcomer = table.admit(3, "127.0.0.2", c.newcomer_at);
    EXPECT_EQ(newcomer.admitted, c.evicted) << c.name;
    EXPECT_EQ(newcomer.evicted, c.evicted ? std::optional<std::uint64_t>(2) : std::nullopt) << c.name;
  }
}

// A live connection gives way only to a newcomer whose address holds less
// than its share, and only from an address holding more than its share:
// one address cannot keep the others out, and those within their share
// are never cut for another.
TEST(ConnectionTable, LiveConnectionsGiveWayOnlyFromAnAddressOverItsShareToOneBelowIt) {
  ConnectionTable table(6, 2, milliseconds(0));
  const auto now = ConnectionTable::Clock::now();
  std::uint64_t next = 1;
  const auto live = [&](const std::string& address, int count) {
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(table.admit(next, address, now).admitted) << address;
      table.set_waiting(next++, false);
    }
  };
  live("127.0.0.2", 4);  // ids 1 to 4, over its share
  live("127.0.0.3", 2);  // ids 5 and 6, at its share

  // At its share, the newcomer's address is owed nothing more.
  EXPECT_FALSE(table.admit(next++, "127.0.0.3", now).admitted);
  // Below its share, it takes the over-share address's oldest, until that
  // address is down to its share.
  for (const std::uint64_t cut : {1u, 2u}) {
    const auto newcomer = table.admit(next, "127.0.0.4", now);
    EXPECT_TRUE(newcomer.admitted) << cut;
    EXPECT_EQ(newcomer.evicted, std::optional<std::uint64_t>(cut));
    table.set_waiting(next++, false);
  }
  // Every address holds its share: the surplus is refused, nothing is cut.
  for (const char* address : {"127.0.0.5", "127.0.0.2", "127.0.0.4"}) {
    const auto newcomer = table.admit(next++, address, now);
    EXPECT_FALSE(newcomer.admitted) << address;
    EXPECT_FALSE(newcomer.evicted.has_value()) << address;
  }
  EXPECT_EQ(table.size(), 6u);
}

}  // namespace
}  // namespace quorvane::net
