// The network library's relay client, as the program's own transports use
// it, against the in-app relay: every route the client needs from it.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <variant>

#include "crypto/bundle.hpp"
#include "net/relay_http_client.hpp"
#include "net/relay_session_testkit.hpp"
#include "net/ws_session.hpp"
#include "relay/loopback_testkit.hpp"
#include "relay/relay_server.hpp"
#include "relay/test_fixtures.hpp"

namespace quorvane::relay {
namespace {

using namespace std::chrono_literals;
using Event = net::RelayConnectionEvent;

net::RelayClientConfig client_config() {
  net::RelayClientConfig config = net::testing::fast_config();
  config.use_environment_proxies = false;
  return config;
}

template <class T>
std::optional<T> next_event_of(net::testing::SessionHarness& harness) {
  for (int i = 0; i < 20; ++i) {
    auto event = harness.next_event();
    if (!event) return std::nullopt;
    if (auto* wanted = std::get_if<T>(&event->value)) return std::move(*wanted);
  }
  return std::nullopt;
}

// Bounded wait for the relay to forget the recipient's queued envelopes.
bool queue_empties(BlindRelayState state, const std::string& peer_id) {
  for (int round = 0; round < 200; ++round) {
    auto pending = state.list_pending_envelopes(peer_id);
    if (pending && pending->empty()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(RelayClientAgainstInAppRelay, RegistersFetchesSearchesSendsAndReceivesLive) {
  testing::TestRuntime runtime;
  testing::TempDir dir;
  auto relay = start_relay_server(runtime.executor(), "127.0.0.1:0", dir.file("relay.db"), "tok");
  ASSERT_TRUE(relay.has_value()) << relay.error().to_string();
  const std::string base_url = "http://127.0.0.1:" + std::to_string(relay->port());

  auto refused = net::RelayHttpClient::with_token(base_url, "wrong", client_config());
  ASSERT_TRUE(refused.has_value());
  auto connected = runtime.run(net::RelayHttpClient::connect_auto(base_url, "tok", client_config()));
  ASSERT_TRUE(connected.has_value()) << connected.error().to_string();
  EXPECT_EQ(connected->health.service, "quorvane-relay");
  EXPECT_TRUE(connected->health.token_required);
  const net::RelayHttpClient& client = connected->client;

  net::testing::SessionHarness bob;  // Bob's live session runs on its own run time
  const crypto::IdentityKeyPair alice = crypto::IdentityKeyPair::generate();
  const auto bob_bundle = crypto::PreKeyBundle::build(bob.identity, "Bob", bob.identity.generate_signed_prekey(3),
                                                      std::nullopt, std::nullopt);
  auto wrong_token = runtime.run(refused->register_bundle(bob.identity, bob_bundle, {}, true));
  ASSERT_FALSE(wrong_token.has_value());
  EXPECT_EQ(wrong_token.error().to_string(), "relay rejected request (401): invalid or missing server access token");
  ASSERT_TRUE(runtime.run(client.register_bundle(bob.identity, bob_bundle, testing::TestPeer::one_time_keys(1, 2), true))
                  .has_value());

  for (const std::optional<std::uint32_t> expected_key : {std::optional<std::uint32_t>(1), std::optional<std::uint32_t>(2),
                                                          std::optional<std::uint32_t>()}) {
    auto fetched = runtime.run(client.fetch_bundle(bob.identity.peer_id()));
    ASSERT_TRUE(fetched.has_value()) << fetched.error().to_string();
    EXPECT_EQ(fetched->display_name, "Bob");
    EXPECT_EQ(fetched->opk ? std::optional(fetched->opk->id) : std::nullopt, expected_key);
  }
  auto missing = runtime.run(client.fetch_bundle(alice.peer_id()));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "relay rejected request (404): peer bundle not found");

  auto found = runtime.run(client.search_directory("BO"));
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  ASSERT_EQ(found->size(), 1U);
  EXPECT_EQ((*found)[0].peer_id, bob.identity.peer_id());
  EXPECT_FALSE((*found)[0].online);

  // Sent while Bob is away: queued, then replayed when his session opens.
  auto queued = runtime.run(client.send_envelope(alice, testing::envelope("m1", bob.identity.peer_id(), alice.peer_id())));
  ASSERT_TRUE(queued.has_value()) << queued.error().to_string();
  EXPECT_FALSE(queued->delivered_live);
  EXPECT_TRUE(queued->queued_offline);

  bob.start([&] { return net::run_single_ws_session(client.ws_url(), "tok", "quorvane-relay", bob.io(), client_config()); });
  ASSERT_TRUE(next_event_of<Event::Connected>(bob).has_value());
  auto replayed = next_event_of<Event::IncomingEnvelope>(bob);
  ASSERT_TRUE(replayed.has_value());
  EXPECT_EQ(replayed->envelope, testing::envelope("m1", bob.identity.peer_id(), alice.peer_id()));
  EXPECT_EQ(relay->state().list_pending_envelopes(bob.identity.peer_id()).value().size(), 1U)
      << "kept until Bob's side acknowledges it";
  bob.outbound_tx.send({net::RelayWsOutbound::Acknowledge{"m1"}});
  EXPECT_TRUE(queue_empties(relay->state(), bob.identity.peer_id())) << "the acknowledgement removes it";

  auto live = runtime.run(client.send_envelope(alice, testing::envelope("m2", bob.identity.peer_id(), alice.peer_id())));
  ASSERT_TRUE(live.has_value()) << live.error().to_string();
  EXPECT_TRUE(live->delivered_live);
  auto delivered = next_event_of<Event::IncomingEnvelope>(bob);
  ASSERT_TRUE(delivered.has_value());
  EXPECT_EQ(delivered->envelope.id, "m2");
  bob.outbound_tx.send({net::RelayWsOutbound::Acknowledge{"m2"}});
  EXPECT_TRUE(queue_empties(relay->state(), bob.identity.peer_id()));

  auto online = runtime.run(client.search_directory(""));
  ASSERT_TRUE(online.has_value());
  ASSERT_EQ(online->size(), 1U);
  EXPECT_TRUE((*online)[0].online);

  // Stopping the relay ends the live session with it.
  relay->stop();
  const auto ended = bob.result_within(5s);
  ASSERT_TRUE(ended.has_value()) << "the session outlived the relay";
  EXPECT_FALSE(ended->has_value());
}

// The local development preset names the relay API's path, and the in-app
// relay serves it there too. Over that road an envelope too large for any
// relay is refused alone: the road stays up and the next one arrives.
TEST(RelayClientAgainstInAppRelay, ThePresetPathReachesItAndAnOversizeEnvelopeLeavesTheRoadUp) {
  testing::TestRuntime runtime;
  testing::TempDir dir;
  auto relay = start_relay_server(runtime.executor(), "127.0.0.1:0", dir.file("relay.db"), std::nullopt);
  ASSERT_TRUE(relay.has_value()) << relay.error().to_string();
  const std::string preset = "http://127.0.0.1:" + std::to_string(relay->port()) + "/api/quorvane";
  auto connected = runtime.run(net::RelayHttpClient::connect_auto(preset, std::nullopt, client_config()));
  ASSERT_TRUE(connected.has_value()) << connected.error().to_string();
  const net::RelayHttpClient& client = connected->client;
  EXPECT_EQ(client.base_url(), preset) << "the preset's own path answered";
  EXPECT_EQ(connected->health.service, "quorvane-relay");

  net::testing::SessionHarness alice;
  net::testing::SessionHarness bob;
  for (auto* side : {&alice, &bob}) {
    side->start([&client, side] {
      return net::run_single_ws_session(client.ws_url(), std::nullopt, "quorvane-relay", side->io(), client_config());
    });
    ASSERT_TRUE(next_event_of<Event::Connected>(*side).has_value());
  }
  const std::string from = alice.identity.peer_id();
  const std::string to = bob.identity.peer_id();
  const std::string megabyte(1'400'000, 'A');
  alice.outbound_tx.send({net::RelayWsOutbound::LiveEnvelope{testing::envelope("huge", to, from, 1, megabyte)}});
  alice.outbound_tx.send({net::RelayWsOutbound::LiveEnvelope{testing::envelope("after", to, from)}});
  auto refused = next_event_of<Event::EnvelopeNotQueued>(alice);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->envelope_id, "huge");
  auto taken = next_event_of<Event::EnvelopeQueued>(alice);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->envelope_id, "after");
  auto delivered = next_event_of<Event::IncomingEnvelope>(bob);
  ASSERT_TRUE(delivered.has_value());
  EXPECT_EQ(delivered->envelope.id, "after");
  EXPECT_FALSE(alice.result_within(0ms).has_value()) << "the sender's road went down";
  relay->stop();
}

}  // namespace
}  // namespace quorvane::relay
