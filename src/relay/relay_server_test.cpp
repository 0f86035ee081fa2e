/*
 * Runs a real relay on loopback and checks its HTTP answers, its WebSocket sessions, its limits
 * and what is left in the queue. The fixture lets the system choose the port, keeps the database
 * in a temporary directory and gives the relay a manual clock that tests advance, so expiry,
 * budgets and purges can be checked to the millisecond. Helpers build the signed messages: a
 * registration first fetches a challenge, then signs its nonce, and is posted last. Some tests go
 * past HTTP to the relay's shared state or its database file, to arrange or read what the routes
 * do not show.
 */
#include "relay/relay_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "common/base64.hpp"
#include "common/clock.hpp"
#include "common/json/codec.hpp"
#include "common/sqlite.hpp"
#include "common/unbounded_queue.hpp"
#include "net/bundle_registration.hpp"
#include "net/descriptor_limit.hpp"
#include "net/descriptor_limit_testkit.hpp"
#include "net/loopback_probe.hpp"
#include "net/relay_frames.hpp"
#include "net/request_checks.hpp"
#include "net/request_signing.hpp"
#include "relay/lan_address.hpp"
#include "relay/loopback_testkit.hpp"
#include "relay/test_fixtures.hpp"

namespace quorvane::relay {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::envelope;
using testing::LoopbackCaller;
using testing::TempDir;
using testing::TestPeer;
using testing::TestRuntime;

constexpr std::string_view kToken = "s3cret";
// An owned copy for headers and optional strings, which cannot be built from the view without a
// conversion.
const std::string kTokenText(kToken);

net::HttpHeader token_header(std::string value) { return {"x-quor-server-token", std::move(value)}; }

// Makes one blocking connect on a context of its own, so the result does not depend on the runtime
// the relay uses. A connection that opens is closed again when the socket leaves scope.
bool accepts_connections(std::uint16_t port) {
  boost::asio::io_context context;
  boost::asio::ip::tcp::socket socket(context);
  boost::system::error_code error;
  socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port}, error);
  return !error;
}

// Waits, a bounded number of short rounds, until nothing listens on the port.
bool stops_accepting(std::uint16_t port) {
  // 200 rounds with a pause of 10 ms wait at least two seconds before the port is reported as
  // still open.
  for (int round = 0; round < 200; ++round) {
    if (!accepts_connections(port)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Holds at most one relay and one caller for it. Both are empty until a test calls `start`,
// because the token, the limits and the budgets differ from test to test.
class RelayServer : public ::testing::Test {
 protected:
  // Port 0 leaves the choice to the system, and the caller is then given the port the handle
  // reports. A second call replaces the relay: the new one is already running when `emplace`
  // destroys the old one, and both use the same database file.
  void start(std::optional<std::string_view> token = std::nullopt, QueueLimits queue = {}, RateLimit rate = {},
             net::HttpServerLimits connections = {}) {
    RelayServerOptions options{.state = {.clock = &clock, .queue = queue}, .rate_limit = rate};
    options.connections = connections;
    auto started = start_relay_server(runtime.executor(), "127.0.0.1:0", dir.file("relay.db"), token,
                                      std::move(options));
    ASSERT_TRUE(started.has_value()) << started.error().to_string();
    relay.emplace(std::move(*started));
    caller.emplace(runtime, relay->port());
  }

  std::vector<net::HttpHeader> auth() const { return {token_header(kTokenText)}; }

  // A relay with a token needs it in `headers` here too. A bad answer is recorded as a failure
  // without ending the test, and an empty challenge is returned so that the calling helper can
  // finish.
  net::ChallengeResponse challenge_for(const std::string& peer_id, std::vector<net::HttpHeader> headers = {}) {
    const Answer answer = caller->post("/v1/challenge", json::to_compact(net::ChallengeRequest{peer_id}), headers);
    EXPECT_EQ(answer.status, 200U) << answer.body;
    auto challenge = json::from_text<net::ChallengeResponse>(answer.body);
    EXPECT_TRUE(challenge.has_value()) << answer.body;
    return challenge.value_or(net::ChallengeResponse{});
  }

  // A correct registration of `peer` answering a fresh challenge.
  net::RegisterBundleRequest registration(const TestPeer& peer, std::vector<crypto::PublicOneTimePreKey> keys = {},
                                          bool discoverable = true, const std::string& name = "Alice",
                                          std::vector<net::HttpHeader> headers = {}) {
    // The headers go with the challenge request only. Whoever posts the finished registration has
    // to add the token to that request as well.
    const auto challenge = challenge_for(peer.peer_id(), std::move(headers));
    net::RegisterBundleRequest request;
    request.challenge_id = challenge.challenge_id;
    request.bundle = peer.bundle(name);
    request.opks = std::move(keys);
    // The signature is made over the nonce and the signed pre-key's id, so the bundle must be
    // filled in before this line reads `spk_id` from it.
    request.signature_b64 =
        net::sign_bundle_registration(peer.identity, challenge.nonce_b64, request.bundle.spk_id);
    request.discoverable = discoverable;
    return request;
  }

  // Sends no token with either request, so it fits an open relay only; tests with a token call
  // `registration` and post the result themselves.
  Answer register_peer(const TestPeer& peer, std::vector<crypto::PublicOneTimePreKey> keys = {},
                       bool discoverable = true, const std::string& name = "Alice") {
    return caller->post("/v1/bundles", json::to_compact(registration(peer, std::move(keys), discoverable, name)));
  }

  Answer send_envelope(const net::SendEnvelopeRequest& request, std::vector<net::HttpHeader> headers = {}) {
    return caller->post("/v1/envelopes", json::to_compact(request), std::move(headers));
  }

  // Asks without a token, which this route does not want. An answer that cannot be decoded becomes
  // a default response, so a test comparing a count with 0 also relies on the status check here.
  net::RelayHealthResponse health() {
    const Answer answer = caller->get("/health");
    EXPECT_EQ(answer.status, 200U);
    return json::from_text<net::RelayHealthResponse>(answer.body).value_or(net::RelayHealthResponse{});
  }

  TestRuntime runtime;  // first in, last out: everything below runs on it
  TempDir dir;
  // The relay is given a pointer to this clock, so it must stay declared above `relay` and be
  // destroyed after it.
  ManualClock clock{1'700'000'000'000};
  std::optional<RunningRelayHandle> relay;
  // Declared after the relay, so the client side is destroyed first.
  std::optional<LoopbackCaller> caller;
};

// The body is compared as one text, so the order of the fields and the version string are fixed by
// this test too; a change to either has to be made here as well.
TEST_F(RelayServer, HealthAnswersWithoutTokenAndNamesTheRelay) {
  start(kToken);
  const Answer answer = caller->get("/health");
  EXPECT_EQ(answer.status, 200U);
  EXPECT_EQ(answer.body,
            R"({"service":"quorvane-relay","version":"1.4.0","zero_knowledge":true,"transport":"websocket",)"
            R"("token_required":true,"registered_peers":0,"online_connections":0,"queued_envelopes":0})");
}

// Sends the same five requests once per row, with only the token differing. The row with the right
// token is merely required not to get 401, because a route may still refuse for another reason, as
// with the bundle that nobody registered.
TEST_F(RelayServer, TokenGuardsEveryRouteButHealth) {
  start(kToken);
  struct Presented {
    const char* name;
    std::optional<std::string> value;
    bool passes;
  };
  const Presented presented[] = {
      {"absent", std::nullopt, false},          {"empty", "", false},
      {"one byte shorter", "s3cre", false},     {"one byte longer", "s3crett", false},
      {"last byte differs", "s3creT", false},   {"non-ASCII byte", "s3cre\xC3\xA9", false},
      {"exact", kTokenText, true},
  };
  const TestPeer peer;
  for (const Presented& p : presented) {
    std::vector<net::HttpHeader> headers;
    if (p.value) headers.push_back(token_header(*p.value));
    const std::vector<std::pair<std::string, Answer>> answers = {
        {"challenge", caller->post("/v1/challenge", R"({"peer_id":"quor_0123456789abcdef01234567"})", headers)},
        {"bundles", caller->post("/v1/bundles", json::to_compact(registration(peer, {}, true, "A", auth())), headers)},
        {"fetch", caller->get("/v1/bundles/quor_unknown", headers)},
        {"directory", caller->get("/v1/directory?q=a", headers)},
        {"envelopes", send_envelope(net::sign_envelope_request(peer.identity, envelope("e", "quor_000000000000000000000001", peer.peer_id())),
                                    headers)},
    };
    for (const auto& [route, answer] : answers) {
      if (p.passes) {
        EXPECT_NE(answer.status, 401U) << p.name << " " << route << " " << answer.body;
      } else {
        EXPECT_EQ(answer.status, 401U) << p.name << " " << route;
        EXPECT_EQ(answer.body, "invalid or missing server access token") << p.name << " " << route;
      }
    }
  }
  EXPECT_EQ(health().queued_envelopes, 1U);  // only the submission with the token got through
}

TEST_F(RelayServer, OpenRelayTakesAnyTokenHeader) {
  // Three spaces are nothing once trimmed, so this relay has no token although a value was passed.
  start("   ");
  for (const std::optional<std::string>& value : {std::optional<std::string>{}, std::optional<std::string>{""},
                                                 std::optional<std::string>{"anything"}}) {
    std::vector<net::HttpHeader> headers;
    if (value) headers.push_back(token_header(*value));
    EXPECT_EQ(caller->post("/v1/challenge", R"({"peer_id":"quor_0123456789abcdef01234567"})", headers).status, 200U);
  }
  EXPECT_FALSE(health().token_required);
}

// The relay wants a token and none of these requests carries one. A 400, 415 or 422 in place of
// 401 therefore shows that the body is read and decoded before the token is looked at.
TEST_F(RelayServer, BodyIsRefusedByTheReaderBeforeTheTokenIsChecked) {
  start(kToken);
  struct Case {
    const char* route;
    const char* content_type;
    std::string body;
    unsigned status;
    std::string body_start;
  };
  // Text that is not JSON gives 400 and JSON of the wrong shape gives 422. The wrong content type
  // gives 415 even though the body sent with it would decode.
  const Case cases[] = {
      {"/v1/envelopes", "application/json", "{not json", 400, "Failed to parse the request body as JSON"},
      {"/v1/bundles", "application/json", "[1,", 400, "Failed to parse the request body as JSON"},
      {"/v1/challenge", "text/plain", R"({"peer_id":"quor_0123456789abcdef01234567"})", 415, "Expected request with `Content-Type: application/json`"},
      {"/v1/challenge", "application/json", R"({"peer":"quor_x"})", 422,
       "Failed to deserialize the JSON body into the target type"},
      {"/v1/envelopes", "application/json", R"({"envelope":{}})", 422,
       "Failed to deserialize the JSON body into the target type"},
  };
  for (const Case& c : cases) {
    const Answer answer = caller->post(c.route, c.body, {}, c.content_type);
    EXPECT_EQ(answer.status, c.status) << c.route << " " << c.body;
    // Only the start of the text is fixed; whatever detail follows it is left open.
    EXPECT_TRUE(answer.body.starts_with(c.body_start)) << answer.body;
  }
}

// As with bodies, the missing token would give 401 if it were checked first, so the 400 shows the
// order.
TEST_F(RelayServer, QueryIsRefusedBeforeTheTokenIsChecked) {
  start(kToken);
  const Answer answer = caller->get("/v1/directory?q=%FF");  // not UTF-8 once decoded
  EXPECT_EQ(answer.status, 400U);
  EXPECT_TRUE(answer.body.starts_with("Failed to deserialize query string")) << answer.body;
}

TEST_F(RelayServer, BodyLimitIsExactly320KiB) {
  start();
  const std::string json = R"({"peer_id":"quor_0123456789abcdef01234567"})";
  // Spaces after a JSON value do not change it, so size alone decides the outcome: 320 * 1024 =
  // 327,680 bytes are taken, and one more space gives 413.
  const std::string at_limit = json + std::string(kRelayBodyLimit - json.size(), ' ');
  ASSERT_EQ(at_limit.size(), 327'680U);
  EXPECT_EQ(caller->post("/v1/challenge", at_limit).status, 200U);
  const Answer over = caller->post("/v1/challenge", at_limit + " ");
  EXPECT_EQ(over.status, 413U);
  EXPECT_TRUE(over.body.starts_with("Failed to buffer the request body")) << over.body;
}

// No token is sent to a relay that has one, so these answers also show that path and method are
// settled before the token is checked.
TEST_F(RelayServer, UnknownPathIs404AndOtherMethodIs405) {
  start(kToken);
  struct Case {
    net::HttpVerb verb;
    const char* target;
    unsigned status;
  };
  const Case cases[] = {
      {net::HttpVerb::Post, "/health", 405},          {net::HttpVerb::Get, "/v1/challenge", 405},
      {net::HttpVerb::Get, "/v1/envelopes", 405},     {net::HttpVerb::Post, "/v1/bundles/quor_x", 405},
      {net::HttpVerb::Post, "/v1/directory", 405},    {net::HttpVerb::Get, "/nothing", 404},
      {net::HttpVerb::Get, "/v1/bundles/a/b", 404},   {net::HttpVerb::Get, "/v1/poll", 404},
      {net::HttpVerb::Get, "/v1/ws", 400},  // a plain GET where only an upgrade is served, no token asked
  };
  for (const Case& c : cases) {
    net::ClientRequest request = caller->request(c.verb, c.target);
    if (c.verb == net::HttpVerb::Post) request.body = "";
    EXPECT_EQ(caller->send(std::move(request)).status, c.status) << c.target;
  }
}

TEST_F(RelayServer, StartOnAUsedPortFailsAndStillCreatesTheDatabase) {
  start();
  const auto second_db = dir.file("second.db");
  // Asks for the very port the first relay holds. The state is opened before the port is bound,
  // which is why the second database file is there although the start fails.
  auto second = start_relay_server(runtime.executor(), "127.0.0.1:" + std::to_string(relay->port()), second_db,
                                   std::nullopt);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, RelayStartError::Kind::Socket);
  EXPECT_FALSE(second.error().to_string().empty());
  EXPECT_TRUE(std::filesystem::exists(second_db));
  EXPECT_EQ(caller->get("/health").status, 200U);  // the first relay is untouched
}

TEST_F(RelayServer, UnopenableDatabaseFailsTheStart) {
  {
    // A plain file now stands where the path below needs a directory, so opening fails whatever
    // rights the test runs with. The enclosing block closes the file before the relay is started.
    std::ofstream blocker(dir.file("not-a-dir"));
  }
  auto started = start_relay_server(runtime.executor(), "127.0.0.1:0", dir.file("not-a-dir") / "relay.db", std::nullopt);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().kind, RelayStartError::Kind::Database);
  EXPECT_TRUE(started.error().to_string().starts_with("database error: ")) << started.error().to_string();
}

// The first round stops the relay by hand and the second destroys the handle. The second `start`
// also replaces the handle that was stopped, whose destructor then calls `stop` once more.
TEST_F(RelayServer, StopAndDropBothEndServing) {
  for (const bool drop : {false, true}) {
    start();
    const std::uint16_t port = relay->port();
    EXPECT_FALSE(relay->failure().has_value());
    EXPECT_EQ(relay->local_ip(), "127.0.0.1");
    if (drop) {
      caller.reset();
      // Destroying the handle is all that happens here; its destructor does the stopping.
      relay.reset();
    } else {
      relay->stop();
      // Repeated on purpose, since a second stop must change nothing.
      relay->stop();
      EXPECT_FALSE(relay->failure().has_value());  // a stop is not a failure
    }
    EXPECT_TRUE(stops_accepting(port)) << (drop ? "dropped" : "stopped");
  }
}

TEST_F(RelayServer, LanUrlUsesTheBoundPort) {
  start();
  const auto lan = detect_lan_ipv4();
  const auto url = relay->lan_url();
  // Whether there is a LAN address depends on the machine running the test, so both outcomes are
  // accepted as long as the two lookups agree.
  ASSERT_EQ(url.has_value(), lan.has_value());
  if (url) {
    EXPECT_EQ(*url, "http://" + *lan + ":" + std::to_string(relay->port()));
  }
}

// A WebSocket session that answered the relay's challenge, or tried to.
struct SessionProbe {
  // Opens "/v1/ws" from the loopback address `from` (the system's choice
  // when empty) and authenticates as `peer` with `token` when given.
  SessionProbe(std::uint16_t port, const TestPeer* peer, std::optional<std::string> token = std::nullopt,
               std::string from = {})
      : socket(std::move(from)) {
    // The relay speaks first, so a challenge is read before anything is sent. When nothing
    // arrives, empty text is decoded in its place and `challenged` stays false.
    opened = socket.connect(port, "/v1/ws");
    auto challenge = net::read_server_frame(socket.receive().value_or(""));
    const auto* nonce = challenge ? std::get_if<net::RelayWsServerFrame::Challenge>(&challenge->value) : nullptr;
    challenged = nonce != nullptr;
    // A probe without a peer stops here with its socket open. That is how a test gets a session
    // which holds a place but never authenticates.
    if (peer == nullptr || nonce == nullptr) return;
    // The signature must be over the nonce of this connection's own challenge. The token travels
    // inside this frame, not in the header that the HTTP routes read.
    const net::RelayWsClientFrame auth{net::RelayWsClientFrame::Auth{
        .peer_id = peer->peer_id(),
        .ik_sign_pub_b64 = base64::encode_url(peer->identity.ik_sign_pub()),
        .ik_dh_pub_b64 = base64::encode_url(peer->identity.ik_dh_pub()),
        .signature_b64 = net::sign_ws_auth(peer->identity, nonce->nonce_b64),
        .server_token = std::move(token)}};
    socket.send(net::write_client_frame(auth));
    auto answer = net::read_server_frame(socket.receive().value_or(""));
    authenticated = answer && std::holds_alternative<net::RelayWsServerFrame::Authenticated>(answer->value);
  }
  // True when a ping is still answered.
  bool answers() {
    // The first frame to arrive counts as the answer, whatever its kind, so a test must have read
    // earlier frames before it relies on this.
    return socket.send(net::write_client_frame({net::RelayWsClientFrame::Ping{}})) && socket.receive().has_value();
  }

  net::testing::WebSocketProbe socket;
  bool opened = false;
  bool challenged = false;
  bool authenticated = false;
};

// Before it authenticates, a session is taken only a frame the size of an
// authentication and gives its place to a newcomer; once authenticated it
// keeps its place and its full frame size.
TEST_F(RelayServer, UnauthenticatedSessionsTakeSmallFramesAndGiveWay) {
  // Three places in all, which a single address may fill, and no grace period, so an
  // unauthenticated session can lose its place as soon as someone else needs it.
  start(std::nullopt, {}, {}, {.max_connections = 3, .address_share = 3, .newcomer_grace = std::chrono::milliseconds(0)});
  const TestPeer alice;
  SessionProbe member(relay->port(), &alice);
  ASSERT_TRUE(member.authenticated);
  std::vector<std::unique_ptr<SessionProbe>> silent;
  for (int i = 0; i < 2; ++i) {
    // These come from a different loopback address than the caller, so the place they give up goes
    // to a newcomer from elsewhere.
    silent.push_back(std::make_unique<SessionProbe>(relay->port(), nullptr, std::nullopt, "127.0.0.2"));
    ASSERT_TRUE(silent.back()->challenged);
  }
  // The member and the two silent sessions fill all three places, so this request can be served
  // only if one of them goes. The older silent session is the one that loses its connection, and
  // the authenticated member stays.
  EXPECT_EQ(caller->get("/health").status, 200U);
  EXPECT_EQ(silent[0]->socket.receive(), std::nullopt);
  EXPECT_TRUE(member.answers());

  // An open relay takes any token, but not one that makes the frame large.
  // The newcomer takes the place of the caller's kept-alive connection, which
  // counts as idle only once its answer has gone: one that comes before
  // that is refused, which changes nothing, and tries again.
  const TestPeer bob;
  std::unique_ptr<SessionProbe> padded;
  for (int attempt = 0; attempt < 500 && !(padded && padded->challenged); ++attempt) {
    // The token alone is 8,192 bytes, the whole limit for this frame, so the fields around it
    // surely carry the frame over. Assigning the new probe drops the one from the attempt before,
    // but only once the new one has been built.
    padded = std::make_unique<SessionProbe>(relay->port(), &bob, std::string(kRelayAuthFrameLimit, 't'));
  }
  EXPECT_TRUE(padded->challenged);
  EXPECT_FALSE(padded->authenticated);
  // An authenticated session takes frames up to the body limit.
  const std::string ping = net::write_client_frame({net::RelayWsClientFrame::Ping{}});
  // Spaces before the JSON bring the frame to exactly the limit without changing what it says, so
  // it is still answered as a ping.
  ASSERT_TRUE(member.socket.send(std::string(kRelayBodyLimit - ping.size(), ' ') + ping));
  EXPECT_TRUE(member.socket.receive().has_value());
  EXPECT_TRUE(member.answers());
}

// A crowd behind one address (an office, a carrier-grade NAT, a reverse
// proxy) on a relay started as the program starts it, from a desktop
// session's soft limit of 1,024 descriptors: the limit is raised first, the
// places follow what is free, and every user is served while places remain.
TEST_F(RelayServer, ACrowdBehindOneAddressIsServedWhilePlacesAreFree) {
  const net::testing::SoftDescriptorLimit desktop(1024);
  // A process can raise its soft limit only as far as the hard one. Both ends of the 300
  // connections live in this process, so the sockets alone take about 600 descriptors.
  if (desktop.hard() < 4096) GTEST_SKIP() << "needs a hard descriptor limit of 4,096 or more";
  net::raise_descriptor_limit();
  start();
  const std::vector<TestPeer> crowd(300);
  std::vector<std::unique_ptr<SessionProbe>> sessions;
  for (const auto& peer : crowd) {
    sessions.push_back(std::make_unique<SessionProbe>(relay->port(), &peer, std::nullopt, "127.0.0.2"));
    ASSERT_TRUE(sessions.back()->authenticated) << "user " << sessions.size();
  }
  // The oldest session must still be alive: the 299 that came later were to be given free places,
  // not this one.
  EXPECT_TRUE(sessions.front()->answers());
}

// Each row makes two new peers, fetches a challenge for one of them and has `self` sign a
// registration with it. The row may then tamper with the request or let time pass before it is
// posted.
TEST_F(RelayServer, RegistrationNeedsAFreshChallengeOfTheSamePeerAndValidSignatures) {
  start();
  enum class Holder { Self, Other };
  struct Case {
    const char* name;
    Holder issued_for = Holder::Self;
    std::int64_t delay_ms = 0;
    // Applied to the finished, signed request just before it is posted; an empty function leaves
    // the request as it is.
    std::function<void(net::RegisterBundleRequest&, const TestPeer& other)> tamper = {};
    unsigned status = 200;
    std::string body;
  };
  const std::string expired = "expired or invalid challenge";
  const std::string bad_signature = "invalid cryptographic signature";
  // A challenge lasts 60,000 ms with the last millisecond included: a delay of 60,000 is accepted
  // and 60,001 is refused.
  const Case cases[] = {
      {"fresh challenge", Holder::Self, 0, {}, 200, ""},
      {"in the millisecond of expiry", Holder::Self, 60'000, {}, 200, ""},
      {"expired", Holder::Self, 60'001, {}, 401, expired},
      {"challenge of another peer", Holder::Other, 0, {}, 401, expired},
      {"signature over another nonce", Holder::Self, 0,
       [](auto& r, auto&) {
         // A newly made peer signs here, over a nonce the relay did not issue, so neither the
         // signer nor the nonce fits the bundle.
         r.signature_b64 = net::sign_bundle_registration(TestPeer{}.identity, "AAAA", r.bundle.spk_id);
       },
       401, bad_signature},
      {"undecodable signature", Holder::Self, 0, [](auto& r, auto&) { r.signature_b64 = "%%"; }, 401, bad_signature},
      {"signed pre-key signature broken", Holder::Self, 0,
       [](auto& r, auto&) { r.bundle.spk_signature_b64[3] = r.bundle.spk_signature_b64[3] == 'A' ? 'B' : 'A'; }, 401,
       bad_signature},
      {"peer id not derived from the keys", Holder::Other, 0,
       [](auto& r, const TestPeer& other) { r.bundle.peer_id = other.peer_id(); }, 401,
       "peer identifier does not match public identity keys"},
  };
  for (const Case& c : cases) {
    const TestPeer self;
    const TestPeer other;
    // The row that claims the other peer's id also takes a challenge issued for that peer. The
    // challenge then fits the claimed id, and only the comparison of the id with the keys can
    // refuse the request.
    const TestPeer& holder = c.issued_for == Holder::Self ? self : other;
    const auto challenge = challenge_for(holder.peer_id());
    EXPECT_EQ(challenge.expires_at_ms, clock.now_ms() + 60'000);
    net::RegisterBundleRequest request;
    request.challenge_id = challenge.challenge_id;
    request.bundle = self.bundle();
    request.signature_b64 =
        net::sign_bundle_registration(self.identity, challenge.nonce_b64, request.bundle.spk_id);
    if (c.tamper) c.tamper(request, other);
    // The delays add up on the one clock over the rows. Rows do not disturb each other, because
    // each fetches its own challenge after the earlier delays.
    clock.advance_ms(c.delay_ms);
    const Answer answer = caller->post("/v1/bundles", json::to_compact(request));
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.body, c.body) << c.name;
    // Checks the effect as well as the answer: an accepted registration can be fetched, and a
    // refused one has stored nothing under this peer.
    EXPECT_EQ(caller->get("/v1/bundles/" + self.peer_id()).status, c.status == 200 ? 200U : 404U) << c.name;
    if (c.status != 200) {
      // The failed attempt used the challenge up, even for its rightful holder.
      net::RegisterBundleRequest retry;
      retry.challenge_id = challenge.challenge_id;
      retry.bundle = holder.bundle();
      retry.signature_b64 =
          net::sign_bundle_registration(holder.identity, challenge.nonce_b64, retry.bundle.spk_id);
      // The retry is signed by the peer the challenge was issued for and has nothing tampered
      // with, so the refusal can only concern the challenge itself.
      const Answer again = caller->post("/v1/bundles", json::to_compact(retry));
      EXPECT_EQ(again.status, 401U) << c.name;
      EXPECT_EQ(again.body, expired) << c.name;
    }
  }
}

TEST_F(RelayServer, EachFetchHandsOutTheLowestRemainingOneTimeKeyOnce) {
  start();
  const TestPeer peer;
  auto keys = TestPeer::one_time_keys(3, 3);  // ids 3, 4, 5
  std::swap(keys[0], keys[2]);                // deposited out of order
  keys.erase(keys.begin() + 1);               // ids 5 and 3
  // A key with id 9 that is placed inside the bundle and not in the list of deposited keys.
  const auto own = TestPeer::one_time_keys(9, 1)[0];
  const auto request = [&] {
    auto r = registration(peer, keys);
    r.bundle = peer.bundle("Alice", own);  // its own key is not deposited
    return r;
  }();
  ASSERT_EQ(caller->post("/v1/bundles", json::to_compact(request)).status, 200U);

  crypto::PreKeyBundle expected = peer.bundle("Alice");
  // `keys` now holds id 5 and then id 3, so the fetches must give `keys[1]` (3), `keys[0]` (5) and
  // then a bundle without a key. Id 9 must not turn up at all.
  const std::optional<crypto::PublicOneTimePreKey> handed_out[] = {keys[1], keys[0], std::nullopt};
  for (const auto& key : handed_out) {
    const Answer answer = caller->get("/v1/bundles/" + peer.peer_id());
    EXPECT_EQ(answer.status, 200U);
    expected.opk = key;
    EXPECT_EQ(answer.body, json::to_compact(expected));
  }
  const Answer unknown = caller->get("/v1/bundles/quor_000000000000000000000000");
  EXPECT_EQ(unknown.status, 404U);
  EXPECT_EQ(unknown.body, "peer bundle not found");
}

// The status line of a HEAD request, sent by hand (the client speaks GET and POST).
std::string head_status(std::uint16_t port, const std::string& target) {
  boost::asio::io_context context;
  boost::asio::ip::tcp::socket socket(context);
  boost::system::error_code error;
  socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port}, error);
  // Asking for the connection to be closed makes the end of the stream mark the end of the answer,
  // which the loop below depends on.
  const std::string request = "HEAD " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  boost::asio::write(socket, boost::asio::buffer(request), error);
  std::string answer;
  std::array<char, 1024> chunk{};
  // The end of the stream is reported as an error with no bytes read, and that ends the loop. If
  // the request could not be written, the loop is skipped and the status line comes out empty.
  while (!error) {
    const std::size_t n = socket.read_some(boost::asio::buffer(chunk), error);
    answer.append(chunk.data(), n);
  }
  return answer.substr(0, answer.find("\r\n"));
}

TEST_F(RelayServer, AHeadOfABundleUsesNoKeyUp) {
  start();
  const TestPeer peer;
  ASSERT_EQ(register_peer(peer, TestPeer::one_time_keys(1, 2)).status, 200U);
  // Five requests against two deposited keys: if a HEAD took a key, none would be left for the two
  // fetches below, which must still get ids 1 and 2.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(head_status(relay->port(), "/v1/bundles/" + peer.peer_id()), "HTTP/1.1 200 OK");
  }
  for (std::uint32_t expected : {1U, 2U}) {
    const auto bundle = json::from_text<crypto::PreKeyBundle>(caller->get("/v1/bundles/" + peer.peer_id()).body);
    ASSERT_TRUE(bundle && bundle->opk);
    EXPECT_EQ(bundle->opk->id, expected);
  }
}

TEST_F(RelayServer, RoutesAnyoneMayCallHaveAPerAddressBudget) {
  // The budget starts at 3 and regains 1 per second of the manual clock. The first three calls use
  // it up, and the next three are refused because no time has passed.
  start(std::nullopt, {}, {.per_second = 1.0, .burst = 3.0});
  const std::string challenge = R"({"peer_id":"quor_0123456789abcdef01234567"})";
  EXPECT_EQ(caller->post("/v1/challenge", challenge).status, 200U);
  EXPECT_EQ(caller->get("/v1/directory").status, 200U);
  // An answer of 404 costs as much as a successful one, and the budget is shared by the three
  // routes, not kept for each.
  EXPECT_EQ(caller->get("/v1/bundles/quor_0123456789abcdef01234567").status, 404U);
  for (const Answer& spent : {caller->post("/v1/challenge", challenge), caller->get("/v1/directory"),
                              caller->get("/v1/bundles/quor_0123456789abcdef01234567")}) {
    EXPECT_EQ(spent.status, 429U);
    EXPECT_EQ(spent.body, "too many requests from this address; try again later");
  }
  // Signed submissions and the health report are not budgeted.
  const TestPeer sender;
  const Answer sent = send_envelope(
      net::sign_envelope_request(sender.identity, envelope("e1", "quor_0123456789abcdef01234567", sender.peer_id())));
  EXPECT_EQ(sent.status, 200U) << sent.body;
  EXPECT_EQ(health().queued_envelopes, 1U);
  // 1,000 ms at 1 per second give back exactly one call, which the next line uses.
  clock.advance_ms(1'000);
  EXPECT_EQ(caller->get("/v1/directory").status, 200U);
}

// An envelope no relay takes is refused as too large under the API prefix
// as at the root (see EnvelopeSubmissionAnswers); a request whose stated
// length is past every body is refused on its head, before any of it is
// read. Nothing of either is queued.
TEST_F(RelayServer, AnEnvelopePastTheBoundIsRefusedAsTooLargeOnEveryPath) {
  start();
  const TestPeer sender;
  for (const std::string prefix : {"", "/api/quorvane"}) {
    const std::string path = prefix + "/v1/envelopes";
    const auto request = net::sign_envelope_request(
        sender.identity, envelope("over", "quor_0123456789abcdef01234567", sender.peer_id(), 1'000,
                                  std::string(net::kMaxEnvelopePayloadB64Bytes + 1, 'A')));
    const Answer over = caller->post(path, json::to_compact(request));
    EXPECT_EQ(over.status, 413U) << path;
    // This text belongs to the check of the envelope. The body reader's own 413 begins with
    // "Failed to buffer the request body", so the request was read and decoded before it was
    // refused.
    EXPECT_EQ(over.body, "payload too large") << path;

    net::testing::OpenConnection connection(relay->port());
    // The head announces 1,048,576 bytes, more than the 327,680 a route reads, and no body is ever
    // sent. An answer within the ten seconds therefore shows that the relay did not wait for one.
    connection.send("POST " + path +
                    " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 1048576\r\n\r\n");
    const auto unread = connection.read_answer(false, 10s);
    ASSERT_TRUE(unread.has_value()) << path << ": no answer before the body";
    EXPECT_EQ(unread->status, 413U) << path;
  }
  EXPECT_EQ(health().queued_envelopes, 0U);
}

// Malformed identifiers and senders over their share are refused with a
// clear answer, and the queue is left as it was.
TEST_F(RelayServer, IdentifiersAreCheckedAndSendersKeepToTheirShare) {
  // Two envelopes per sender for one recipient and two recipients per sender, so the third of
  // either kind is the first to be refused.
  start(std::nullopt, {.max_per_sender_to_recipient = 2, .max_recipients_per_sender = 2});
  const TestPeer flooder;
  const TestPeer honest;
  const std::string victim = "quor_00000000000000000000000a";
  auto send = [&](const TestPeer& from, const std::string& id, const std::string& to) {
    return send_envelope(net::sign_envelope_request(from.identity, envelope(id, to, from.peer_id())));
  };
  struct Case {
    const char* name;
    Answer answer;
    unsigned status;
    std::string body;
  };
  // The requests are sent while this array is being initialised, from top to bottom, so each row
  // meets the queue left by the rows above it. The order of the rows is part of the test; the loop
  // below only compares the answers.
  const Case cases[] = {
      {"challenge for a malformed id", caller->post("/v1/challenge", R"({"peer_id":"quor_x"})"), 400,
       "invalid peer identifier"},
      {"malformed recipient", send(flooder, "m0", "quor_X0000000000000000000000"), 400,
       "invalid recipient peer identifier"},
      {"first", send(flooder, "f1", victim), 200, ""},
      {"second", send(flooder, "f2", victim), 200, ""},
      {"third to the same recipient", send(flooder, "f3", victim), 429,
       "too many envelopes from this sender are waiting for the recipient"},
      {"another sender", send(honest, "h1", victim), 200, ""},
      {"second recipient", send(flooder, "f4", "quor_00000000000000000000000b"), 200, ""},
      {"third recipient", send(flooder, "f5", "quor_00000000000000000000000c"), 429,
       "this sender has envelopes waiting for too many recipients"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.answer.status, c.status) << c.name << ": " << c.answer.body;
    if (c.status != 200) {
      EXPECT_EQ(c.answer.body, c.body) << c.name;
    }
  }
  // f1, f2 and h1 wait for the victim and f4 for the second recipient, which makes 4 in all and 3
  // for the victim. The other sender's h1 was taken although the flooder had used up its share.
  EXPECT_EQ(health().queued_envelopes, 4U);
  EXPECT_EQ(relay->state().count_pending_envelopes(victim).value(), 3U);
}

TEST_F(RelayServer, ConcurrentFetchesNeverShareAOneTimeKey) {
  start();
  const TestPeer peer;
  constexpr std::uint32_t kKeys = 12;
  ASSERT_EQ(register_peer(peer, TestPeer::one_time_keys(1, kKeys)).status, 200U);
  std::vector<std::future<Answer>> fetches;
  // 14 fetches compete for 12 keys, so exactly two must come back without one.
  for (std::uint32_t i = 0; i < kKeys + 2; ++i) {
    // The launch policy puts each fetch on its own thread; the default policy could put them off
    // until `get` and run them one after the other.
    fetches.push_back(std::async(std::launch::async, [&] { return caller->get("/v1/bundles/" + peer.peer_id()); }));
  }
  std::multiset<std::uint32_t> ids;
  std::size_t without_key = 0;
  for (auto& fetch : fetches) {
    const Answer answer = fetch.get();
    ASSERT_EQ(answer.status, 200U);
    const auto bundle = json::from_text<crypto::PreKeyBundle>(answer.body);
    ASSERT_TRUE(bundle.has_value());
    if (bundle->opk) {
      ids.insert(bundle->opk->id);
    } else {
      ++without_key;
    }
  }
  EXPECT_EQ(without_key, 2U);
  EXPECT_EQ(ids.size(), kKeys);
  // The multiset keeps repeats and the set drops them, so a key handed out twice would make this
  // count smaller than 12.
  EXPECT_EQ(std::set<std::uint32_t>(ids.begin(), ids.end()).size(), kKeys);
}

TEST_F(RelayServer, DirectoryListsDiscoverablePeersNewestFirst) {
  start(kToken);
  const TestPeer upper, lower, hidden;
  const std::pair<const TestPeer*, std::pair<const char*, bool>> registrations[] = {
      {&upper, {"Alice", true}}, {&lower, {"alice", true}}, {&hidden, {"Alicia", false}}};
  for (const auto& [peer, entry] : registrations) {
    // A second between registrations gives each its own time, so "newest first" has one right
    // order: `lower` before `upper`.
    clock.advance_ms(1'000);
    auto request = registration(*peer, {}, entry.second, entry.first, auth());
    ASSERT_EQ(caller->post("/v1/bundles", json::to_compact(request), auth()).status, 200U);
  }
  // `upper` has a live session.
  auto session = std::make_shared<SessionOutbox>();
  // Registering an outbox directly in the shared state makes `upper` count as online without a
  // real socket.
  relay->state().register_ws_peer(upper.peer_id(), std::move(session));

  const std::vector<std::string> both = {lower.peer_id(), upper.peer_id()};
  struct Case {
    std::string query;
    std::vector<std::string> peers;
  };
  // Letter case is ignored, so "ALI" finds both Alice and alice. "+%20+" decodes to three spaces
  // and counts as no filter, and "a%25e" decodes to "a%e". The hidden peer is not found by its
  // name or by its full id, and the id search skips the five characters of the "quor_" prefix.
  const Case cases[] = {
      {"", both},
      {"?q=", both},
      {"?q=+%20+", both},
      {"?q=ALI", both},
      {"?q=a%25e", both},  // "%" is a wildcard
      {"?q=_lice", both},
      {"?q=alicia", {}},
      {"?q=" + hidden.peer_id(), {}},
      {"?q=" + upper.peer_id().substr(5, 10), {upper.peer_id()}},
      {"?q=bob", {}},
  };
  for (const Case& c : cases) {
    const Answer answer = caller->get("/v1/directory" + c.query, auth());
    ASSERT_EQ(answer.status, 200U) << c.query;
    const auto entries = json::from_text<std::vector<net::DirectoryPeerEntry>>(answer.body);
    ASSERT_TRUE(entries.has_value()) << answer.body;
    std::vector<std::string> peers;
    for (const auto& entry : *entries) {
      peers.push_back(entry.peer_id);
      // The online mark must follow the live session alone, so `lower`, registered but not
      // connected, is listed as offline.
      EXPECT_EQ(entry.online, entry.peer_id == upper.peer_id()) << c.query;
    }
    EXPECT_EQ(peers, c.peers) << c.query;
  }
}

TEST_F(RelayServer, EnvelopeSubmissionAnswers) {
  start();
  const TestPeer sender;
  const TestPeer forger;
  auto live_session = std::make_shared<SessionOutbox>();
  // The pointer is moved away on the next line, so this reference is good only as long as the
  // relay's state keeps the outbox.
  SessionOutbox& live_frames = *live_session;
  relay->state().register_ws_peer("quor_000000000000000000000004", std::move(live_session));
  ASSERT_EQ(send_envelope(net::sign_envelope_request(sender.identity, envelope("taken", "quor_000000000000000000000002", sender.peer_id())))
                .status,
            200U);

  // Signs with the sender's keys whatever sender the envelope names. The row that names the forger
  // thus carries a genuine signature and fails on the id.
  const auto signed_for = [&](crypto::WireEnvelope e) { return net::sign_envelope_request(sender.identity, std::move(e)); };
  struct Case {
    const char* name;
    net::SendEnvelopeRequest request;
    unsigned status;
    std::string body;
  };
  const std::string max_payload(net::kMaxEnvelopePayloadB64Bytes, 'A');
  // A 200 does not by itself mean the envelope was stored; `queued_offline` tells that. A live
  // recipient gets the frame and a queued copy, and sending the same envelope again repeats the
  // first answer.
  const Case cases[] = {
      {"offline recipient", signed_for(envelope("e1", "quor_000000000000000000000003", sender.peer_id())), 200,
       R"({"envelope_id":"e1","delivered_live":false,"queued_offline":true})"},
      {"same envelope again", signed_for(envelope("e1", "quor_000000000000000000000003", sender.peer_id())), 200,
       R"({"envelope_id":"e1","delivered_live":false,"queued_offline":true})"},
      {"live recipient", signed_for(envelope("e2", "quor_000000000000000000000004", sender.peer_id())), 200,
       R"({"envelope_id":"e2","delivered_live":true,"queued_offline":true})"},
      // The id is queued for someone else; this envelope is not stored.
      {"id of another recipient's envelope", signed_for(envelope("taken", "quor_000000000000000000000003", sender.peer_id())), 200,
       R"({"envelope_id":"taken","delivered_live":false,"queued_offline":false})"},
      {"largest payload", signed_for(envelope("e3", "quor_000000000000000000000003", sender.peer_id(), 1, max_payload)), 200,
       R"({"envelope_id":"e3","delivered_live":false,"queued_offline":true})"},
      {"payload one over the limit", signed_for(envelope("e4", "quor_000000000000000000000003", sender.peer_id(), 1, max_payload + "A")),
       413, "payload too large"},
      {"sender not derived from the keys", signed_for(envelope("e5", "quor_000000000000000000000003", forger.peer_id())), 401,
       "peer identifier does not match public identity keys"},
      {"signature over other fields",
       [&] {
         auto r = signed_for(envelope("e6", "quor_000000000000000000000003", sender.peer_id()));
         // Changed after signing, so the signature was made for a different recipient than the one
         // now named.
         r.envelope.to_peer_id = "quor_elsewhere";
         return r;
       }(),
       401, "invalid cryptographic signature"},
  };
  for (const Case& c : cases) {
    const Answer answer = send_envelope(c.request);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.body, c.body) << c.name;
  }
  const auto away = relay->state().list_pending_envelopes("quor_000000000000000000000003");
  ASSERT_TRUE(away.has_value());
  std::vector<std::string> ids;
  for (const auto& e : *away) ids.push_back(e.id);
  // e1 was sent twice but is held once. The reused id "taken" and the refused e4, e5 and e6 have
  // left nothing in this queue.
  EXPECT_EQ(ids, (std::vector<std::string>{"e1", "e3"}));
  // Read without waiting, because the answer for e2 already reported it as delivered live.
  const auto frame = live_frames.try_receive();
  ASSERT_TRUE(frame.has_value());
  const auto* delivered = std::get_if<net::RelayWsServerFrame::Envelope>(&frame->value);
  ASSERT_NE(delivered, nullptr);
  EXPECT_EQ(delivered->envelope.id, "e2");
}

TEST_F(RelayServer, DatabaseFailureIsAnsweredWith500) {
  start();
  const TestPeer sender;
  ASSERT_EQ(register_peer(sender, TestPeer::one_time_keys(1, 1)).status, 200U);
  {
    // A second connection to the same file removes the tables under the running relay, so its next
    // statements on them fail. The block closes this connection before the requests are sent.
    auto other = sqlite::Database::open(dir.file("relay.db"));
    ASSERT_TRUE(other.has_value());
    ASSERT_TRUE(other->exec("DROP TABLE offline_envelopes; DROP TABLE peer_opks;").has_value());
  }
  const Answer send = send_envelope(net::sign_envelope_request(sender.identity, envelope("e1", "quor_000000000000000000000001", sender.peer_id())));
  EXPECT_EQ(send.status, 500U);
  EXPECT_TRUE(send.body.starts_with("database error: ")) << send.body;
  // The peer was registered and the table of one-time keys is what was dropped, so this must be
  // reported as a database error and not as a bundle that was not found.
  const Answer fetch = caller->get("/v1/bundles/" + sender.peer_id());
  EXPECT_EQ(fetch.status, 500U);
  EXPECT_TRUE(fetch.body.starts_with("database error: ")) << fetch.body;
  EXPECT_EQ(health().queued_envelopes, 0U);  // a count that fails reads as 0; health still answers
}

// A full queue refuses the newcomer and keeps what waits; room made by the
// purge (or the recipient) takes the refused envelope in when sent again.
TEST_F(RelayServer, AFullQueueRefusesTheNewcomerKeepsWhatWaitsAndPurgesOldRows) {
  // An interval of 0 puts no wait between purges, so a single enqueue further down is enough to
  // remove the old rows.
  start(std::nullopt, QueueLimits{.retention_ms = 10'000, .max_per_recipient = 3, .purge_interval_ms = 0});
  const TestPeer sender;
  const std::string recipient = "quor_000000000000000000000001";
  const auto send = [&](const char* id, const std::string& to) {
    return send_envelope(net::sign_envelope_request(sender.identity, envelope(id, to, sender.peer_id())));
  };
  for (const char* id : {"q1", "q2", "q3"}) {
    // Gives each envelope its own millisecond, so the purge below can fall between two of them.
    clock.advance_ms(1);
    ASSERT_EQ(send(id, recipient).status, 200U);
  }
  clock.advance_ms(1);
  const Answer refused = send("q4", recipient);
  EXPECT_EQ(refused.status, 429U);
  EXPECT_EQ(refused.body, "the recipient's queue is full until the recipient takes some of it in");
  const auto pending_ids = [&](const std::string& peer) {
    std::vector<std::string> ids;
    // A failed read becomes an empty list, which the comparisons below then show as a mismatch.
    for (const auto& e : relay->state().list_pending_envelopes(peer).value_or(std::vector<crypto::WireEnvelope>{})) {
      ids.push_back(e.id);
    }
    return ids;
  };
  EXPECT_EQ(pending_ids(recipient), (std::vector<std::string>{"q1", "q2", "q3"}));
  // q3 was queued exactly 10,000 ms before this enqueue and stays; q2, a
  // millisecond older, goes.
  clock.advance_ms(10'000 - 1);
  // Counted from the start, q1, q2 and q3 came in at 1, 2 and 3 ms and q4 was refused at 4, so it
  // is now 10,003. q3 is 10,000 ms old and q2 is 10,001. This envelope goes to someone else, so
  // the purge reaches beyond the recipient being written to.
  ASSERT_EQ(send("s1", "quor_000000000000000000000005").status, 200U);
  EXPECT_EQ(pending_ids(recipient), (std::vector<std::string>{"q3"}));
  // The refusal kept nothing of q4, so the same id is taken as new now that two of the three
  // places are free.
  EXPECT_EQ(send("q4", recipient).status, 200U);
  EXPECT_EQ(pending_ids(recipient), (std::vector<std::string>{"q3", "q4"}));
  // q3 and q4 for the first recipient and s1 for the other.
  EXPECT_EQ(health().queued_envelopes, 3U);
}

}  // namespace
}  // namespace quorvane::relay
