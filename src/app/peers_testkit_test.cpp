// The shared loopback fixture itself: two profiles that know each other, a
// live connection to one's in-app relay, and LAN discovery between them.

#include "app/peers_testkit.hpp"

#include <gtest/gtest.h>

namespace quorvane::app {
namespace {

TEST(PeersTestkit, ProfilesMeetThroughTheRelayAndTheLan) {
  testing::LoopbackPeers peers;
  testing::TestProfile& ann = peers[0];
  testing::TestProfile& bob = peers[1];
  testing::introduce(ann, bob);
  ASSERT_TRUE(ann.contact(bob.peer_id).has_value());
  ASSERT_TRUE(bob.contact(ann.peer_id).has_value());

  const std::string relay_url = testing::start_loopback_relay(ann, peers.executor());
  ASSERT_FALSE(relay_url.empty());
  testing::configure_transport(bob, store::TransportMode::Hybrid, relay_url);
  ASSERT_TRUE(testing::connect_live_relay(bob, peers.executor(), relay_url).has_value());
  EXPECT_TRUE(bob.state->is_relay_ws_connected());
  EXPECT_EQ(bob.state->network_status().relay_url, relay_url);

  auto ann_node = testing::start_loopback_lan_node(ann, peers.executor(), peers.discovery_port);
  auto bob_node = testing::start_loopback_lan_node(bob, peers.executor(), peers.discovery_port);
  ASSERT_TRUE(ann_node && bob_node);
  EXPECT_TRUE(testing::eventually([&] {
    auto found = ann.state->discovered_lan_peers();
    return found && found->size() == 1 && found->front().peer_id == bob.peer_id &&
           found->front().endpoint_url == bob_node->endpoint;
  }));
}

}  // namespace
}  // namespace quorvane::app
