/*
 * Runs the real listener against a scripted relay and checks what comes out: events on the harness
 * queue, requests and WebSocket frames at the relay, and whether the handle still takes items. A
 * test scripts the HTTP answers first and spawns second, because the listener probes as soon as it
 * starts. Reading a Disconnected event doubles as a synchronisation point, since it shows that a
 * probe or session has failed and the back-off wait is next. The end of a listener is seen from
 * outside by sends that begin to return false.
 */
#include "net/relay_listener.hpp"

#include <atomic>
#include <mutex>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/relay_frames.hpp"
#include "net/relay_session_testkit.hpp"
#include "net/scripted_relay.hpp"

namespace quorvane::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Reply;
using testing::ScriptedRelay;
using testing::SeenRequest;
using testing::SessionHarness;

// The scripted relay has to send this first on a WebSocket; the listener's auth frame, which the
// tests read next, is the answer to it.
constexpr char kChallenge[] = R"({"type":"challenge","nonce_b64":"bm9uY2U"})";

// Keeps the fast timings and changes only the back-off unit. A unit of a few milliseconds makes
// retries quick, while one of 10 s holds the listener in its first wait for longer than a test's 5
// s limits.
RelayClientConfig config_with_unit(std::chrono::milliseconds unit) {
  RelayClientConfig config = testing::fast_config();
  config.timing.backoff_unit = unit;
  return config;
}

// Waits until `condition` holds, polling; false after `limit`.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = 5s) {
  const auto deadline = Clock::now() + limit;
  // The condition is tested before the clock, so it runs at least once even with a limit of zero.
  // It may run many times, so its side effects must bear repeating: a `send_typing` probe queues
  // another item on each round until the listener ends.
  while (!condition()) {
    if (Clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Members are destroyed in reverse order, so the harness goes first and its destructor waits for
// the listeners to end while the relay they talk to still exists.
class RelayListener : public ::testing::Test {
 protected:
  ScriptedRelay relay;
  SessionHarness harness;

  // Hands the listener a copy of the harness's event sender, so the harness queue stays open after
  // the listener has ended; tests that need to see the queue close make their own. The URL must be
  // a valid one, because the handle is dereferenced after a check that doesn't stop the test.
  RelayWsHandle spawn(std::string base_url, RelayClientConfig config = testing::fast_config(),
                      std::optional<std::string> token = std::nullopt) {
    auto handle = spawn_relay_ws_listener(harness.executor(), std::move(base_url), std::move(token),
                                          crypto::IdentityKeyPair::generate(), harness.events_tx, config);
    EXPECT_TRUE(handle.has_value());
    return std::move(*handle);
  }

  // Takes exactly one event off the queue, waiting up to the 5 s default of `next_event`. An event
  // of another kind is consumed too, fails the test and yields an empty string.
  std::string disconnected_text() {
    auto event = harness.next_event();
    if (!event || !std::holds_alternative<RelayConnectionEvent::Disconnected>(event->value)) {
      ADD_FAILURE() << "expected a Disconnected event";
      return {};
    }
    return std::get<RelayConnectionEvent::Disconnected>(event->value).error;
  }

  // Raises the flag but keeps the handle, so that a test can go on sending through it to find out
  // when the listener has ended.
  static void stop(RelayWsHandle& handle) { handle.shutdown_tx.send(true); }
};

TEST(Backoff, DoublesUpToFifteenAndResetsToOne) {
  Backoff backoff;
  std::vector<std::uint32_t> waits;
  for (int i = 0; i < 7; ++i) {
    // The value is read before it grows, the order of a wait followed by a doubling. After 8 the
    // doubled value would be 16, which is capped at 15, and 15 stays 15.
    waits.push_back(backoff.units());
    backoff.grow();
  }
  EXPECT_EQ(waits, (std::vector<std::uint32_t>{1, 2, 4, 8, 15, 15, 15}));
  backoff.reset();
  EXPECT_EQ(backoff.units(), 1u);
}

TEST_F(RelayListener, AnInvalidUrlStartsNothing) {
  // A queue of its own, with its sender moved into the call: no other sender is left, so the queue
  // can only be closed if the failed call let go of it.
  auto [events_tx, events_rx] = make_unbounded_queue<RelayConnectionEvent>();
  auto handle = spawn_relay_ws_listener(harness.executor(), " ftp://relay.test/ ", std::nullopt,
                                        crypto::IdentityKeyPair::generate(), std::move(events_tx));
  ASSERT_FALSE(handle.has_value());
  // The reported URL has lost the surrounding spaces and the final slash of the input.
  EXPECT_EQ(handle.error().to_string(), "invalid endpoint url: ftp://relay.test");
  EXPECT_TRUE(events_rx.closed()) << "the event sender was dropped; nothing runs";
}

TEST_F(RelayListener, ARelayThatIsDownIsProbedWithGrowingWaits) {
  std::mutex mutex;
  std::vector<Clock::time_point> probes;  // arrival of each probe's first request
  relay.on_http([&](const SeenRequest& request) {
    if (request.path() == "/health") {
      // The handler and the test body both use `probes`, hence the lock. Requests for another path
      // get the same 503 but add no time, which keeps one entry per probe.
      std::lock_guard lock(mutex);
      probes.push_back(Clock::now());
    }
    return Reply::text(503, "down");
  });
  const auto unit = 25ms;
  auto handle = spawn(relay.base_url(), config_with_unit(unit));
  // Seven reports mean seven probes and so six gaps. Together these last 1+2+4+8+15+15 = 45 units,
  // about 1.1 s at 25 ms.
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(disconnected_text(), "relay rejected request (503): down");
  }
  stop(handle);
  std::lock_guard lock(mutex);
  ASSERT_GE(probes.size(), 7u);
  const int expected_units[] = {1, 2, 4, 8, 15, 15};
  // Gap 3, for example, is due to last 8 units, 200 ms, and passes from 190 ms on.
  for (std::size_t i = 0; i < 6; ++i) {
    // Lower bounds only, with room for the scheduling of a loaded machine.
    EXPECT_GE(probes[i + 1] - probes[i], unit * expected_units[i] - 10ms) << "wait " << i;
  }
}

TEST_F(RelayListener, AnUnreachableRelayIsReportedAsAnHttpError) {
  // The URL is read while the relay still listens; after that its port refuses connections.
  const std::string url = relay.base_url();
  relay.stop_listening();
  auto handle = spawn(url, config_with_unit(1ms));
  const std::string text = disconnected_text();
  EXPECT_TRUE(text.starts_with("http error: connecting to 127.0.0.1")) << text;
  stop(handle);
}

TEST_F(RelayListener, TheHealthAnswerChoosesTheSession) {
  relay.on_http([](const SeenRequest& request) {
    if (request.path() == "/health") {
      return Reply::json(200, ScriptedRelay::health_body("http-sync"));
    }
    return Reply::json(200, R"({"envelopes":[],"online_peers":["quor_x"]})");
  });
  // The extra slash checks that the base URL is normalised: the handler gives its health body only
  // for the exact path "/health".
  auto handle = spawn(relay.base_url() + "/");
  auto event = harness.next_event();
  ASSERT_TRUE(event);
  const auto& connected = std::get<RelayConnectionEvent::Connected>(event->value);
  EXPECT_EQ(connected.transport, "http-sync");
  EXPECT_EQ(connected.service, "test-relay");
  // "quor_x" stands in the inbox answer, so Connected is reported with what the first poll brought
  // and not straight after the health probe.
  EXPECT_EQ(connected.online_peers, std::vector<std::string>{"quor_x"});
  stop(handle);

  // The comparison is exact: a different case or an unknown name leads to a WebSocket as well.
  for (const char* transport : {"HTTP-SYNC", "websocket", "carrier-pigeon"}) {
    SCOPED_TRACE(transport);
    // A fresh relay for each round ensures that the accepted socket belongs to this round's
    // listener.
    ScriptedRelay ws_relay;
    const std::string body = ScriptedRelay::health_body(transport);
    ws_relay.on_http([body](const SeenRequest&) { return Reply::json(200, body); });
    auto ws_handle = spawn(ws_relay.base_url());
    auto peer = ws_relay.accept_ws();
    ASSERT_TRUE(peer) << "anything but exactly \"http-sync\" means WebSocket";
    stop(ws_handle);
  }
}

TEST_F(RelayListener, AHealthAnswerWithoutTransportMeansWebSocketAtTheMountPath) {
  relay.on_http([](const SeenRequest& request) {
    if (request.path() == "/api/quorvane/health") {
      return Reply::json(200, R"({"service":"s","version":"1","zero_knowledge":true,"registered_peers":0,)"
                              R"("online_connections":0,"queued_envelopes":0})");
    }
    return Reply::text(404, "");
  });
  auto handle = spawn(relay.base_url());
  auto peer = relay.accept_ws();
  ASSERT_TRUE(peer);
  // The prefix under which the health answer was found, after "/health" gave 404, is carried over
  // to the session's own path.
  EXPECT_EQ(peer->target(), "/api/quorvane/v1/ws");
  stop(handle);
}

TEST_F(RelayListener, ASessionFailureIsReportedAndTheBackoffStartsAgain) {
  std::atomic<int> refusals{3};
  relay.on_http([&](const SeenRequest& request) {
    // `fetch_sub` gives the old value, so the probes see 3, 2, 1 and are refused, then 0 and below
    // and are accepted. The path is tested first, so that only health requests use up a refusal.
    if (request.path() != "/health" || refusals.fetch_sub(1) > 0) {
      return Reply::text(503, "warming up");
    }
    return Reply::json(200, ScriptedRelay::health_body());
  });
  // Long enough that a busy machine's scheduling delay stays well inside the
  // gap between one unit and eight.
  const auto unit = 150ms;
  auto handle = spawn(relay.base_url(), config_with_unit(unit), std::string("tok"));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(disconnected_text(), "relay rejected request (503): warming up");
  }
  // Three waits have grown the back-off to 8 units; the accepted probe resets it.
  auto peer = relay.accept_ws();
  ASSERT_TRUE(peer);
  peer->send_text(kChallenge);
  auto auth = peer->read_text();
  ASSERT_TRUE(auth);
  EXPECT_NE(auth->find(R"("server_token":"tok")"), std::string::npos);
  // An error frame in place of the acceptance ends the session; its message becomes the text of
  // the Disconnected event.
  peer->send_text(R"({"type":"error","message":"banned"})");
  EXPECT_EQ(disconnected_text(), "relay error: banned");
  const auto failed_at = Clock::now();
  // Three refused probes and the accepted one make four, so the fifth is the first after the
  // session failed. It is due after 150 ms; without the reset it would come after 1200 ms, beyond
  // the 900 ms allowed.
  ASSERT_TRUE(relay.wait_for_requests("/health", 5));
  EXPECT_LT(Clock::now() - failed_at, unit * 6) << "the next probe comes after one unit, not eight";
  stop(handle);
}

TEST_F(RelayListener, AStopDuringTheWaitEndsTheListener) {
  const std::string url = relay.base_url();
  relay.stop_listening();
  // With a 10 s unit the first wait outlasts the 5 s limit of `eventually`, so only the stop can
  // explain an end within it.
  auto handle = spawn(url, config_with_unit(10s));
  EXPECT_FALSE(disconnected_text().empty());
  EXPECT_TRUE(handle.send_typing("quor_b", true));
  stop(handle);
  EXPECT_TRUE(eventually([&] { return !handle.send_typing("quor_b", false); }))
      << "once the listener has ended, sends fail";
  EXPECT_FALSE(handle.send_live_envelope({"e", "a", "b", 1, "cA=="}));
  // The typing indicators left in the queue cause no event, and neither does the stop itself.
  EXPECT_FALSE(harness.next_event(50ms).has_value());
}

TEST_F(RelayListener, AStopDuringAProbeEndsItAtOnce) {
  relay.on_http([](const SeenRequest&) { return Reply::stall(); });
  RelayClientConfig config = testing::fast_config();
  // The request time-out lies far beyond the 5 s allowed below, so it can't be what ends the
  // stalled probe.
  config.timing.request_timeout = 60s;
  auto handle = spawn(relay.base_url(), config);
  // Makes sure that the request is under way, so that the stop meets a running probe and not a
  // listener about to start one.
  ASSERT_TRUE(relay.wait_for_requests("/health", 1));
  stop(handle);
  EXPECT_TRUE(eventually([&] { return !handle.send_typing("quor_b", false); }, 5s));
  EXPECT_FALSE(harness.next_event(0ms).has_value()) << "a stopped probe reports nothing";
}

TEST_F(RelayListener, DroppingTheHandleAloneEndsTheListener) {
  const std::string url = relay.base_url();
  relay.stop_listening();
  // The harness keeps a sender of its own, which would hold its queue open for good; here the
  // listener has the only one.
  auto [events_tx, events_rx] = make_unbounded_queue<RelayConnectionEvent>();
  {
    // After the first failed probe the listener waits far longer than the
    // test, so only the drop can end that wait.
    auto handle = spawn_relay_ws_listener(harness.executor(), url, std::nullopt, crypto::IdentityKeyPair::generate(),
                                          std::move(events_tx), config_with_unit(10min));
    ASSERT_TRUE(handle.has_value());
    EXPECT_TRUE(testing::receive_within(events_rx, 5s).has_value());
  }
  // The listener's event sender goes with the listener: the queue closes
  // instead of filling with probes that nobody wants.
  std::size_t reports = 0;
  // `receive_within` returns nothing both when the queue closes and when 5 s pass, so `closed()`
  // must be checked afterwards to tell the two apart.
  while (testing::receive_within(events_rx, 5s)) {
    ++reports;
  }
  EXPECT_TRUE(events_rx.closed());
  EXPECT_EQ(reports, 0u);
}

TEST_F(RelayListener, EnvelopesQueuedWhileTheRelayIsDownGoOutWhenItAccepts) {
  std::atomic<bool> up{false};
  relay.on_http([&](const SeenRequest&) {
    return up ? Reply::json(200, ScriptedRelay::health_body()) : Reply::text(503, "down");
  });
  auto handle = spawn(relay.base_url(), config_with_unit(5ms));
  EXPECT_FALSE(disconnected_text().empty());
  const crypto::WireEnvelope envelope{"queued-1", "quor_me", "quor_b", 1, "cA=="};
  EXPECT_TRUE(handle.send_live_envelope(envelope));
  // Set only after the envelope is queued, so no session can have existed when it was sent and the
  // queue must have carried it through the back-off.
  up = true;
  auto peer = relay.accept_ws();
  ASSERT_TRUE(peer);
  peer->send_text(kChallenge);
  ASSERT_TRUE(peer->read_text());
  peer->send_text(R"({"type":"authenticated","peer_id":"p","queued_count":0,"online_peers":[]})");
  std::optional<RelayWsClientFrame> sent;
  // Other client frames may come before the envelope, so up to 20 are read and those that aren't a
  // Send are skipped.
  for (int i = 0; i < 20 && !sent; ++i) {
    auto text = peer->read_text();
    ASSERT_TRUE(text);
    auto frame = read_client_frame(*text);
    ASSERT_TRUE(frame.has_value());
    if (std::holds_alternative<RelayWsClientFrame::Send>(frame->value)) {
      sent = std::move(*frame);
    }
  }
  ASSERT_TRUE(sent);
  EXPECT_EQ(std::get<RelayWsClientFrame::Send>(sent->value).envelope, envelope);
  stop(handle);
}

// Queued for a relay that never came back: ending the listener must not
// leave the sender believing the envelope went out.
TEST_F(RelayListener, EnvelopesStillQueuedWhenTheListenerEndsAreReportedAsNotTaken) {
  relay.on_http([](const SeenRequest&) { return Reply::text(503, "down"); });
  auto handle = spawn(relay.base_url(), config_with_unit(10s));
  EXPECT_FALSE(disconnected_text().empty());
  const crypto::WireEnvelope envelope{"queued-1", "quor_me", "quor_b", 1, "cA=="};
  EXPECT_TRUE(handle.send_live_envelope(envelope));
  EXPECT_TRUE(handle.send_typing("quor_b", true));
  stop(handle);
  // No session ever took the queue's items, and the 10 s unit keeps a second failed probe from
  // reporting first, so the next event must be about the envelope.
  auto event = harness.next_event();
  ASSERT_TRUE(event.has_value());
  const auto* lost = std::get_if<RelayConnectionEvent::EnvelopeNotQueued>(&event->value);
  ASSERT_NE(lost, nullptr);
  EXPECT_EQ(lost->envelope_id, "queued-1");
  EXPECT_EQ(lost->to_peer_id, "quor_b");
  // The report goes out just before the listener ends.
  EXPECT_TRUE(eventually([&] { return !handle.send_typing("quor_b", false); }))
      << "an ended listener takes nothing more";
  EXPECT_FALSE(handle.send_live_envelope(envelope));
}

}  // namespace
}  // namespace quorvane::net
