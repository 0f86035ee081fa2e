/*
 * Drives the peer table with a hand-set clock, so that each edge of the 20,000 ms window can be
 * hit to the millisecond. One fixture uses the default capacity for replay, listing, ordering and
 * lookup; the other shrinks the table to four places to show who keeps a place when it is full.
 * Beacons go straight to `record` without any signature, since the table itself does not verify
 * them.
 */
#include "net/lan_peer_table.hpp"

#include <gtest/gtest.h>

namespace quorvane::net {
namespace {

constexpr std::int64_t kStart = 1'800'000'000'000;

// Sets the four fields that `record` reads; any others keep their defaults.
LanBeacon beacon(std::string peer_id, std::string name, std::uint16_t port, std::int64_t timestamp_ms) {
  LanBeacon out;
  out.peer_id = std::move(peer_id);
  out.display_name = std::move(name);
  out.http_port = port;
  out.timestamp_ms = timestamp_ms;
  return out;
}

class LanPeerTableTest : public ::testing::Test {
 protected:
  // Declared before the table, which holds a reference to it and so must be destroyed first.
  ManualClock clock_{kStart};
  LanPeerTable table_{clock_};
};

TEST_F(LanPeerTableTest, LatestBeaconReplacesTheWholeEntry) {
  ASSERT_TRUE(table_.record(beacon("quor_a", "Ann", 4000, kStart), "192.168.1.20"));
  clock_.advance_ms(4'000);
  // Name, port and source address all change at once, so a field carried over from the first entry
  // would show.
  ASSERT_TRUE(table_.record(beacon("quor_a", "Annie", 4100, kStart + 4'000), "127.0.0.1"));
  const auto peers = table_.discovered_peers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].peer_id, "quor_a");
  EXPECT_EQ(peers[0].display_name, "Annie");
  EXPECT_EQ(peers[0].endpoint_url, "http://127.0.0.1:4100");
  EXPECT_EQ(peers[0].last_seen_ms, kStart + 4'000);
}

TEST_F(LanPeerTableTest, ReplayedOrStaleBeaconsCannotMoveAnEndpoint) {
  ASSERT_TRUE(table_.record(beacon("quor_a", "Ann", 4000, kStart), "192.168.1.20"));
  clock_.advance_ms(1'000);
  struct Case {
    const char* what;
    std::int64_t timestamp_ms;
  };
  // With the clock at kStart + 1,000, fresh stamps run from kStart − 19,000 to kStart + 21,000.
  // The first two cases are fresh and fail only against the newest stamp taken; the last is newer
  // than that stamp and fails only on freshness.
  const Case refused[] = {
      {"the same beacon again", kStart},
      {"an older beacon", kStart - 1},
      {"a beacon older than the window", kStart + 1'000 - LanPeerTable::kFreshnessWindowMs - 1},
      {"a beacon dated beyond the window", kStart + 1'000 + LanPeerTable::kFreshnessWindowMs + 1},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(table_.record(beacon("quor_a", "Mallory", 9999, c.timestamp_ms), "10.0.0.66")) << c.what;
  }
  const auto peers = table_.discovered_peers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].endpoint_url, "http://192.168.1.20:4000");
  EXPECT_EQ(peers[0].display_name, "Ann");
  // A refused beacon does not count as hearing from the peer either.
  EXPECT_EQ(peers[0].last_seen_ms, kStart);

  // The edges of the window still count as fresh.
  EXPECT_TRUE(table_.record(beacon("quor_a", "Ann", 4000, kStart + 1'000 + LanPeerTable::kFreshnessWindowMs),
                            "192.168.1.20"));
  // This needs another peer: for quor_a a stamp of kStart − 19,000 would be refused as older than
  // the last one taken.
  EXPECT_TRUE(table_.record(beacon("quor_b", "Bo", 4000, kStart + 1'000 - LanPeerTable::kFreshnessWindowMs),
                            "192.168.1.21"));
}

TEST_F(LanPeerTableTest, ReplayAfterThePeerWasPrunedIsRefused) {
  const auto captured = beacon("quor_a", "Ann", 4000, kStart);
  ASSERT_TRUE(table_.record(captured, "192.168.1.20"));
  clock_.advance_ms(LanPeerTable::kFreshnessWindowMs + 1);
  // Stamp and reception are both 20,001 ms old here, so this call erases the entry. The replay
  // below is then refused for its age alone, with no remembered stamp to help.
  EXPECT_TRUE(table_.discovered_peers().empty());
  EXPECT_FALSE(table_.record(captured, "10.0.0.66"));
  EXPECT_TRUE(table_.discovered_peers().empty());
}

TEST_F(LanPeerTableTest, ListsPeersWithinTheWindowAndPrunesTheRest) {
  ASSERT_TRUE(table_.record(beacon("quor_old", "Old", 1, kStart), "192.168.1.2"));
  clock_.advance_ms(1);
  ASSERT_TRUE(table_.record(beacon("quor_new", "New", 2, kStart + 1), "192.168.1.3"));

  clock_.set_ms(kStart + LanPeerTable::kFreshnessWindowMs);  // old: exactly 20,000 ms
  EXPECT_EQ(table_.discovered_peers().size(), 2u);

  clock_.set_ms(kStart + LanPeerTable::kFreshnessWindowMs + 1);  // old: 20,001 ms
  auto peers = table_.discovered_peers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].peer_id, "quor_new");

  clock_.set_ms(kStart);  // a clock set back does not bring the pruned peer back
  // The remaining peer was last seen at kStart + 1, which is now ahead of the clock; a negative
  // age still counts as within the window.
  peers = table_.discovered_peers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].peer_id, "quor_new");
}

TEST_F(LanPeerTableTest, SortsByTheBytesOfTheName) {
  EXPECT_TRUE(table_.discovered_peers().empty());
  const char* names[] = {"bob", "Alice", "alice", "Bob", "Al"};
  std::int64_t n = 0;
  for (const char* name : names) {
    ASSERT_TRUE(table_.record(beacon(std::string("quor_") + name, name, 1, kStart + n++), "192.168.1.9"));
  }
  std::vector<std::string> order;
  for (const auto& peer : table_.discovered_peers()) order.push_back(peer.display_name);
  // Upper case sorts before lower case ('B' is 66, 'a' is 97), and a prefix comes before the
  // longer name.
  EXPECT_EQ(order, (std::vector<std::string>{"Al", "Alice", "Bob", "alice", "bob"}));
}

// A table of four, as a flood of freshly minted identities meets it.
class BoundedLanPeerTableTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kBound = 4;

  // Strangers "quor_s0".."quor_s{n-1}", one beacon each, now.
  void flood(int n) {
    // The counter runs on between calls, so each stranger gets a new id. The result of `record` is
    // ignored because most are meant to be refused once the table is full.
    for (int i = 0; i < n; ++i) {
      table_.record(beacon("quor_s" + std::to_string(next_stranger_++), "s", 1, clock_.now_ms()), "10.0.0.66");
    }
  }
  bool listed(std::string_view peer_id) { return table_.find(peer_id).has_value(); }

  ManualClock clock_{kStart};
  LanPeerTable table_{clock_, kBound};
  int next_stranger_ = 0;
};

TEST_F(BoundedLanPeerTableTest, AFloodKeepsTheBoundAndThePeersThatKeepBeaconing) {
  ASSERT_TRUE(table_.record(beacon("quor_bob", "Bob", 4000, kStart), "192.168.1.20"));
  // Bob and the first three strangers fill the four places; the other 997 are refused.
  flood(1'000);
  EXPECT_EQ(table_.size(), kBound);
  EXPECT_EQ(table_.discovered_peers().size(), kBound);
  ASSERT_TRUE(listed("quor_bob"));

  // Bob beacons on through the flood and keeps his place; a newcomer is
  // refused before anyone pays for checking its signature.
  for (int round = 1; round <= 10; ++round) {
    // Ten rounds cover 40,000 ms. The first strangers are still listed at 20,000 ms in round 5 and
    // are pruned at 24,000 ms in round 6, when new ones take their places; Bob is never more than
    // 4,000 ms old.
    clock_.advance_ms(4'000);
    EXPECT_TRUE(table_.record(beacon("quor_bob", "Bob", 4000, clock_.now_ms()), "192.168.1.20"));
    flood(100);
    EXPECT_FALSE(table_.admits("quor_new" + std::to_string(round), clock_.now_ms()));
    EXPECT_EQ(table_.size(), kBound);
    EXPECT_TRUE(listed("quor_bob"));
  }
  EXPECT_EQ(table_.find("quor_bob")->endpoint_url, "http://192.168.1.20:4000");
}

TEST_F(BoundedLanPeerTableTest, AContactTakesTheStalestStrangersPlace) {
  table_.prefer("quor_carol");
  table_.prefer("quor_dave");
  flood(static_cast<int>(kBound));
  clock_.advance_ms(1);
  flood(1);  // refused: the table is full of fresh strangers
  EXPECT_FALSE(listed("quor_s4"));

  // Asking first must not cost a stranger its place; only `record` evicts.
  EXPECT_TRUE(table_.admits("quor_carol", clock_.now_ms()));
  // The four strangers were heard at the same moment, so the tie falls to the lowest id, quor_s0.
  ASSERT_TRUE(table_.record(beacon("quor_carol", "Carol", 5000, clock_.now_ms()), "192.168.1.30"));
  EXPECT_TRUE(listed("quor_carol"));
  EXPECT_EQ(table_.size(), kBound);
  EXPECT_EQ(table_.discovered_peers().size(), kBound);

  // Strangers never push a contact out.
  ASSERT_TRUE(table_.record(beacon("quor_dave", "Dave", 5000, clock_.now_ms()), "192.168.1.31"));
  flood(100);
  EXPECT_TRUE(listed("quor_carol"));
  EXPECT_TRUE(listed("quor_dave"));
  EXPECT_EQ(table_.size(), kBound);
}

TEST_F(BoundedLanPeerTableTest, PeersThatWentQuietMakeRoomOnInsert) {
  flood(static_cast<int>(kBound));
  // Past the window nothing of them is kept, not even against replays.
  clock_.advance_ms(LanPeerTable::kFreshnessWindowMs + 1);
  // Nothing has listed the peers since the clock moved, so it is `record` that prunes the four
  // before it checks for room.
  ASSERT_TRUE(table_.record(beacon("quor_bob", "Bob", 4000, clock_.now_ms()), "192.168.1.20"));
  EXPECT_EQ(table_.size(), 1u);
  EXPECT_TRUE(listed("quor_bob"));
  EXPECT_FALSE(listed("quor_s0"));
}

TEST_F(LanPeerTableTest, ListsTheNewestPeersWhenAskedForFewer) {
  const char* names[] = {"e", "d", "c", "b", "a"};  // "a" is heard last
  for (const char* name : names) {
    ASSERT_TRUE(table_.record(beacon(std::string("quor_") + name, name, 1, clock_.now_ms()), "192.168.1.9"));
    clock_.advance_ms(1);
  }
  std::vector<std::string> order;
  // The five were heard at kStart to kStart + 4, so the limit of three leaves those from + 2 on.
  for (const auto& peer : table_.discovered_peers(3)) order.push_back(peer.display_name);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
  // The limit shortens the answer only; the table still holds all five.
  EXPECT_EQ(table_.discovered_peers().size(), 5u);
}

TEST_F(LanPeerTableTest, FindsAListedPeerById) {
  EXPECT_FALSE(table_.find("quor_a").has_value());
  ASSERT_TRUE(table_.record(beacon("quor_a", "Ann", 4000, kStart), "192.168.1.20"));
  ASSERT_TRUE(table_.find("quor_a").has_value());
  EXPECT_EQ(table_.find("quor_a")->endpoint_url, "http://192.168.1.20:4000");
  clock_.advance_ms(LanPeerTable::kFreshnessWindowMs + 1);
  // No prune has run since the clock moved: the entry is still held, and `find` checks its age
  // itself.
  EXPECT_FALSE(table_.find("quor_a").has_value());
}

TEST(LanEndpointUrl, BracketsIpv6) {
  EXPECT_EQ(lan_endpoint_url("192.168.1.9", 80), "http://192.168.1.9:80");
  EXPECT_EQ(lan_endpoint_url("fe80::1", 8080), "http://[fe80::1]:8080");
}

}  // namespace
}  // namespace quorvane::net
