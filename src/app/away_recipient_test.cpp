// Bob is away while three friends write to him through one in-app relay.
// Whatever the relay holds reads "Sent"; what it has no room for (or is
// past the share of a sender Bob never took anything from) is refused,
// stays with its sender and follows once Bob takes some in. When
// Bob is back every message is there, once.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "app/two_peers_testkit.hpp"

namespace quorvane::app {
namespace {

using testing::eventually_under_load;
using testing::Peer;
using testing::TwoPeers;
using namespace std::chrono_literals;

struct AwayCase {
  const char* name;
  std::size_t per_friend;
  std::optional<std::int64_t> room;  // the relay's room per recipient; none: the relay's own

  friend void PrintTo(const AwayCase& c, std::ostream* out) { *out << c.name; }
};

class AwayRecipient : public TwoPeers, public ::testing::WithParamInterface<AwayCase> {
 protected:
  AwayRecipient() : TwoPeers({"Host", "Ann", "Bob", "Cat", "Dan"}) {}

  void SetUp() override {
    TwoPeers::SetUp();
    testing::introduce(peers[2], peers[3]);
    testing::introduce(peers[2], peers[4]);
  }
  void TearDown() override {
    for (Peer* peer : {&cat, &dan}) peer->dispatcher.cancel_in_flight();
    TwoPeers::TearDown();
  }

  // The friends' messages to Bob that read as at the relay or beyond.
  std::size_t friends_sent() {
    std::size_t sent = 0;
    for (Peer* friend_peer : friends) {
      sent += friend_peer->count_messages(
          "direction = 'outgoing' AND delivery_state IN ('sent_via_relay', 'delivered', 'read')");
    }
    return sent;
  }

  Peer cat{peers[3], peers.executor(), peers.discovery_port};
  Peer dan{peers[4], peers.executor(), peers.discovery_port};
  const std::vector<Peer*> friends{&ann, &cat, &dan};
};

TEST_P(AwayRecipient, EveryMessageWaitingForSomeoneAwayArrivesOnce) {
  const AwayCase& c = GetParam();
  peers[0].state->stop_embedded_relay_server();
  relay::QueueLimits limits;
  if (c.room) limits.max_per_recipient = *c.room;
  ASSERT_NO_FATAL_FAILURE(start_relay(0, limits));
  for (Peer* peer : {&ann, &bob, &cat, &dan}) {
    testing::configure_transport(peer->profile, store::TransportMode::ServerOnly, relay_url);
  }
  for (Peer* friend_peer : friends) friend_peer->sync();
  ASSERT_TRUE(eventually_under_load([&] { return ann.relay_connected() && cat.relay_connected() && dan.relay_connected(); }));

  // Bob's program is not running: his roads never started.
  std::set<std::string> written;
  for (std::size_t n = 0; n < c.per_friend; ++n) {
    for (Peer* friend_peer : friends) {
      const std::string text = friend_peer->profile.name + " " + std::to_string(n);
      friend_peer->command("send_message", {{"peerId", bob.id()}, {"text", text}});
      written.insert(text);
    }
  }
  const std::size_t total = written.size();
  // Bob never took anything from them: each has a stranger's share.
  std::size_t held = friends.size() * std::min(c.per_friend, static_cast<std::size_t>(limits.max_per_stranger_to_recipient));
  if (c.room) held = std::min<std::size_t>(held, static_cast<std::size_t>(*c.room));
  ASSERT_TRUE(eventually_under_load([&] { return pending_for(bob) == held && friends_sent() == held; }, 120s))
      << "held " << pending_for(bob) << ", sent " << friends_sent();
  EXPECT_TRUE(bob.received_texts().empty());

  // The friends' messages Bob's page was shown, repeats included (the
  // introductions leave a greeting or two of their own).
  const auto shown = [&] {
    std::vector<std::string> texts = bob.received_texts();
    std::erase_if(texts, [&](const std::string& text) { return !written.contains(text); });
    return texts;
  };
  bob.sync();
  ASSERT_TRUE(eventually_under_load([&] { return shown().size() >= total; }, 180s)) << shown().size();
  EXPECT_TRUE(eventually_under_load([&] { return friends_sent() == total && pending_for(bob) == 0; }, 120s))
      << friends_sent();
  const std::vector<std::string> texts = shown();
  EXPECT_EQ(texts.size(), total) << "every message once";
  EXPECT_EQ(std::set<std::string>(texts.begin(), texts.end()), written);
}

INSTANTIATE_TEST_SUITE_P(Relay, AwayRecipient,
                         ::testing::Values(AwayCase{"ThreeFriendsWriteTwoHundredEach", 200, std::nullopt},
                                           AwayCase{"TheRelaysRoomIsFull", 6, 10}),
                         [](const auto& away) { return std::string(away.param.name); });

}  // namespace
}  // namespace quorvane::app
