// A message too long for one envelope never costs Ann her road to the relay:
// a megabyte of text is refused when she sends it, naming the length that
// always fits, nothing of it is stored to go again, and her connection stays
// up; the ordinary messages after it reach Bob at once, also once her
// program has started again.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "app/two_peers_testkit.hpp"

namespace quorvane::app {
namespace {

using testing::eventually_under_load;
using testing::Json;
using testing::Peer;
using testing::TwoPeers;
using namespace std::chrono_literals;

class TooLongMessage : public TwoPeers {
 protected:
  void SetUp() override {
    TwoPeers::SetUp();
    // The relay is the only road, so a drop of it would show.
    for (Peer* peer : {&ann, &bob}) {
      testing::configure_transport(peer->profile, store::TransportMode::ServerOnly, relay_url);
    }
  }

  // Every connect, drop and change of presence either of them hears.
  std::size_t road_changes() {
    return ann.count_events(event::kNetworkChanged) + bob.count_events(event::kNetworkChanged);
  }
  bool each_sees_the_other() {
    const auto online = [](Peer& peer, const Peer& other) { return (*peer.state().online_peers->lock())->contains(other.id()); };
    return ann.relay_connected() && bob.relay_connected() && online(ann, bob) && online(bob, ann);
  }

  // The send answers with the refusal, and nothing was kept to go later.
  void megabyte_is_refused() {
    const std::size_t stored = ann.count_messages("direction = 'outgoing'");
    auto answer = ann.start_command("send_message", {{"peerId", bob.id()}, {"text", std::string(1 << 20, 'x')}});
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    EXPECT_THAT(testing::failure_text("send_message", answer.get()), ::testing::HasSubstr("24,000 characters"));
    EXPECT_EQ(ann.count_messages("direction = 'outgoing'"), stored);
  }

  // Ordinary messages one after another, each on its way once the one
  // before reached Bob: every one is a round of Ann's resending as well.
  void ordinary_messages_arrive(const std::string& tag) {
    for (int n = 0; n < 5; ++n) {
      const std::string id = send(tag + " " + std::to_string(n))["id"];
      ASSERT_TRUE(eventually_under_load([&] { return bob_copy_of(id).has_value(); })) << tag << " " << n;
      EXPECT_TRUE(eventually_under_load([&] { return ann_state_of(id) == "delivered"; })) << ann_state_of(id);
    }
  }

  // Ann's program stops with its vault locked and starts again.
  void restart_ann() {
    ann.command("lock_vault", Json::object());
    ann.command("unlock_vault", {{"passphrase", nullptr}});
    ASSERT_TRUE(eventually_under_load([&] { return each_sees_the_other(); }));
  }
};

TEST_F(TooLongMessage, AMegabyteIsRefusedAtOnceAndTheRoadStaysUpAlsoAfterARestart) {
  connect_both();
  ASSERT_TRUE(eventually_under_load([&] { return each_sees_the_other(); }));
  ordinary_messages_arrive("before");
  const std::size_t settled = road_changes();

  megabyte_is_refused();
  ordinary_messages_arrive("after");
  EXPECT_EQ(road_changes(), settled) << "a connection dropped";

  restart_ann();
  ordinary_messages_arrive("after the restart");
  const std::size_t restarted = road_changes();
  megabyte_is_refused();
  ordinary_messages_arrive("after the restart and the refusal");
  EXPECT_EQ(road_changes(), restarted) << "a connection dropped";
  EXPECT_TRUE(ann.relay_connected() && bob.relay_connected());
  EXPECT_EQ(bob.stored_incoming(), 20u);
}

}  // namespace
}  // namespace quorvane::app
