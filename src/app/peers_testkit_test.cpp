// The shared loopback fixture itself: two profiles that know each other, a
// live connection to one's in-app relay, and LAN discovery between them.

#include "app/peers_testkit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvane::app {
namespace {

namespace asio = boost::asio;

// A delivery task that waits long, then reads its profile's vault.
asio::awaitable<void> wait_then_read_vault(AppState& state, std::shared_ptr<std::atomic<bool>> read) {
  asio::steady_timer long_wait(co_await asio::this_coro::executor, std::chrono::hours(1));
  (void)co_await long_wait.async_wait(asio::as_tuple(asio::use_awaitable));
  read->store(state.vault->lock().has_value());
}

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

// The kit ends as the program does: a profile's delivery tasks are
// cancelled and end while the profile is still there, never waking up to one
// that went.
TEST(PeersTestkit, AProfilesDeliveryTasksEndWhileItIsStillThere) {
  auto read = std::make_shared<std::atomic<bool>>(false);
  {
    testing::LoopbackPeers peers;
    AppState& ann = *peers[0].state;
    ann.network_tasks->spawn(peers.executor(), wait_then_read_vault(ann, read));
  }
  EXPECT_TRUE(read->load());
}

}  // namespace
}  // namespace quorvane::app
