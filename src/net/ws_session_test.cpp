#include "net/ws_session.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/codec.hpp"
#include "net/relay_frames.hpp"
#include "net/relay_session_testkit.hpp"
#include "net/request_checks.hpp"
#include "net/scripted_relay.hpp"

namespace quorvane::net {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedRelay;
using testing::SessionHarness;
using testing::WsMessage;
using testing::WsPeer;

constexpr char kChallenge[] = R"({"type":"challenge","nonce_b64":"bm9uY2U"})";
constexpr char kEnvelope[] =
    R"({"type":"envelope","envelope":{"id":"env-1","from_peer_id":"a","to_peer_id":"b","sent_at_ms":5,"payload_b64":"cA=="}})";

std::string ws_url_of(const ScriptedRelay& relay) { return "ws://127.0.0.1:" + std::to_string(relay.port()) + "/v1/ws"; }

class WsSession : public ::testing::Test {
 protected:
  ScriptedRelay relay;
  SessionHarness harness;

  void start(std::optional<std::string> token = std::nullopt, RelayClientConfig config = testing::fast_config(),
             std::string url = {}) {
    if (url.empty()) {
      url = ws_url_of(relay);
    }
    harness.start([&, url, token, config] {
      return run_single_ws_session(url, token, "relay-svc", harness.io(), config);
    });
  }

  // Opens the session up to the relay's acceptance; returns the relay's end.
  std::unique_ptr<WsPeer> accepted(std::vector<std::string> online = {}) {
    start();
    auto peer = relay.accept_ws();
    EXPECT_TRUE(peer);
    EXPECT_EQ(peer->target(), "/v1/ws");
    peer->send_text(kChallenge);
    EXPECT_TRUE(peer->read_text().has_value()) << "auth frame";
    RelayWsServerFrame authenticated{RelayWsServerFrame::Authenticated{harness.identity.peer_id(), 0, std::move(online)}};
    peer->send_text(write_server_frame(authenticated));
    return peer;
  }

  std::string failure_text() {
    auto result = harness.result_within(5s);
    if (!result) {
      ADD_FAILURE() << "session still running";
      return {};
    }
    if (result->has_value()) {
      ADD_FAILURE() << "session ended with success";
      return {};
    }
    return result->error();
  }

  // The next client frame the relay receives, skipping pings.
  std::optional<RelayWsClientFrame> next_frame(WsPeer& peer, std::chrono::milliseconds limit = 2s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto text = peer.read_text(std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now()));
      if (!text) {
        return std::nullopt;
      }
      auto frame = read_client_frame(*text);
      EXPECT_TRUE(frame.has_value()) << *text;
      if (frame && !std::holds_alternative<RelayWsClientFrame::Ping>(frame->value)) {
        return std::move(*frame);
      }
    }
    return std::nullopt;
  }
};

TEST_F(WsSession, AnswersTheChallengeWithASignedAuthFrame) {
  start(std::string("  tok en  "));
  auto peer = relay.accept_ws();
  ASSERT_TRUE(peer);
  peer->send_text(kChallenge);
  auto text = peer->read_text();
  ASSERT_TRUE(text);
  auto frame = read_client_frame(*text);
  ASSERT_TRUE(frame.has_value());
  const auto& auth = std::get<RelayWsClientFrame::Auth>(frame->value);
  EXPECT_EQ(auth.peer_id, harness.identity.peer_id());
  EXPECT_EQ(auth.server_token, "tok en") << "the token goes out trimmed";
  EXPECT_TRUE(verify_ws_auth(auth.peer_id, auth.ik_sign_pub_b64, auth.ik_dh_pub_b64, "bm9uY2U", auth.signature_b64)
                  .has_value());
  EXPECT_TRUE(text->starts_with(R"({"type":"auth","peer_id":)"));
}

TEST_F(WsSession, ABlankTokenIsLeftOutOfTheAuthFrame) {
  start(std::string("   "));
  auto peer = relay.accept_ws();
  ASSERT_TRUE(peer);
  peer->send_text(kChallenge);
  auto text = peer->read_text();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("server_token"), std::string::npos) << *text;
}

TEST_F(WsSession, FirstMessageCases) {
  struct Case {
    const char* name;
    std::function<void(WsPeer&)> relay_does;
    std::string expected;
  };
  const Case cases[] = {
      {"silence", [](WsPeer&) {}, "challenge timeout"},
      {"close", [](WsPeer& p) { p.close(); }, "socket closed before challenge"},
      {"binary", [](WsPeer& p) { p.send_binary("\x01\x02"); }, "non-text challenge frame"},
      {"pong", [](WsPeer& p) { p.send_text(R"({"type":"pong"})"); }, "unexpected handshake frame: Ok(Pong)"},
      {"authenticated",
       [](WsPeer& p) { p.send_text(R"({"type":"authenticated","peer_id":"quor_x","queued_count":2})"); },
       R"(unexpected handshake frame: Ok(Authenticated { peer_id: "quor_x", queued_count: 2, online_peers: [] }))"},
      {"error", [](WsPeer& p) { p.send_text(R"({"type":"error","message":"go away"})"); },
       R"(unexpected handshake frame: Ok(Error { message: "go away" }))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness local;
    RelayClientConfig config = testing::fast_config();
    config.timing.challenge_timeout = 100ms;
    local.start([&] { return run_single_ws_session(ws_url_of(relay), std::nullopt, "s", local.io(), config); });
    auto peer = relay.accept_ws();
    ASSERT_TRUE(peer);
    c.relay_does(*peer);
    auto result = local.result_within(5s);
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error(), c.expected);
    EXPECT_FALSE(local.next_event(0ms).has_value()) << "nothing is reported before acceptance";
  }
}

TEST_F(WsSession, UnreadableFirstTextIsShownAsTheReadersError) {
  start();
  auto peer = relay.accept_ws();
  ASSERT_TRUE(peer);
  peer->send_text("not json");
  const std::string text = failure_text();
  EXPECT_TRUE(text.starts_with("unexpected handshake frame: Err(")) << text;
  EXPECT_TRUE(text.ends_with(")"));
}

TEST_F(WsSession, ConnectFailures) {
  ScriptedRelay closed;
  const std::string url = ws_url_of(closed);
  closed.stop_listening();
  start(std::nullopt, testing::fast_config(), url);
  EXPECT_TRUE(failure_text().starts_with("connect failed: "));

  SessionHarness bad_url;
  bad_url.start([&] { return run_single_ws_session("http://127.0.0.1:1/v1/ws", std::nullopt, "s", bad_url.io(), testing::fast_config()); });
  auto result = bad_url.result_within(5s);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_TRUE(result->error().starts_with("connect failed: "));
}

TEST_F(WsSession, ReportsFramesAndAcknowledgesEnvelopes) {
  auto peer = accepted({"quor_a", "quor_a", "quor_b"});
  auto connected = harness.next_event();
  ASSERT_TRUE(connected);
  const auto& c = std::get<RelayConnectionEvent::Connected>(connected->value);
  EXPECT_EQ(c.service, "relay-svc");
  EXPECT_EQ(c.transport, "websocket");
  EXPECT_EQ(c.online_peers, (std::vector<std::string>{"quor_a", "quor_a", "quor_b"}));

  peer->send_text(kEnvelope);
  auto incoming = harness.next_event();
  ASSERT_TRUE(incoming);
  EXPECT_EQ(std::get<RelayConnectionEvent::IncomingEnvelope>(incoming->value).envelope.id, "env-1");
  EXPECT_FALSE(next_frame(*peer, 100ms)) << "no ack before the owner kept the envelope";
  harness.outbound_tx.send(RelayWsOutbound{RelayWsOutbound::Acknowledge{"env-1"}});
  auto ack = next_frame(*peer);
  ASSERT_TRUE(ack);
  EXPECT_EQ(std::get<RelayWsClientFrame::Ack>(ack->value).envelope_id, "env-1");

  peer->send_text("garbage");
  peer->send_binary("bytes");
  peer->send_text(R"({"type":"whatever"})");
  peer->send_text(R"({"type":"acked","envelope_id":"x"})");
  peer->send_text(R"({"type":"presence","peer_id":"quor_c","online":false})");
  peer->send_text(R"({"type":"typing","from_peer_id":"quor_d","is_typing":true})");
  auto presence = harness.next_event();
  ASSERT_TRUE(presence);
  const auto& p = std::get<RelayConnectionEvent::PeerPresence>(presence->value);
  EXPECT_EQ(p.peer_id, "quor_c");
  EXPECT_FALSE(p.online);
  auto typing = harness.next_event();
  ASSERT_TRUE(typing);
  const auto& t = std::get<RelayConnectionEvent::PeerTyping>(typing->value);
  EXPECT_EQ(t.peer_id, "quor_d");
  EXPECT_TRUE(t.is_typing);

  harness.shutdown_tx.send(true);
  auto result = harness.result_within(5s);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value()) << "a stop ends the session with success";
  WsMessage last = peer->read(2s);
  while (last.kind == WsMessage::Kind::Text) {  // pings sent before the stop
    last = peer->read(2s);
  }
  EXPECT_EQ(last.kind, WsMessage::Kind::Closed) << "with a close message";
}

TEST_F(WsSession, QueuedItemsWaitForAcceptanceAndKeepTheirOrder) {
  const crypto::WireEnvelope envelope{"out-1", harness.identity.peer_id(), "quor_b", 9, "cA=="};
  harness.outbound_tx.send(RelayWsOutbound{RelayWsOutbound::Typing{"quor_b", true}});
  harness.outbound_tx.send(RelayWsOutbound{RelayWsOutbound::LiveEnvelope{envelope}});
  start();
  auto peer = relay.accept_ws();
  ASSERT_TRUE(peer);
  peer->send_text(kChallenge);
  ASSERT_TRUE(peer->read_text());
  EXPECT_EQ(peer->read(150ms).kind, WsMessage::Kind::TimedOut) << "no pings and no items before acceptance";
  EXPECT_EQ(harness.outbound_rx.ready(), true);

  peer->send_text(R"({"type":"authenticated","peer_id":"p","queued_count":0})");
  auto first = next_frame(*peer);
  ASSERT_TRUE(first);
  const auto& typing = std::get<RelayWsClientFrame::Typing>(first->value);
  EXPECT_EQ(typing.to_peer_id, "quor_b");
  EXPECT_TRUE(typing.is_typing);
  auto second = next_frame(*peer);
  ASSERT_TRUE(second);
  const auto& send = std::get<RelayWsClientFrame::Send>(second->value);
  EXPECT_EQ(send.envelope, envelope);
  EXPECT_TRUE(verify_envelope_request(send).has_value());
}

TEST_F(WsSession, PingsOnlyAfterAcceptance) {
  start();
  auto peer = relay.accept_ws();
  ASSERT_TRUE(peer);
  peer->send_text(kChallenge);
  ASSERT_TRUE(peer->read_text());
  EXPECT_EQ(peer->read(120ms).kind, WsMessage::Kind::TimedOut) << "three ping periods pass without a ping";
  peer->send_text(R"({"type":"authenticated","peer_id":"p","queued_count":0})");
  for (int i = 0; i < 2; ++i) {
    auto text = peer->read_text(2s);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"type":"ping"})");
  }
}

TEST_F(WsSession, EnvelopesBeforeAcceptanceAreReportedAndTheirAcksWait) {
  start();
  auto peer = relay.accept_ws();
  ASSERT_TRUE(peer);
  peer->send_text(kChallenge);
  ASSERT_TRUE(peer->read_text());
  peer->send_text(kEnvelope);
  auto event = harness.next_event();
  ASSERT_TRUE(event);
  EXPECT_TRUE(std::holds_alternative<RelayConnectionEvent::IncomingEnvelope>(event->value));
  harness.outbound_tx.send(RelayWsOutbound{RelayWsOutbound::Acknowledge{"env-1"}});
  EXPECT_EQ(peer->read(100ms).kind, WsMessage::Kind::TimedOut);
  peer->send_text(R"({"type":"authenticated","peer_id":"p","queued_count":0})");
  auto ack = next_frame(*peer);
  ASSERT_TRUE(ack);
  EXPECT_EQ(std::get<RelayWsClientFrame::Ack>(ack->value).envelope_id, "env-1");
}

// A relay replays what is unacknowledged only to a new session, so a
// release ends this one, after the answers queued before it.
TEST_F(WsSession, AReleaseEndsTheSessionSoTheRelayDeliversAgain) {
  auto peer = accepted();
  ASSERT_TRUE(harness.next_event());
  harness.outbound_tx.send(RelayWsOutbound{RelayWsOutbound::Acknowledge{"env-0"}});
  harness.outbound_tx.send(RelayWsOutbound{RelayWsOutbound::Release{"env-1"}});
  auto ack = next_frame(*peer);
  ASSERT_TRUE(ack);
  EXPECT_EQ(std::get<RelayWsClientFrame::Ack>(ack->value).envelope_id, "env-0");
  EXPECT_EQ(failure_text(), "envelope left for another delivery");
}

TEST_F(WsSession, EndsOnARefusedAuthenticationOrAClosedConnection) {
  {
    start();
    auto peer = relay.accept_ws();
    ASSERT_TRUE(peer);
    peer->send_text(kChallenge);
    ASSERT_TRUE(peer->read_text()) << "auth frame";
    peer->send_text(R"({"type":"error","message":"auth failed"})");
    EXPECT_EQ(failure_text(), "relay error: auth failed");
  }
  SessionHarness second;
  second.start([&] { return run_single_ws_session(ws_url_of(relay), std::nullopt, "s", second.io(), testing::fast_config()); });
  auto peer = relay.accept_ws();
  ASSERT_TRUE(peer);
  peer->send_text(kChallenge);
  ASSERT_TRUE(peer->read_text());
  peer->drop();
  auto result = second.result_within(5s);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error(), "connection closed");
}

// Once the relay accepted the session, a refusal is of one frame: the
// envelope it names is reported as not taken, one too large for any relay
// never goes out, and everything else goes on.
TEST_F(WsSession, ARefusedEnvelopeLeavesTheSessionUp) {
  auto peer = accepted();
  ASSERT_TRUE(harness.next_event());
  const std::string me = harness.identity.peer_id();
  const crypto::WireEnvelope oversize{"too-big", me, "quor_b", 1,
                                      std::string(kMaxEnvelopePayloadB64Bytes + 4, 'A')};
  const crypto::WireEnvelope refused{"refused-1", me, "quor_b", 1, "cA=="};
  harness.outbound_tx.send(RelayWsOutbound{RelayWsOutbound::LiveEnvelope{oversize}});
  harness.outbound_tx.send(RelayWsOutbound{RelayWsOutbound::LiveEnvelope{refused}});
  auto sent = next_frame(*peer);
  ASSERT_TRUE(sent);
  EXPECT_EQ(std::get<RelayWsClientFrame::Send>(sent->value).envelope.id, "refused-1");
  peer->send_text(R"({"type":"error","message":"payload too large","envelope_id":"refused-1"})");
  peer->send_text(R"({"type":"error","message":"a refusal that names nothing"})");
  peer->send_text(kEnvelope);

  std::vector<std::string> not_taken;
  std::optional<crypto::WireEnvelope> delivered;
  while (!delivered) {
    auto event = harness.next_event();
    ASSERT_TRUE(event) << "the session stopped reporting";
    if (auto* lost = std::get_if<RelayConnectionEvent::EnvelopeNotQueued>(&event->value)) {
      not_taken.push_back(lost->envelope_id);
    } else if (auto* incoming = std::get_if<RelayConnectionEvent::IncomingEnvelope>(&event->value)) {
      delivered = incoming->envelope;
    }
  }
  EXPECT_EQ(not_taken, (std::vector<std::string>{"too-big", "refused-1"}));
  EXPECT_EQ(delivered->id, "env-1");
  EXPECT_FALSE(harness.result_within(0ms).has_value()) << "the session ended";
}

TEST_F(WsSession, AStopWhileTheRelayStaysSilentEndsTheAttemptAtOnce) {
  RelayClientConfig slow = testing::fast_config();
  slow.timing.challenge_timeout = 60s;
  start(std::nullopt, slow);
  auto peer = relay.accept_ws();
  ASSERT_TRUE(peer);
  harness.shutdown_tx.send(true);
  auto result = harness.result_within(5s);
  ASSERT_TRUE(result.has_value()) << "the stop did not wait for the challenge time-out";
  EXPECT_TRUE(result->has_value());
  EXPECT_FALSE(harness.next_event(0ms).has_value());
}

TEST_F(WsSession, AGoneShutdownSenderCountsAsAStop) {
  auto peer = accepted();
  ASSERT_TRUE(harness.next_event());
  { auto gone = std::move(harness.shutdown_tx); }
  auto result = harness.result_within(5s);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value());
}

TEST_F(WsSession, GoesOnWithoutAReaderAndAcknowledgesNothing) {
  auto peer = accepted();
  { auto gone = std::move(harness.events_rx); }
  for (int i = 0; i < 3; ++i) {
    peer->send_text(kEnvelope);
  }
  EXPECT_FALSE(next_frame(*peer, 150ms)) << "what nobody kept stays with the relay";
  EXPECT_FALSE(harness.result_within(0ms).has_value()) << "the session goes on";
}

// Only the relay's answer makes a live envelope sent: each answer is
// reported as taken or not taken, and one never answered counts as not
// taken when the session ends.
TEST_F(WsSession, ReportsTheRelaysAnswerToEachLiveEnvelope) {
  auto peer = accepted();
  ASSERT_TRUE(harness.next_event());
  for (const char* id : {"taken", "refused", "unanswered"}) {
    harness.outbound_tx.send(RelayWsOutbound{
        RelayWsOutbound::LiveEnvelope{crypto::WireEnvelope{id, harness.identity.peer_id(), "quor_b", 9, "cA=="}}});
    ASSERT_TRUE(next_frame(*peer)) << id;
  }
  peer->send_text(R"({"type":"send_result","envelope_id":"taken","delivered_live":false,"queued_offline":true})");
  peer->send_text(R"({"type":"send_result","envelope_id":"refused","delivered_live":false,"queued_offline":false})");
  peer->send_text(R"({"type":"send_result","envelope_id":"never-sent","delivered_live":true,"queued_offline":false})");
  auto taken = harness.next_event();
  ASSERT_TRUE(taken);
  const auto* queued = std::get_if<RelayConnectionEvent::EnvelopeQueued>(&taken->value);
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->envelope_id, "taken");
  EXPECT_EQ(queued->to_peer_id, "quor_b");
  auto refused = harness.next_event();
  ASSERT_TRUE(refused);
  EXPECT_EQ(std::get<RelayConnectionEvent::EnvelopeNotQueued>(refused->value).envelope_id, "refused");
  EXPECT_EQ(std::get<RelayConnectionEvent::EnvelopeNotQueued>(refused->value).why,
            RelayConnectionEvent::NotTaken::Refused);

  peer->drop();
  // The read or the next ping's write finds the road gone, whichever comes first.
  const std::string ended = failure_text();
  EXPECT_TRUE(ended == "connection closed" || ended == "ping write failed") << ended;
  auto lost = harness.next_event();
  ASSERT_TRUE(lost);
  EXPECT_EQ(std::get<RelayConnectionEvent::EnvelopeNotQueued>(lost->value).envelope_id, "unanswered");
  EXPECT_EQ(std::get<RelayConnectionEvent::EnvelopeNotQueued>(lost->value).why,
            RelayConnectionEvent::NotTaken::NotReached)
      << "an envelope the relay never answered says nothing of its room";
  EXPECT_FALSE(harness.next_event(50ms)) << "an answer to an envelope never sent is not reported";
}

// A road that goes silent keeps the socket open: only the missing answer to
// a ping shows it is dead. Any frame counts as an answer.
TEST_F(WsSession, ARelayThatStopsAnsweringEndsTheSession) {
  RelayClientConfig config = testing::fast_config();
  config.timing.ping_interval = 50ms;
  config.timing.answer_timeout = 300ms;
  start(std::nullopt, config);
  auto peer = relay.accept_ws();
  ASSERT_TRUE(peer);
  peer->send_text(kChallenge);
  ASSERT_TRUE(peer->read_text());
  peer->send_text(R"({"type":"authenticated","peer_id":"p","queued_count":0})");
  ASSERT_TRUE(harness.next_event());

  // Answered pings keep it going for many times the answer's deadline.
  const auto answered_until = std::chrono::steady_clock::now() + 1200ms;
  while (std::chrono::steady_clock::now() < answered_until) {
    auto text = peer->read_text(500ms);
    ASSERT_TRUE(text) << "the session ended while the relay answered";
    peer->send_text(R"({"type":"pong"})");
  }
  EXPECT_FALSE(harness.result_within(0ms).has_value());

  harness.outbound_tx.send(RelayWsOutbound{
      RelayWsOutbound::LiveEnvelope{crypto::WireEnvelope{"out-1", harness.identity.peer_id(), "quor_b", 9, "cA=="}}});
  EXPECT_EQ(failure_text(), "relay did not answer");
  auto lost = harness.next_event();
  ASSERT_TRUE(lost);
  EXPECT_EQ(std::get<RelayConnectionEvent::EnvelopeNotQueued>(lost->value).envelope_id, "out-1")
      << "what the silent relay never answered goes back to its owner";
}

TEST(WsSessionTls, SpeaksWssWithAVerifiedCertificate) {
  const auto certificate = testing::TestCertificate::make();
  ScriptedRelay relay(certificate);
  SessionHarness harness;
  RelayClientConfig config = testing::fast_config();
  config.extra_root_certificates_pem = certificate.certificate_pem;
  harness.start([&] {
    return run_single_ws_session("wss://localhost:" + std::to_string(relay.port()) + "/v1/ws", std::nullopt, "s",
                                 harness.io(), config);
  });
  auto peer = relay.accept_ws();
  ASSERT_TRUE(peer);
  peer->send_text(kChallenge);
  EXPECT_TRUE(peer->read_text());

  SessionHarness untrusted;
  untrusted.start([&] {
    return run_single_ws_session("wss://localhost:" + std::to_string(relay.port()) + "/v1/ws", std::nullopt, "s",
                                 untrusted.io(), testing::fast_config());
  });
  auto result = untrusted.result_within(5s);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_TRUE(result->error().starts_with("connect failed: ")) << result->error();
}

}  // namespace
}  // namespace quorvane::net
