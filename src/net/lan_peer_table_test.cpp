#include "net/lan_peer_table.hpp"

#include <gtest/gtest.h>

namespace quorvane::net {
namespace {

constexpr std::int64_t kStart = 1'800'000'000'000;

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
  ManualClock clock_{kStart};
  LanPeerTable table_{clock_};
};

TEST_F(LanPeerTableTest, LatestBeaconReplacesTheWholeEntry) {
  ASSERT_TRUE(table_.record(beacon("quor_a", "Ann", 4000, kStart), "192.168.1.20"));
  clock_.advance_ms(4'000);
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
  EXPECT_EQ(peers[0].last_seen_ms, kStart);

  // The edges of the window still count as fresh.
  EXPECT_TRUE(table_.record(beacon("quor_a", "Ann", 4000, kStart + 1'000 + LanPeerTable::kFreshnessWindowMs),
                            "192.168.1.20"));
  EXPECT_TRUE(table_.record(beacon("quor_b", "Bo", 4000, kStart + 1'000 - LanPeerTable::kFreshnessWindowMs),
                            "192.168.1.21"));
}

TEST_F(LanPeerTableTest, ReplayAfterThePeerWasPrunedIsRefused) {
  const auto captured = beacon("quor_a", "Ann", 4000, kStart);
  ASSERT_TRUE(table_.record(captured, "192.168.1.20"));
  clock_.advance_ms(LanPeerTable::kFreshnessWindowMs + 1);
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
  EXPECT_EQ(order, (std::vector<std::string>{"Al", "Alice", "Bob", "alice", "bob"}));
}

TEST(LanEndpointUrl, BracketsIpv6) {
  EXPECT_EQ(lan_endpoint_url("192.168.1.9", 80), "http://192.168.1.9:80");
  EXPECT_EQ(lan_endpoint_url("fe80::1", 8080), "http://[fe80::1]:8080");
}

}  // namespace
}  // namespace quorvane::net
