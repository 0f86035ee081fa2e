#include "relay/online_peers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

namespace quorvane::relay {
namespace {

// A session's clean-up can run inside a hand-off (its run time is shutting
// down and destroys it there); it takes the map again and must not find it
// locked.
TEST(OnlinePeers, AHandOffThatEndsASessionDoesNotDeadlock) {
  OnlinePeers peers;
  auto [alice_sender, alice_receiver] = make_unbounded_queue<net::RelayWsServerFrame>();
  const auto alice = peers.register_peer("quor_alice", alice_sender);
  ASSERT_TRUE(alice_receiver.on_ready([&peers, session = alice.session] { peers.unregister_peer("quor_alice", session); }));

  auto [bob_sender, bob_receiver] = make_unbounded_queue<net::RelayWsServerFrame>();
  std::promise<PeerRegistration> done;
  auto registered = done.get_future();
  std::thread([&peers, &done, sender = bob_sender]() mutable {
    done.set_value(peers.register_peer("quor_bob", std::move(sender)));
  }).detach();
  if (registered.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    // The stuck thread still uses `peers`; nothing can be cleaned up safely.
    ADD_FAILURE() << "register_peer deadlocked";
    std::abort();
  }
  EXPECT_EQ(registered.get().other_peers, std::vector<std::string>{"quor_alice"});
  EXPECT_EQ(peers.peer_ids(), std::vector<std::string>{"quor_bob"});
  // Bob heard of Alice going away.
  auto told = bob_receiver.try_receive();
  ASSERT_TRUE(told.has_value());
  const auto* presence = std::get_if<net::RelayWsServerFrame::Presence>(&told->value);
  ASSERT_NE(presence, nullptr);
  EXPECT_EQ(presence->peer_id, "quor_alice");
  EXPECT_FALSE(presence->online);
}

}  // namespace
}  // namespace quorvane::relay
