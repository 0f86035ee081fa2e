// Ann writes Bob more than the relay keeps for him, or strangers hold his
// room: what the relay refused goes by itself as soon as Bob has room,
// whatever Ann did with her other contacts meanwhile, and no stranger, under
// however many names, keeps her messages from him.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/two_peers_testkit.hpp"
#include "common/uuid.hpp"
#include "net/relay_http_client.hpp"
#include "relay/test_fixtures.hpp"

namespace quorvane::app {
namespace {

using testing::eventually_under_load;
using testing::Json;
using testing::Peer;
using testing::TwoPeers;
using namespace std::chrono_literals;

class RelayRoom : public TwoPeers {
 protected:
  RelayRoom() : TwoPeers({"Host", "Ann", "Bob", "Carol"}) {}

  void SetUp() override {
    TwoPeers::SetUp();
    testing::introduce(peers[1], peers[3]);
  }
  void TearDown() override {
    carol.dispatcher.cancel_in_flight();
    TwoPeers::TearDown();
  }

  // Everyone on a relay with `limits`, Ann and Carol connected.
  void on_relay(const relay::QueueLimits& limits) {
    peers[0].state->stop_embedded_relay_server();
    ASSERT_NO_FATAL_FAILURE(start_relay(0, limits));
    for (Peer* peer : {&ann, &bob, &carol}) {
      testing::configure_transport(peer->profile, store::TransportMode::ServerOnly, relay_url);
    }
    ann.sync();
    carol.sync();
    ASSERT_TRUE(eventually_under_load([&] { return ann.relay_connected() && carol.relay_connected(); }));
  }

  // Ann writes `count` to Bob, who is away; the relay takes `share` of them.
  std::vector<std::string> write_bob_while_away(std::size_t count, std::size_t share) {
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < count; ++i) {
      texts.push_back("while away " + std::to_string(i));
      send(texts.back());
    }
    EXPECT_TRUE(eventually_under_load([&] {
      return pending_for(bob) == share && ann.state().full_relay_queues->waits(bob.id()) &&
             ann.outgoing_in_state("sent_via_relay") == share;
    })) << pending_for(bob);
    return texts;
  }

  // Ann writes Carol, Carol's receipt comes back, and Carol goes and comes
  // back: every sign of room Ann gets meanwhile is Carol's.
  void carol_answers_and_returns() {
    const std::string id = ann.command("send_message", {{"peerId", carol.id()}, {"text", "for Carol"}})["id"];
    ASSERT_TRUE(eventually_under_load([&] {
      const auto copy = ann.copy_of(carol, id);
      return copy && copy->delivery_state == store::DeliveryState::Delivered;
    }));
    carol.state().stop_client_transports();
    carol.sync();
    ASSERT_TRUE(eventually_under_load([&] { return carol.relay_connected(); }));
  }

  // What Bob holds of `texts`, repeats included.
  std::vector<std::string> bob_holds_of(const std::vector<std::string>& texts) {
    const std::set<std::string> wanted(texts.begin(), texts.end());
    std::vector<std::string> held = bob.received_texts();
    std::erase_if(held, [&](const std::string& text) { return !wanted.contains(text); });
    return held;
  }

  Peer carol{peers[3], peers.executor(), peers.discovery_port};
};

// Ann writes Bob, away, more than her share of his queue; meanwhile she
// writes Carol, who answers and comes back. Bob's return alone sends the
// rest: every message reaches him once, and Ann writes him nothing more.
TEST_F(RelayRoom, ARefusedTailGoesWhenItsContactReturnsWhateverAnotherContactDid) {
  constexpr std::size_t kShare = 20;
  constexpr std::size_t kWritten = kShare + 10;
  ASSERT_NO_FATAL_FAILURE(on_relay({.max_per_sender_to_recipient = kShare}));
  ann.state().transport_settings.relay_room_retry_first = 1h;  // only signs of room count
  ann.state().transport_settings.relay_room_retry_last = 1h;
  ann.sync();
  ASSERT_TRUE(eventually_under_load([&] { return ann.relay_connected(); }));

  const std::vector<std::string> texts = write_bob_while_away(kWritten, kShare);
  ASSERT_NO_FATAL_FAILURE(carol_answers_and_returns());
  EXPECT_TRUE(ann.state().full_relay_queues->waits(bob.id())) << "Carol's signs say nothing of Bob's room";

  bob.sync();
  ASSERT_TRUE(eventually_under_load([&] { return bob_holds_of(texts).size() >= kWritten; }, 60s))
      << bob_holds_of(texts).size() << " of " << kWritten;
  EXPECT_TRUE(eventually_under_load([&] { return ann.outgoing_in_state("delivered") == kWritten + 1; }))
      << ann.outgoing_in_state("delivered");
  EXPECT_EQ(bob_holds_of(texts).size(), kWritten) << "every message once";
  EXPECT_EQ(std::set<std::string>(texts.begin(), texts.end()).size(), bob_holds_of(texts).size());
  // Bob's receipt may come before the relay's answer to the envelope it
  // confirms: the wait ends with the last answer or the flush the receipt starts.
  EXPECT_TRUE(eventually_under_load([&] { return !ann.state().full_relay_queues->waits(bob.id()); }))
      << "nothing of Bob's waits for room now";
}

// Ann's tail to Bob waits for room at the relay, then goes by the LAN when
// Bob turns up there, away from the relay: nothing of his waits for room
// any more, though the relay never took another envelope for him, and the
// page no longer says so.
TEST_F(RelayRoom, ATailThatWentByAnotherRoadWaitsForRoomNoMore) {
  constexpr std::size_t kShare = 5;
  constexpr std::size_t kWritten = kShare + 5;
  ASSERT_NO_FATAL_FAILURE(on_relay({.max_per_sender_to_recipient = kShare}));
  const std::vector<std::string> texts = write_bob_while_away(kWritten, kShare);

  for (Peer* peer : {&ann, &bob}) {
    testing::use_quick_lan(*peer);
  }
  ann.state().transport_settings.relay_room_retry_first = 200ms;
  ann.state().transport_settings.relay_room_retry_last = 200ms;
  // Ann's node starts first, so it is the one that hears beacons.
  testing::configure_transport(ann.profile, store::TransportMode::Hybrid, relay_url);
  ann.sync();
  ASSERT_TRUE(eventually_under_load([&] { return ann.relay_connected(); }));
  testing::configure_transport(bob.profile, store::TransportMode::LanOnly);
  bob.sync();

  ASSERT_TRUE(eventually_under_load([&] { return bob_holds_of(texts).size() == kWritten - kShare; }, 60s))
      << bob_holds_of(texts).size();
  ASSERT_TRUE(eventually_under_load([&] { return ann.outgoing_in_state("sent_via_lan") == kWritten - kShare; }));
  EXPECT_EQ(pending_for(bob), kShare) << "the relay took nothing more for Bob";
  EXPECT_TRUE(eventually_under_load([&] { return !ann.state().full_relay_queues->waits(bob.id()); }))
      << "what went by the LAN waits for room no more";
  EXPECT_TRUE(ann.command("get_network_status", Json::object())["relay_full_peers"].empty());
}

// Strangers flood Bob's queue under many names, some of them with a bundle
// published, while he is away and on after he is back, taking every place
// they may as soon as it is free; Bob takes their envelopes in, so they
// count as senders he heard from, as Ann does. Ann still finds room: what
// she writes while the strangers hold all they may reaches Bob after his
// return within a bounded wait, once.
TEST_F(RelayRoom, StrangersWhoFillAndRefillBobsRoomNeverKeepAnnOut) {
  constexpr std::size_t kStrangers = 16;
  constexpr std::size_t kFloods = 4;
  const relay::QueueLimits limits{.max_per_recipient = 200,
                                  .max_per_sender_to_recipient = 50,
                                  .max_per_stranger_to_recipient = 10,
                                  .max_from_strangers_per_recipient = 40,
                                  .kept_free_per_known_sender = 5};
  ASSERT_NO_FATAL_FAILURE(on_relay(limits));
  connect_both();
  const std::string hello = send("hello")["id"];
  ASSERT_TRUE(eventually_under_load([&] { return ann_state_of(hello) == "delivered"; }));
  bob.state().stop_client_transports();

  auto client = net::RelayHttpClient::with_token(relay_url, std::nullopt, testing::fast_relay_client()).value();
  std::vector<relay::testing::TestPeer> strangers(kStrangers);
  for (std::size_t i = 0; i < kStrangers; i += 2) {
    auto registered = boost::asio::co_spawn(
                          peers.executor(),
                          client.register_bundle(strangers[i].identity, strangers[i].bundle("Eve"), {}, false),
                          boost::asio::use_future)
                          .get();
    ASSERT_TRUE(registered.has_value());
  }
  // The floods end with the test, however it ends, before what they use.
  struct Floods {
    std::atomic<bool> on = true;
    std::atomic<std::size_t> refused = 0;
    std::vector<std::future<void>> runs;
    ~Floods() {
      on = false;
      for (auto& run : runs) EXPECT_EQ(run.wait_for(30s), std::future_status::ready);
    }
  } floods;
  for (std::size_t f = 0; f < kFloods; ++f) {
    floods.runs.push_back(boost::asio::co_spawn(
        peers.executor(),
        [&, f]() -> boost::asio::awaitable<void> {
          for (std::size_t n = f; floods.on; n += kFloods) {
            const auto& stranger = strangers[n % strangers.size()];
            crypto::WireEnvelope junk{.id = uuid::v4(),
                                      .from_peer_id = stranger.peer_id(),
                                      .to_peer_id = bob.id(),
                                      .sent_at_ms = 1,
                                      .payload_b64 = "AAAA"};
            auto sent = co_await client.send_envelope(stranger.identity, std::move(junk));
            if (!sent || !sent->queued_offline) ++floods.refused;  // refused with 429
          }
        },
        boost::asio::use_future));
  }
  // The strangers hold at least `at_least` places and are being refused more.
  const auto room_held = [&](std::uint64_t at_least) {
    const std::size_t before = floods.refused;
    return eventually_under_load([&] { return pending_for(bob) >= at_least && floods.refused > before + 100; }, 60s);
  };
  const auto ann_writes = [&](const std::string& label) {
    std::vector<std::string> texts;
    for (int i = 0; i < 5; ++i) {
      texts.push_back(label + " " + std::to_string(i));
      send(texts.back());
    }
    return texts;
  };

  ASSERT_TRUE(room_held(limits.max_from_strangers_per_recipient)) << pending_for(bob);
  const std::vector<std::string> first = ann_writes("first");
  bob.sync();
  EXPECT_TRUE(eventually_under_load([&] { return bob_holds_of(first).size() == 5; }, 60s))
      << bob_holds_of(first).size() << " of 5";
  ASSERT_TRUE(eventually_under_load([&] { return ann.outgoing_in_state("delivered") == 6; }));

  // Away again: the strangers Bob heard from take all but what is kept for Ann.
  bob.state().stop_client_transports();
  ASSERT_TRUE(room_held(limits.max_per_recipient - limits.kept_free_per_known_sender)) << pending_for(bob);
  const std::vector<std::string> second = ann_writes("second");
  EXPECT_TRUE(eventually_under_load([&] { return ann.outgoing_in_state("sent_via_relay") == 5; }))
      << "the relay kept room for Ann";
  bob.sync();
  EXPECT_TRUE(eventually_under_load([&] { return bob_holds_of(second).size() == 5; }, 60s))
      << bob_holds_of(second).size() << " of 5";

  EXPECT_EQ(bob_holds_of(first).size() + bob_holds_of(second).size(), 10u) << "every message once";
}

}  // namespace
}  // namespace quorvane::app
