// Two programs' cores talking through the real in-app relay and over the
// LAN on loopback: the roads, the order of the page's events, queueing
// while the receiver is away, acknowledgement only of what was kept, the
// relay going away under load, and the orchestration's own rules (one
// session per relay, tokens to their own relay, no loopback URL advertised,
// one auto-flush at a time).

#include "app/transports.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <ranges>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/app_testkit.hpp"
#include "app/peers_testkit.hpp"
#include "app/two_peers_testkit.hpp"
#include "app/auto_flush.hpp"
#include "app/commands/send_commands.hpp"
#include "app/cutting_proxy_testkit.hpp"
#include "app/dm_delivery.hpp"
#include "app/embedded_relay.hpp"
#include "app/incoming_loops.hpp"
#include "app/relay_urls.hpp"
#include "net/lan_client.hpp"
#include "net/relay_http_client.hpp"
#include "relay/relay_server.hpp"
#include "common/uuid.hpp"
#include "store/contacts.hpp"
#include "store/dm_sealing.hpp"
#include "store/outgoing_messages.hpp"
#include "store/sql_steps.hpp"
#include "store/space/space_lifecycle.hpp"

namespace quorvane::app {
namespace {

using namespace std::chrono_literals;
using testing::fast_relay_client;
using testing::Peer;
using testing::TwoPeers;

template <class Condition>
bool eventually(Condition condition) {
  return testing::eventually_under_load(std::move(condition));
}

TEST_F(TwoPeers, LiveMessagesArriveInOrderOnceAndAreAcknowledgedAndAnswered) {
  for (Peer* peer : {&ann, &bob}) {  // no LAN node: the road is the relay's live connection
    testing::configure_transport(peer->profile, store::TransportMode::ServerOnly, relay_url);
  }
  connect_both();
  std::vector<std::string> sent;
  for (int i = 0; i < 20; ++i) {
    sent.push_back("live " + std::to_string(i));
    const auto outcome = boost::asio::co_spawn(
        peers.executor(), dispatch_dm_envelope(ann.state(), bob.id(), message(ann, bob, sent.back())),
        boost::asio::use_future).get();
    ASSERT_TRUE(outcome.delivered);
    EXPECT_EQ(outcome.transport, "relay");
  }
  ASSERT_TRUE(eventually([&] { return bob.received_texts().size() >= sent.size(); }));
  EXPECT_EQ(bob.received_texts(), sent);
  EXPECT_TRUE(eventually([&] { return pending_for(bob) == 0; })) << "Bob acknowledged what he kept";
  EXPECT_TRUE(eventually([&] { return ann.count_events(event::kReceipt) == sent.size(); }))
      << "each new message is answered with a delivery receipt on the live connection";
}

TEST_F(TwoPeers, AMessageSentOverHttpWhileBobIsAwayIsDeliveredOnceWhenHeReturns) {
  ann.sync();
  auto client = net::RelayHttpClient::with_token(relay_url, std::nullopt, fast_relay_client()).value();
  const crypto::IdentityKeyPair ann_identity = ann.profile.identity();
  auto post = [&](crypto::WireEnvelope envelope) {
    auto sent = boost::asio::co_spawn(peers.executor(), client.send_envelope(ann_identity, std::move(envelope)),
                                      boost::asio::use_future);
    return sent.get().has_value();
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(post(message(ann, bob, "queued " + std::to_string(i))));
  EXPECT_EQ(pending_for(bob), 3u);

  bob.sync();
  ASSERT_TRUE(eventually([&] { return bob.received_texts().size() == 3 && pending_for(bob) == 0; }));
  bob.sync();  // a new session: nothing left to replay
  ASSERT_TRUE(post(message(ann, bob, "live again")));
  ASSERT_TRUE(eventually([&] { return bob.received_texts().size() == 4; }));
  EXPECT_EQ(bob.received_texts(), (std::vector<std::string>{"queued 0", "queued 1", "queued 2", "live again"}));
  EXPECT_EQ(bob.stored_incoming(), 4u);
}

// Bob was away longer than the timer of Ann's message: it reaches him
// expired, is neither kept nor shown, and Ann still learns it arrived.
TEST_F(TwoPeers, AMessageExpiredOnItsWayIsNotShownButAnswered) {
  ann.sync();
  auto client = net::RelayHttpClient::with_token(relay_url, std::nullopt, fast_relay_client()).value();
  const crypto::IdentityKeyPair ann_identity = ann.profile.identity();
  auto post = [&](crypto::WireEnvelope envelope) {
    auto sent = boost::asio::co_spawn(peers.executor(), client.send_envelope(ann_identity, std::move(envelope)),
                                      boost::asio::use_future);
    return sent.get().has_value();
  };
  ASSERT_TRUE(post(message(ann, bob, "hello")));
  crypto::WireEnvelope expired;
  {
    auto vault = ann.state().vault->lock();
    auto session = (*vault)->load_session(bob.id(), store::SessionsToOpen::CurrentOnly);
    ASSERT_TRUE(session && *session);
    const std::int64_t sent_at = ann.state().clock().now_ms() - 10'000;
    const std::string id = uuid::v4();
    const crypto::DecryptedMessageBody body{.client_msg_id = id,
                                            .kind = crypto::message_kind::Text{},
                                            .text = "gone by now",
                                            .sent_at_ms = sent_at,
                                            .reply_to_msg_id = std::nullopt,
                                            .attachment = std::nullopt,
                                            .expires_at_ms = sent_at + 4'000};
    auto sealed = store::seal_body_for_peer(**vault, std::move((*session)->current), body,
                                            store::EnvelopeAddress{id, bob.id(), sent_at});
    ASSERT_TRUE(sealed) << sealed.error();
    expired = std::move(sealed->envelope);
  }
  ASSERT_TRUE(post(expired));

  bob.sync();
  ASSERT_TRUE(eventually([&] { return ann.count_events(event::kReceipt) == 2 && pending_for(bob) == 0; }));
  EXPECT_EQ(bob.received_texts(), std::vector<std::string>{"hello"});
  EXPECT_EQ(bob.stored_incoming(), 1u);
  EXPECT_EQ(bob.count_messages("id = '" + expired.id + "'"), 0u);
}

TEST_F(TwoPeers, OverTheLanAMessageIsStoredAndTheReceiptComesBackOverTheLan) {
  connect_both();
  ASSERT_NE(ann.lan_port(), 0) << "hybrid mode with LAN enabled starts the node";
  testing::add_contact(bob.profile, ann.profile, std::nullopt, ann.lan_endpoint());  // Bob knows where Ann listens
  const crypto::IdentityKeyPair ann_identity = ann.profile.identity();  // the task borrows it
  auto delivered = boost::asio::co_spawn(
      peers.executor(), net::send_direct_lan_envelope(bob.lan_endpoint(), ann_identity, message(ann, bob, "lan hi")),
      boost::asio::use_future);
  ASSERT_TRUE(delivered.get().has_value());
  ASSERT_TRUE(eventually([&] { return bob.received_texts() == std::vector<std::string>{"lan hi"}; }));
  EXPECT_TRUE(eventually([&] { return ann.count_events(event::kReceipt) == 1; }));
}

// Bob's vault cannot write for a moment: his LAN node answers Ann's post
// with an error instead of taking it, so she keeps the message, and her
// next attempt is stored once.
TEST_F(TwoPeers, OverTheLanAnEnvelopeTheStoreCouldNotKeepIsLeftWithItsSender) {
  bob.sync();
  ASSERT_NE(bob.lan_port(), 0);
  bob.allow_vault_writes(false);
  const crypto::IdentityKeyPair ann_identity = ann.profile.identity();  // the tasks borrow it
  const crypto::WireEnvelope envelope = message(ann, bob, "lan later");
  auto post = [&] {
    return boost::asio::co_spawn(peers.executor(),
                                 net::send_direct_lan_envelope(bob.lan_endpoint(), ann_identity, envelope),
                                 boost::asio::use_future)
        .get();
  };
  const auto refused = post();
  EXPECT_FALSE(refused.has_value()) << "answered only after the store, which failed";
  EXPECT_TRUE(bob.received_texts().empty());
  bob.allow_vault_writes(true);

  const auto kept = post();
  ASSERT_TRUE(kept.has_value()) << kept.error().to_string();
  EXPECT_EQ(bob.received_texts(), std::vector<std::string>{"lan later"}) << "stored before the answer";
  EXPECT_EQ(bob.stored_incoming(), 1u);
}

// The vault refuses to write for a moment: the
// envelope stays with the relay, comes again, and is stored once.
TEST_F(TwoPeers, AnEnvelopeTheStoreCouldNotKeepComesAgainAndIsStoredOnce) {
  connect_both();
  bob.allow_vault_writes(false);
  ASSERT_TRUE(ann.state().send_live_ws_envelope(message(ann, bob, "kept later")));
  ASSERT_TRUE(eventually([&] { return !list_audit_newest_first(*bob.state().envelope_audit).empty(); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(bob.received_texts().empty());
  EXPECT_EQ(pending_for(bob), 1u) << "not acknowledged while it is not stored";
  bob.allow_vault_writes(true);

  ASSERT_TRUE(eventually([&] { return bob.received_texts().size() == 1 && pending_for(bob) == 0; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(bob.received_texts(), std::vector<std::string>{"kept later"});
  EXPECT_EQ(bob.stored_incoming(), 1u);
}

// The relay stops while messages stream in and starts again on its port:
// nothing Bob acknowledged is missing from his vault, nothing is there twice.
TEST_F(TwoPeers, TheRelayStoppedUnderLoadAndRestartedLosesNothingAcknowledgedAndDuplicatesNothing) {
  connect_both();
  const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(relay_url.substr(relay_url.rfind(':') + 1)));
  for (int i = 0; i < 120; ++i) {
    ann.state().send_live_ws_envelope(message(ann, bob, "load " + std::to_string(i)));
    if (i == 60) {
      (*peers[0].state).stop_embedded_relay_server();
      start_relay(port);
    }
  }
  // Both sessions are back with the new relay.
  ASSERT_TRUE(eventually([&] { return relay_state().health().online_connections == 2; }));
  ASSERT_TRUE(eventually([&] { return ann.relay_connected() && bob.relay_connected(); }));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(ann.state().send_live_ws_envelope(message(ann, bob, "after " + std::to_string(i))));
  }
  // The backlog the relay replays in pages may interleave with live messages,
  // so arrival order is not asserted here.
  ASSERT_TRUE(eventually([&] {
    const auto texts = bob.received_texts();
    return std::ranges::all_of(std::views::iota(0, 5), [&](int i) {
      return std::ranges::find(texts, "after " + std::to_string(i)) != texts.end();
    });
  })) << ::testing::PrintToString(bob.received_texts());
  ASSERT_TRUE(eventually([&] { return pending_for(bob) == 0; }));
  const auto texts = bob.received_texts();
  EXPECT_EQ(std::set<std::string>(texts.begin(), texts.end()).size(), texts.size()) << "no message twice";
  EXPECT_EQ(bob.stored_incoming(), texts.size()) << "every acknowledged message is in the vault";
}

// Ann bursts past her share of Bob's queue while he is away. What the relay
// refuses reads waiting rather than sent (never failed: it goes again by
// itself), the session goes on, and once Bob drains his queue the
// auto-flush sends the rest: every message arrives once.
TEST_F(TwoPeers, MessagesTheRelayHasNoRoomForAreSentAgainWhenThereIsRoomAndArriveOnce) {
  constexpr std::size_t kShare = 4;
  constexpr std::size_t kBurst = 3 * kShare;
  (*peers[0].state).stop_embedded_relay_server();
  start_relay(0, relay::QueueLimits{.max_per_sender_to_recipient = kShare});
  for (Peer* peer : {&ann, &bob}) {
    testing::configure_transport(peer->profile, store::TransportMode::ServerOnly, relay_url);
  }
  ann.sync();
  ASSERT_TRUE(eventually([&] { return ann.relay_connected(); }));
  // All at once, on the road a sent message takes: a refusal may come back
  // before its delivery call returns, and must not be overwritten by it.
  std::vector<std::string> sent;
  std::vector<std::future<commands::DmDelivery>> deliveries;
  for (std::size_t i = 0; i < kBurst; ++i) {
    sent.push_back("burst " + std::to_string(i));
    store::OutgoingDm recorded = recorded_message(ann, bob, sent.back());
    deliveries.push_back(boost::asio::co_spawn(
        peers.executor(),
        commands::deliver_outgoing_dm(ann.state(), bob.id(),
                                      store::OutgoingDmWithChunks{.envelope = std::move(recorded.envelope),
                                                                  .chunk_envelopes = {},
                                                                  .message = std::move(recorded.message)}),
        boost::asio::use_future));
  }
  for (auto& delivery : deliveries) {
    ASSERT_TRUE(delivery.get().delivered);
  }
  // The relay's answers are read one by one: once it has refused, the
  // share is full and only what it queued reads sent.
  const auto refused = [&] {
    const auto full = ann.state().full_relay_queues->peers();
    return std::ranges::find(full, bob.id()) != full.end();
  };
  ASSERT_TRUE(eventually([&] { return refused() && ann.outgoing_in_state("sent_via_relay") == kShare; }))
      << ann.outgoing_in_state("sent_via_relay");
  EXPECT_EQ(pending_for(bob), kShare);
  EXPECT_EQ(ann.outgoing_in_state("encrypted_local"), kBurst - kShare) << "the rest waits";
  EXPECT_EQ(ann.outgoing_in_state("failed"), 0u);
  EXPECT_EQ(ann.count_changes_of_kind("delivery_failed"), 0u);
  EXPECT_TRUE(ann.relay_connected()) << "a refusal leaves the session up";

  bob.sync();
  ASSERT_TRUE(eventually([&] { return bob.received_texts().size() >= kBurst && pending_for(bob) == 0; }))
      << ::testing::PrintToString(bob.received_texts());
  // Bob's receipts share the same small quota towards Ann and are never
  // sent again, so some of Ann's messages may stay "sent" rather than
  // "delivered"; none is left waiting.
  EXPECT_TRUE(eventually([&] { return ann.outgoing_in_state("failed") + ann.outgoing_in_state("encrypted_local") == 0; }));
  std::this_thread::sleep_for(100ms);
  auto texts = bob.received_texts();
  std::ranges::sort(texts);
  std::ranges::sort(sent);
  EXPECT_EQ(texts, sent) << "every message once";
  EXPECT_EQ(bob.stored_incoming(), kBurst);
}

// Bob's connection to the relay breaks in the middle of a frame while
// messages stream in: the connection comes back, and every message is in
// his vault once (what he had not acknowledged the relay delivers again).
TEST_F(TwoPeers, AConnectionCutInTheMiddleOfAFrameComesBackLosingAndRepeatingNothing) {
  const std::uint16_t relay_port = static_cast<std::uint16_t>(std::stoi(relay_url.substr(relay_url.rfind(':') + 1)));
  testing::CuttingProxy proxy(relay_port);
  testing::configure_transport(ann.profile, store::TransportMode::ServerOnly, relay_url);
  testing::configure_transport(bob.profile, store::TransportMode::ServerOnly,
                               "http://127.0.0.1:" + std::to_string(proxy.port()));
  connect_both();
  std::vector<std::string> sent;
  auto send = [&](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      sent.push_back("stream " + std::to_string(sent.size()));
      ASSERT_TRUE(ann.state().send_live_ws_envelope(message(ann, bob, sent.back())));
    }
  };
  send(10);
  ASSERT_TRUE(eventually([&] { return bob.received_texts().size() == 10; }));
  proxy.cut_next_downstream();
  send(30);
  ASSERT_TRUE(eventually([&] { return proxy.cuts() == 1; }));
  ASSERT_TRUE(eventually([&] { return bob.received_texts().size() >= sent.size() && pending_for(bob) == 0; }))
      << bob.received_texts().size();
  EXPECT_TRUE(eventually([&] { return bob.relay_connected(); }));
  std::this_thread::sleep_for(100ms);
  auto texts = bob.received_texts();
  std::ranges::sort(texts);
  std::ranges::sort(sent);
  EXPECT_EQ(texts, sent) << "every message once";
  EXPECT_EQ(bob.stored_incoming(), sent.size());
}

TEST_F(TwoPeers, ARefusingRelayLeavesAnErrorAndTheRightTokenConnects) {
  (*peers[0].state).stop_embedded_relay_server();
  auto urls = start_embedded_relay_server((*peers[0].state), peers.executor(), 0, "right",
                                          EmbeddedRelaySettings{.bind_host = "127.0.0.1"});
  ASSERT_TRUE(urls);
  {
    auto vault = bob.state().vault->lock();
    store::SettingsUpdate update;
    update.relay_url = urls->loopback_url;
    update.relay_token = store::SetRelayToken{"wrong"};
    ASSERT_TRUE((*vault)->update_settings(update).has_value());
  }
  bob.sync();
  ASSERT_TRUE(eventually([&] {
    auto status = bob.state().relay_status->lock();
    return (*status)->state == "disconnected" && (*status)->error.has_value();
  }));
  {
    auto vault = bob.state().vault->lock();
    store::SettingsUpdate update;
    update.relay_token = store::SetRelayToken{"right"};
    ASSERT_TRUE((*vault)->update_settings(update).has_value());
  }
  bob.sync();
  EXPECT_TRUE(eventually([&] { return bob.relay_connected(); }));
}

// Many runs at once (commands racing each other) leave one session with
// the relay, one LAN node, and their loops; a stop that overlaps a run
// (the vault being locked) is never undone by it, not even in the status.
TEST_F(TwoPeers, OverlappingRunsLeaveOneSessionAndAStopIsNeverUndone) {
  std::vector<std::future<void>> runs;
  for (int i = 0; i < 8; ++i) {
    runs.push_back(boost::asio::co_spawn(peers.executor(), sync_transports(bob.state(), bob.events),
                                         boost::asio::use_future));
  }
  for (auto& run : runs) run.get();
  ASSERT_TRUE(eventually([&] { return bob.relay_connected(); }));
  EXPECT_TRUE(eventually([&] { return relay_state().health().online_connections == 1; }));

  for (int round = 0; round < 60; ++round) {
    auto run = boost::asio::co_spawn(peers.executor(), sync_transports(bob.state(), bob.events),
                                     boost::asio::use_future);
    // The order the lock command keeps: a run that got its handles in
    // between the first stop and the lock is ended by the second.
    bob.state().stop_client_transports();
    { (*bob.state().vault->lock())->lock(); }
    bob.state().stop_client_transports();
    run.get();
    EXPECT_FALSE(**bob.state().relay_ws->lock()) << round;
    EXPECT_FALSE(**bob.state().lan_node.lock()) << round;
    EXPECT_EQ((**bob.state().relay_status->lock()).state, "disconnected") << round;
    ASSERT_TRUE((*bob.state().vault->lock())->unlock(std::nullopt).has_value());
  }
}

// A real session reports itself up, and an envelope waits behind that
// report, when the vault is locked: the loop that applies them later must
// not undo the stop's "disconnected" nor fill the online peers again.
TEST_F(TwoPeers, ASessionReportedBeforeAStopLeavesTheStatusDisconnected) {
  ann.sync();  // online, so Bob's session reports her
  ASSERT_TRUE(eventually([&] { return ann.relay_connected(); }));
  auto client = net::RelayHttpClient::with_token(relay_url, std::nullopt, fast_relay_client()).value();
  const crypto::IdentityKeyPair ann_identity = ann.profile.identity();
  ASSERT_TRUE(boost::asio::co_spawn(peers.executor(), client.send_envelope(ann_identity, message(ann, bob, "waiting")),
                                    boost::asio::use_future).get().has_value());

  auto [events_tx, events_rx] = make_unbounded_queue<net::RelayConnectionEvent>();
  net::RelayEventSender reports = events_tx;  // also the test's own marker after the stop
  auto handle = net::spawn_relay_ws_listener(peers.executor(), relay_url, std::nullopt, bob.profile.identity(),
                                             std::move(events_tx), fast_relay_client());
  ASSERT_TRUE(handle.has_value());
  net::EnvelopeAnswers answers = handle->answers();
  { (*bob.state().relay_ws->lock())->emplace(std::move(*handle)); }
  const std::uint64_t stops = bob.state().transport_stops->load();
  ASSERT_TRUE(eventually([&] { return reports.queued() >= 2; })) << "the session is up and the envelope waits";

  bob.state().stop_client_transports();
  { (*bob.state().vault->lock())->lock(); }
  spawn_main_relay_loop(peers.executor(),
                        MainRelayLoop::of(bob.state(), bob.events, stops, std::move(answers), std::move(events_rx)));
  // Events are handled in order: once the page has this one, the rest were handled.
  reports.send(net::RelayConnectionEvent{net::RelayConnectionEvent::PeerTyping{ann.id(), true}});
  ASSERT_TRUE(eventually([&] { return bob.count_events(event::kTyping) == 1; }));
  EXPECT_EQ((**bob.state().relay_status->lock()).state, "disconnected");
  EXPECT_FALSE((**bob.state().relay_status->lock()).error.has_value());
  EXPECT_TRUE((*bob.state().online_peers->lock())->empty());
  EXPECT_FALSE(bob.relay_connected());
}

TEST_F(TwoPeers, ALoopbackRelayUrlIsNeverAdvertised) {
  connect_both();
  auto client = net::RelayHttpClient::with_token(relay_url, std::nullopt, fast_relay_client()).value();
  std::optional<crypto::PreKeyBundle> registered;
  ASSERT_TRUE(eventually([&] {
    auto fetched = boost::asio::co_spawn(peers.executor(), client.fetch_bundle(bob.id()), boost::asio::use_future).get();
    if (fetched) registered = *fetched;
    return fetched.has_value();
  }));
  EXPECT_EQ(registered->relay_url, std::nullopt);
  auto over_lan = boost::asio::co_spawn(peers.executor(), net::fetch_lan_peer_bundle(bob.lan_endpoint()),
                                        boost::asio::use_future).get();
  ASSERT_TRUE(over_lan.has_value());
  EXPECT_EQ(over_lan->relay_url, std::nullopt);
}

TEST(RelayUrls, LoopbackHostsAreRecognised) {
  for (const char* url : {"http://127.0.0.1:8080", "http://127.9.0.1", "http://[::1]:9/x", "http://LocalHost:1/",
                          " https://localhost./api ", "http://relay.localhost", "http://[::ffff:127.0.0.1]"}) {
    EXPECT_TRUE(is_loopback_relay_url(url)) << url;
  }
  for (const char* url : {"http://10.0.0.1", "https://relay.zinthoral.example", "http://128.0.0.1",
                          "http://localhost.example", "not a url", ""}) {
    EXPECT_FALSE(is_loopback_relay_url(url)) << url;
  }
  EXPECT_EQ(normalised_relay_url("  http://a/b// "), "http://a/b");
}

// One relay however its address is spelled; another port, host or path is another relay.
TEST(RelayUrls, OneRelayIsKnownByOneIdentityHoweverItIsSpelled) {
  const struct {
    const char* url;
    const char* identity;
  } cases[] = {
      {" http://relay.test:8080/ ", "http://relay.test:8080"},
      {"HTTP://Relay.TEST:8080", "http://relay.test:8080"},
      {"http://relay.test:80/", "http://relay.test"},
      {"https://relay.test:443/api/quorvane/", "https://relay.test"},
      {"https://relay.test/api/quorvane", "https://relay.test"},
      {"https://relay.test/base/api/quorvane", "https://relay.test/base"},
      {"http://relay.test:/", "http://relay.test"},
      {"https://relay.test:80", "https://relay.test:80"},
      {"http://relay.test:8081", "http://relay.test:8081"},
      {"http://relay.test/other", "http://relay.test/other"},
      {"not a url/", "not a url"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relay_identity(c.url), c.identity) << c.url;
  }
}

// A workspace on its own relay gets its own token, never the profile's;
// a workspace on the profile's relay is served by the one main session.
TEST_F(TwoPeers, WorkspaceServersGetTheirOwnTokenAndShareTheMainSessionWhenTheUrlIsTheSame) {
  testing::TempDir space_dir;
  auto space_relay = relay::start_relay_server(peers.executor(), "127.0.0.1:0", space_dir.file("space.db"),
                                               "space-token");
  ASSERT_TRUE(space_relay.has_value());
  const std::string space_url = "http://127.0.0.1:" + std::to_string(space_relay->port());
  {
    auto vault = bob.state().vault->lock();
    ASSERT_TRUE((*vault)->set_relay_token("profile-token").has_value());
    // The main relay's address spelled as people write it: the same relay each time.
    std::string shouted = relay_url;
    std::transform(shouted.begin(), shouted.begin() + 4, shouted.begin(), [](char c) { return c - 'a' + 'A'; });
    for (const auto& [name, url, token] : {std::tuple{"own", space_url, "space-token"},
                                          std::tuple{"shared", relay_url + "/", "other"},
                                          std::tuple{"shouted", shouted, "other"},
                                          std::tuple{"prefixed", relay_url + "/api/quorvane/", "other"}}) {
      store::space::NewSpace request{.name = name, .first_channel_name = "general",
                                     .transport_policy = store::space::SpaceTransportPolicy::CustomServer,
                                     .relay_url = url, .relay_token = token};
      ASSERT_TRUE(store::space::create_space(**vault, request).has_value()) << name;
    }
  }
  bob.sync();
  ASSERT_TRUE(eventually([&] { return space_relay->state().health().online_connections == 1; }))
      << "the workspace's relay accepted the workspace's token";
  EXPECT_TRUE(eventually([&] { return bob.relay_connected(); }));
  EXPECT_EQ(relay_state().health().online_connections, 1u) << "one session serves the profile and the workspace";
  auto by_url = bob.state().relay_ws_by_url->lock();
  EXPECT_EQ((*by_url)->size(), 1u);
  EXPECT_TRUE((*by_url)->contains(space_url));
}

// Four flushes asked for at once: each queued message is handed to the
// live connection exactly once (25, then the rest on the repeat).
TEST_F(TwoPeers, FlushesRunOneAtATimeAndSendEachQueuedMessageOnce) {
  std::set<std::string> queued;
  for (int i = 0; i < 30; ++i) queued.insert(message(ann, bob, "queued " + std::to_string(i)).id);
  {
    auto vault = ann.state().vault->lock();
    auto statement = (*vault)->connection().prepare("UPDATE messages SET delivery_state = 'encrypted_local'");
    ASSERT_TRUE(statement && statement->step().has_value());
  }
  auto [shutdown_tx, shutdown_rx] = make_watch(false);
  auto [outbound_tx, outbound_rx] = make_unbounded_queue<net::RelayWsOutbound>();
  { (*ann.state().relay_ws->lock())->emplace(net::RelayWsHandle{std::move(shutdown_tx), std::move(outbound_tx)}); }
  const AutoFlush flush{.events = ann.events, .vault = ann.state().vault, .relay_ws = ann.state().relay_ws,
                        .handovers = ann.state().relay_handovers, .full_queues = ann.state().full_relay_queues,
                        .envelope_audit = ann.state().envelope_audit, .clock = &ann.state().clock(),
                        .runs = ann.state().auto_flush_runs};
  for (int i = 0; i < 4; ++i) spawn_auto_flush(peers.executor(), flush);

  std::multiset<std::string> handed;
  ASSERT_TRUE(eventually([&] {
    while (auto item = outbound_rx.try_receive()) {
      handed.insert(std::get<net::RelayWsOutbound::LiveEnvelope>(item->value).envelope.id);
    }
    return handed.size() >= queued.size();
  }));
  std::this_thread::sleep_for(100ms);
  while (auto item = outbound_rx.try_receive()) {
    handed.insert(std::get<net::RelayWsOutbound::LiveEnvelope>(item->value).envelope.id);
  }
  EXPECT_EQ(std::set<std::string>(handed.begin(), handed.end()), queued);
  EXPECT_EQ(handed.size(), queued.size()) << "no message twice";
  EXPECT_EQ(ann.count_events(event::kDmMutated), queued.size());
  ann.state().stop_client_transports();
}

// Changes made while flushes keep starting (as after every confirmation):
// each is handed to the live connection once, by its command or by a
// flush, never by both.
TEST_F(TwoPeers, ChangesMadeWhileFlushesRunGoOnceEach) {
  testing::configure_transport(ann.profile, store::TransportMode::ServerOnly, relay_url);
  const std::string id = message(ann, bob, "react to me").id;
  auto [shutdown_tx, shutdown_rx] = make_watch(false);
  auto [outbound_tx, outbound_rx] = make_unbounded_queue<net::RelayWsOutbound>();
  { (*ann.state().relay_ws->lock())->emplace(net::RelayWsHandle{std::move(shutdown_tx), std::move(outbound_tx)}); }
  { (*ann.state().relay_status->lock())->state = "connected"; }
  const AutoFlush flush{.events = ann.events, .vault = ann.state().vault, .relay_ws = ann.state().relay_ws,
                        .handovers = ann.state().relay_handovers, .full_queues = ann.state().full_relay_queues,
                        .envelope_audit = ann.state().envelope_audit, .clock = &ann.state().clock(),
                        .runs = ann.state().auto_flush_runs};
  std::atomic<bool> changing{true};
  std::thread flusher([&] {
    while (changing) spawn_auto_flush(peers.executor(), flush);
  });
  const std::vector<std::string> emojis{"👍", "🎉", "❤️", "😂", "😮", "😢", "🙏", "🔥", "👀", "✅", "💯", "🚀",
                                        "🌟", "🍀", "🎈", "🎵", "🌈", "🍕", "☕", "📌", "💡", "🧩", "🛠️", "🐢"};
  for (const std::string& emoji : emojis) {
    ann.command("toggle_dm_reaction", {{"peerId", bob.id()}, {"msgId", id}, {"emoji", emoji}});
  }
  changing = false;
  flusher.join();

  // Nothing answers on this connection, so every change stays in flight and
  // no later flush may send one again.
  std::multiset<std::string> handed;
  ASSERT_TRUE(eventually([&] {
    while (auto item = outbound_rx.try_receive()) {
      handed.insert(std::get<net::RelayWsOutbound::LiveEnvelope>(item->value).envelope.id);
    }
    return handed.size() >= emojis.size();
  }));
  // One more flush, run to its end.
  spawn_auto_flush(peers.executor(), flush);
  ASSERT_TRUE(eventually([&] { return flush.runs->begin() && !flush.runs->end_or_again(); }));
  while (auto item = outbound_rx.try_receive()) {
    handed.insert(std::get<net::RelayWsOutbound::LiveEnvelope>(item->value).envelope.id);
  }
  EXPECT_EQ(handed.size(), emojis.size()) << "no change twice";
  EXPECT_EQ(ann.state().relay_handovers->size(), emojis.size());
  ann.state().stop_client_transports();
}

// The relay answers that it did not queue an envelope: the program sends it
// again by itself, so a message no road confirmed yet stays waiting rather
// than "failed"; one the relay already took (the refusal was of another
// copy), the peer confirmed or another road carried keeps its state and
// transport. No mark changes, so the page hears nothing.
TEST_F(TwoPeers, ANotQueuedAnswerLeavesEveryMarkAsItWas) {
  struct Case {
    store::DeliveryState before;
    std::string_view transport_before;
    std::string_view state_after;
    std::string_view transport_after;
  };
  const std::vector<Case> cases{
      {store::DeliveryState::EncryptedLocal, "local", "encrypted_local", "local"},
      {store::DeliveryState::SentViaRelay, "relay", "sent_via_relay", "relay"},
      {store::DeliveryState::Delivered, "relay", "delivered", "relay"},
      {store::DeliveryState::Read, "relay", "read", "relay"},
      {store::DeliveryState::SentViaLan, "lan", "sent_via_lan", "lan"},
      {store::DeliveryState::Failed, "relay", "failed", "relay"},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    ids.push_back(recorded_message(ann, bob, "refused").message.id);
    auto vault = ann.state().vault->lock();
    ASSERT_TRUE(store::sql::execute((*vault)->connection(),
                                    "UPDATE messages SET delivery_state = ?2, transport = ?3 WHERE id = ?1", ids.back(),
                                    store::to_text(c.before), c.transport_before));
  }
  auto [events_tx, events_rx] = make_unbounded_queue<net::RelayConnectionEvent>();
  auto [outbound_tx, outbound_rx] = make_unbounded_queue<net::RelayWsOutbound>();
  spawn_main_relay_loop(peers.executor(),
                        MainRelayLoop::of(ann.state(), ann.events, ann.state().transport_stops->load(),
                                          net::EnvelopeAnswers(std::move(outbound_tx)), std::move(events_rx)));
  for (const std::string& id : ids) {
    events_tx.send(net::RelayConnectionEvent{net::RelayConnectionEvent::EnvelopeNotQueued{id, bob.id()}});
  }
  // Events are handled in order: once the page has this one, the answers were handled.
  events_tx.send(net::RelayConnectionEvent{net::RelayConnectionEvent::PeerTyping{bob.id(), true}});
  ASSERT_TRUE(eventually([&] { return ann.count_events(event::kTyping) == 1; }));

  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto vault = ann.state().vault->lock();
    const auto row = store::sql::query_optional(
        (*vault)->connection(), "SELECT delivery_state, transport FROM messages WHERE id = ?1",
        [](store::RowReader& columns) { return std::pair{columns.text(0), columns.text(1)}; }, ids[i]);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->first, cases[i].state_after) << i;
    EXPECT_EQ((*row)->second, cases[i].transport_after) << i;
  }
  EXPECT_EQ(ann.count_events(event::kDmMutated), 0u) << "no mark changed";
}

TEST(IncomingLoops, PassingStoreFailuresLeaveTheEnvelopeWithTheRelay) {
  using E = store::StoreError;
  EXPECT_TRUE(is_transient_store_failure(E(sqlite::SqliteError{SQLITE_BUSY, "busy"})));
  EXPECT_TRUE(is_transient_store_failure(E(sqlite::SqliteError{SQLITE_FULL, "full"})));
  EXPECT_TRUE(is_transient_store_failure(E(sqlite::SqliteError{SQLITE_IOERR_WRITE, "io"})));
  EXPECT_TRUE(is_transient_store_failure(E(E::VaultLocked{})));
  EXPECT_TRUE(is_transient_store_failure(E(std::make_error_code(std::errc::no_space_on_device))));
  EXPECT_FALSE(is_transient_store_failure(E(E::DuplicateEnvelope{"e"})));
  EXPECT_FALSE(is_transient_store_failure(store::decryption_failed()));
  EXPECT_FALSE(is_transient_store_failure(E(sqlite::SqliteError{SQLITE_CONSTRAINT_UNIQUE, "dup"})));
}

}  // namespace
}  // namespace quorvane::app
