#include "net/connection_table.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// The grace spares the handshakes of colleagues behind one address, within
// its share, and of an address holding about as many as the newcomer's;
// one that opened more than its share at once, or many that sent nothing
// yet, gives way while they are new.
TEST(ConnectionTable, TheGraceSparesTheHandshakesOfColleaguesBehindOneAddress) {
  struct Case {
    const char* name;
    std::size_t share;
    int trusted;                     // of the address's three connections; the rest are handshakes
    std::vector<std::uint64_t> cut;  // for the newcomers, one after another, until one is refused
    bool heads_came = true;          // else the handshakes sent nothing yet
  };
  const Case cases[] = {
      {"colleagues, most trusted", 3, 2, {}},
      {"colleagues arriving at once", 3, 0, {}},
      {"more than its share at once", 2, 0, {2}},
      {"colleagues over their share", 2, 2, {4}},
      {"many at once that sent nothing", 3, 0, {2, 3}, false},
  };
  for (const auto& c : cases) {
    ConnectionTable table(4, c.share, milliseconds(500));
    const auto now = ConnectionTable::Clock::now();
    ASSERT_TRUE(table.admit(1, "127.0.0.2", now).admitted) << c.name;
    table.set_waiting(1, false);
    for (std::uint64_t id = 2; id <= 4; ++id) {
      ASSERT_TRUE(table.admit(id, "127.0.0.3", now).admitted) << c.name;
      if (!c.heads_came) continue;
      table.set_waiting(id, false);
      // A WebSocket handshake: its head came, its proof is on the way.
      if (id >= 2 + static_cast<std::uint64_t>(c.trusted)) table.set_waiting(id, true);
    }
    std::uint64_t next = 5;
    for (const auto cut : c.cut) {
      const auto newcomer = table.admit(next, "127.0.0." + std::to_string(next), now);
      EXPECT_TRUE(newcomer.admitted) << c.name;
      EXPECT_EQ(newcomer.evicted, std::optional<std::uint64_t>(cut)) << c.name;
      table.set_waiting(next++, false);
    }
    const auto refused = table.admit(next, "127.0.0." + std::to_string(next), now);
    EXPECT_FALSE(refused.admitted) << c.name;
    EXPECT_FALSE(refused.evicted.has_value()) << c.name;
  }
}

// A newcomer whose address waits on more spared handshakes than it holds
// trusted sessions (beyond one) takes no one's place: an attacker's
// addresses would take each other's places as fast as they are made, and an
// honest newcomer would find none left.
TEST(ConnectionTable, ANewcomerOfAnAddressWaitingOnMoreThanItProvedTakesNoPlace) {
  constexpr milliseconds kGrace{500};
  struct Case {
    int handshakes;
    int trusted;
    bool takes;
  };
  for (const auto& c : {Case{1, 0, true}, Case{2, 0, false}, Case{2, 2, true}, Case{3, 1, false}}) {
    const auto name = std::to_string(c.handshakes) + " handshakes, " + std::to_string(c.trusted) + " trusted";
    ConnectionTable table(static_cast<std::size_t>(5 + c.handshakes + c.trusted), 8, kGrace);
    const auto start = ConnectionTable::Clock::now();
    const auto later = start + 2 * kGrace;
    // Ids 1 to 5: one past its grace with nothing sent, four trusted.
    for (std::uint64_t id = 1; id <= 5; ++id) {
      ASSERT_TRUE(table.admit(id, "127.0.0.2", start).admitted);
      if (id > 1) table.set_waiting(id, false);
    }
    std::uint64_t next = 6;
    for (int i = 0; i < c.handshakes + c.trusted; ++i, ++next) {
      ASSERT_TRUE(table.admit(next, "127.0.0.3", later).admitted) << name;
      table.set_waiting(next, false);
      if (i < c.handshakes) table.set_waiting(next, true);
    }
    const auto newcomer = table.admit(next, "127.0.0.3", later);
    EXPECT_EQ(newcomer.admitted, c.takes) << name;
    EXPECT_EQ(newcomer.evicted, c.takes ? std::optional<std::uint64_t>(1) : std::nullopt) << name;
  }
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

// More new connections silent than one address may hold are a flood: the
// oldest of them gives way, and a trusted session stays. New connections
// whose heads came, as of a crowd of users arriving at once, are no flood.
TEST(ConnectionTable, AFloodOfNewSilentConnectionsGivesWayOldestFirst) {
  for (const bool heads_came : {false, true}) {
    ConnectionTable table(4, 2, milliseconds(500));
    const auto now = ConnectionTable::Clock::now();
    ASSERT_TRUE(table.admit(1, "127.0.0.2", now).admitted);
    table.set_waiting(1, false);
    for (std::uint64_t id = 2; id <= 6; ++id) {
      const auto newcomer = table.admit(id, "127.0.0." + std::to_string(id + 1), now);
      const bool free = id <= 4;
      EXPECT_EQ(newcomer.admitted, free || !heads_came) << id;
      const auto cut = free || heads_came ? std::nullopt : std::optional<std::uint64_t>(id - 3);
      EXPECT_EQ(newcomer.evicted, cut) << id;
      if (heads_came && newcomer.admitted) {
        table.set_waiting(id, false);
        table.set_waiting(id, true);
      }
    }
  }
}

// Silent new connections in a flood give way before a handshake whose head
// came, even one of an address that opened many at once.
TEST(ConnectionTable, AFloodOfSilentConnectionsGivesWayBeforeHandshakes) {
  ConnectionTable table(4, 1, milliseconds(500));
  const auto now = ConnectionTable::Clock::now();
  for (std::uint64_t id = 1; id <= 2; ++id) {
    ASSERT_TRUE(table.admit(id, "127.0.0.2", now).admitted);
    table.set_waiting(id, false);
    table.set_waiting(id, true);
  }
  ASSERT_TRUE(table.admit(3, "127.0.0.3", now).admitted);
  ASSERT_TRUE(table.admit(4, "127.0.0.4", now).admitted);
  const auto newcomer = table.admit(5, "127.0.0.5", now);
  EXPECT_TRUE(newcomer.admitted);
  EXPECT_EQ(newcomer.evicted, std::optional<std::uint64_t>(3));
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
