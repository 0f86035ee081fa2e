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
  auto alice_sender = std::make_shared<SessionOutbox>();
  SessionOutbox& alice_receiver = *alice_sender;
  const auto alice = peers.register_peer("quor_alice", alice_sender);
  ASSERT_TRUE(alice_receiver.on_ready([&peers, session = alice.session] { peers.unregister_peer("quor_alice", session); }));

  auto bob_sender = std::make_shared<SessionOutbox>();
  SessionOutbox& bob_receiver = *bob_sender;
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

TEST(OnlinePeers, APeerKeepsAtMostItsSessionLimitAndTheNewestReceives) {
  OnlinePeers peers(2);
  std::vector<std::shared_ptr<SessionOutbox>> sessions;
  std::vector<SessionId> ids;
  for (int i = 0; i < 3; ++i) {
    sessions.push_back(std::make_shared<SessionOutbox>());
    ids.push_back(peers.register_peer("quor_b", sessions.back()).session);
  }
  EXPECT_TRUE(sessions[0]->is_closed());  // the oldest made room
  EXPECT_FALSE(sessions[1]->is_closed());
  EXPECT_EQ(peers.count(), 1U);

  crypto::WireEnvelope envelope;
  envelope.id = "e1";
  EXPECT_TRUE(peers.deliver("quor_b", envelope));
  EXPECT_EQ(sessions[2]->queued_frames(), 1U);
  // The newest ends: the one before it receives again, and the peer stays online.
  EXPECT_FALSE(peers.unregister_peer("quor_b", ids[2]));
  EXPECT_TRUE(peers.deliver("quor_b", envelope));
  EXPECT_EQ(sessions[1]->queued_frames(), 1U);
  EXPECT_TRUE(peers.unregister_peer("quor_b", ids[1]));
  EXPECT_FALSE(peers.deliver("quor_b", envelope));
}

TEST(OnlinePeers, ASessionThatFellBehindIsNotDeliveredTo) {
  OnlinePeers peers;
  auto outbox = std::make_shared<SessionOutbox>(OutboxLimits{.max_bytes = 100'000, .max_frames = 1});
  (void)peers.register_peer("quor_b", outbox);
  crypto::WireEnvelope envelope;
  envelope.id = "e1";
  EXPECT_TRUE(peers.deliver("quor_b", envelope));
  EXPECT_FALSE(peers.deliver("quor_b", envelope));
  EXPECT_TRUE(outbox->overflowed());
}

}  // namespace
}  // namespace quorvane::relay
