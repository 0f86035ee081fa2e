/*
 * Drives the relay client against a scripted HTTP relay and checks both sides of each exchange:
 * the value or error the caller gets, and the requests the relay recorded. A test installs a
 * handler with on_http, runs one client coroutine to its end with run_task, then reads the
 * recorded requests. Since calls run one after another, positions in that record follow the order
 * of the calls. The first tests cover URLs, tokens, health and directory search; the
 * RelayOperations fixture adds key pairs for the operations that need an identity.
 */
#include "net/relay_http_client.hpp"

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/codec.hpp"
#include "net/bundle_registration.hpp"
#include "net/envelope_request.hpp"
#include "net/request_checks.hpp"
#include "net/run_task_testkit.hpp"
#include "net/scripted_relay.hpp"

namespace quorvane::net {
namespace {

using namespace std::chrono_literals;
using testing::Reply;
using testing::run_task;
using testing::ScriptedRelay;
using testing::SeenRequest;

// Pass only a base URL that with_token accepts: EXPECT_TRUE records a failure without leaving the
// function, and the return needs a value.
RelayHttpClient client_for(const std::string& base_url, std::optional<std::string> token = std::nullopt) {
  auto client = RelayHttpClient::with_token(base_url, std::move(token));
  EXPECT_TRUE(client.has_value()) << base_url;
  return *client;
}

// Signed with the identity's own keys, so the result verifies and belongs to identity.peer_id().
// The fetch test needs both to hold before it breaks one at a time.
crypto::PreKeyBundle bundle_of(const crypto::IdentityKeyPair& identity) {
  return crypto::PreKeyBundle::build(identity, "Ada", identity.generate_signed_prekey(7), std::nullopt, std::nullopt);
}

TEST(RelayHttpClient, BaseUrlAndTokenAreNormalized) {
  struct Case {
    std::string input;
    std::optional<std::string> base_url;  // nothing: InvalidEndpoint with `rejected`
    std::string rejected;
  };
  const Case cases[] = {
      {"  http://relay.test//  ", "http://relay.test", ""},
      {"\xe3\x80\x80https://relay.test/api/quorvane/\xc2\xa0", "https://relay.test/api/quorvane", ""},
      {"https://relay.test:8443/base/", "https://relay.test:8443/base", ""},
      {"http://", std::nullopt, "http:"},
      {"HTTP://relay.test", std::nullopt, "HTTP://relay.test"},
      {"Https://relay.test", std::nullopt, "Https://relay.test"},
      {" ftp://relay.test/ ", std::nullopt, "ftp://relay.test"},
      {"relay.test", std::nullopt, "relay.test"},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto client = RelayHttpClient::with_token(c.input, std::nullopt);
    if (c.base_url) {
      ASSERT_TRUE(client.has_value()) << c.input;
      EXPECT_EQ(client->base_url(), *c.base_url);
    } else {
      ASSERT_FALSE(client.has_value()) << c.input;
      EXPECT_EQ(client.error(), NetError(NetError::InvalidEndpoint{c.rejected}));
      EXPECT_EQ(client.error().to_string(), "invalid endpoint url: " + c.rejected);
    }
  }
  // White space is cut only at the ends, so the blank inside "  tok en  " survives.
  const std::pair<std::optional<std::string>, std::optional<std::string>> tokens[] = {
      {std::nullopt, std::nullopt}, {"", std::nullopt}, {" \t ", std::nullopt}, {"  tok en  ", "tok en"}};
  for (const auto& [given, kept] : tokens) {
    EXPECT_EQ(client_for("http://relay.test", given).access_token(), kept);
  }
}

TEST(RelayHttpClient, WebSocketUrlKeepsHostPortAndPath) {
  // The first base ends in a slash, which is gone before "/v1/ws" is added; otherwise the result
  // would hold "//v1/ws".
  const std::pair<const char*, const char*> cases[] = {
      {"https://relay.test:8443/api/quorvane/", "wss://relay.test:8443/api/quorvane/v1/ws"},
      {"http://127.0.0.1:9000", "ws://127.0.0.1:9000/v1/ws"},
      {"http://relay.test/a/b", "ws://relay.test/a/b/v1/ws"},
  };
  for (const auto& [base, ws] : cases) {
    EXPECT_EQ(client_for(base).ws_url(), ws);
  }
}

TEST(RelayHttpClient, TokenHeaderOnlyWhenThereIsAToken) {
  ScriptedRelay relay;
  relay.on_http([](const SeenRequest&) { return Reply::json(200, ScriptedRelay::health_body()); });
  // The temporary client lives until the end of the full expression, which is long enough for the
  // coroutine that run_task completes.
  ASSERT_TRUE(run_task(client_for(relay.base_url(), "   ").health()).has_value());
  ASSERT_TRUE(run_task(client_for(relay.base_url(), " secret ").health()).has_value());
  const auto seen = relay.requests_to("/health");
  ASSERT_EQ(seen.size(), 2u);
  // The first request came from the client with the blank token, so the header must be absent
  // rather than empty.
  EXPECT_EQ(seen[0].header("x-quor-server-token"), std::nullopt);
  EXPECT_EQ(seen[1].header("x-quor-server-token"), "secret");
}

TEST(RelayHttpClient, AnswersBecomeValuesOrTheDocumentedErrors) {
  ScriptedRelay relay;
  relay.on_http([](const SeenRequest& request) {
    // Each case picks its answer through the base URL: a client for ".../ok" asks for
    // "/ok/health", and cutting the last 7 characters leaves "/ok". This needs a path that ends in
    // "/health", which holds because the test only calls health().
    const std::string prefix = request.path().substr(0, request.path().size() - std::string("/health").size());
    if (prefix == "/ok") {
      // White space around the JSON value must not disturb decoding.
      return Reply::json(200, " " + ScriptedRelay::health_body("http-sync") + "\n");
    }
    if (prefix == "/not-json") {
      return Reply::json(200, "{\"service\":");
    }
    if (prefix == "/wrong-shape") {
      // Valid JSON that lacks the other health fields, so the failure comes from decoding into the
      // type and not from parsing.
      return Reply::json(200, R"({"service":"s"})");
    }
    if (prefix == "/missing") {
      return Reply::text(404, "peer bundle not found");
    }
    if (prefix == "/cut") {
      // The status arrives but the body does not arrive whole. The status is judged first, so the
      // caller still gets a rejection with 500, with an empty text instead of "half".
      return Reply::cut_body(500, "half");
    }
    if (prefix == "/latin1") {
      // A lone 0xE9 byte is not valid UTF-8. It becomes the replacement character U+FFFD, whose
      // bytes EF BF BD appear in the expected text below.
      return Reply::text(503, "caf\xe9 down");
    }
    // Reached by "/redirect-without-location": a 302 that comes back as the final answer lies
    // outside 200..299 and is rejected like an error status.
    return Reply::text(302, "moved nowhere");
  });
  const auto health_of = [&](const std::string& prefix) { return run_task(client_for(relay.base_url() + prefix).health()); };

  auto ok = health_of("/ok");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->transport, "http-sync");
  EXPECT_EQ(ok->service, "test-relay");

  for (const char* prefix : {"/not-json", "/wrong-shape"}) {
    auto bad = health_of(prefix);
    ASSERT_FALSE(bad.has_value());
    // Both answers have status 200, so they pass the status check and fail only when the body is
    // decoded.
    EXPECT_TRUE(bad.error().is<NetError::Http>()) << "a relay's bad body is an http error, not json: " << bad.error();
  }
  const std::pair<const char*, NetError> rejections[] = {
      {"/missing", NetError::RelayRejected{404, "peer bundle not found"}},
      {"/cut", NetError::RelayRejected{500, ""}},
      {"/latin1", NetError::RelayRejected{503, "caf\xef\xbf\xbd down"}},
      {"/redirect-without-location", NetError::RelayRejected{302, "moved nowhere"}},
  };
  for (const auto& [prefix, expected] : rejections) {
    auto rejected = health_of(prefix);
    ASSERT_FALSE(rejected.has_value()) << prefix;
    EXPECT_EQ(rejected.error(), expected) << prefix;
  }
  EXPECT_EQ(health_of("/missing").error().to_string(), "relay rejected request (404): peer bundle not found");
}

TEST(RelayHttpClient, ConnectAutoFallsBackToTheMountPath) {
  ScriptedRelay relay;
  // The root path gets a 404, so only a client that falls back to the mount path can succeed.
  relay.on_http([](const SeenRequest& request) {
    if (request.path() == "/api/quorvane/health") {
      return Reply::json(200, ScriptedRelay::health_body());
    }
    return Reply::text(404, "not here " + request.path());
  });
  // The trailing slash checks that the suffix is appended to the normalized URL; the expected base
  // URL below has a single slash there.
  auto mounted = run_task(RelayHttpClient::connect_auto(relay.base_url() + "/", std::string("tok")));
  ASSERT_TRUE(mounted.has_value()) << mounted.error();
  EXPECT_EQ(mounted->client.base_url(), relay.base_url() + "/api/quorvane");
  // The fallback client is a new one, so the token has to be handed on to it.
  EXPECT_EQ(mounted->client.access_token(), "tok");
  EXPECT_EQ(mounted->health.service, "test-relay");

  ScriptedRelay down;
  // Echoing the path in the body lets the error show which probe it came from.
  down.on_http([](const SeenRequest& request) { return Reply::text(503, "down " + request.path()); });
  auto failed = run_task(RelayHttpClient::connect_auto(down.base_url() + "/api/quorvane", std::nullopt));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), NetError(NetError::RelayRejected{503, "down /api/quorvane/health"}));
  // Taken before the next connect_auto call, which adds its own probes to the same relay's record.
  const auto probes = down.requests();
  ASSERT_EQ(probes.size(), 2u) << "the same URL is probed twice, never with the suffix twice";
  EXPECT_EQ(probes[1].path(), "/api/quorvane/health");

  // Without the suffix the two probes differ: the first fails with "down /health", the second with
  // "down /api/quorvane/health".
  auto last_error = run_task(RelayHttpClient::connect_auto(down.base_url(), std::nullopt));
  ASSERT_FALSE(last_error.has_value());
  EXPECT_EQ(last_error.error(), NetError(NetError::RelayRejected{503, "down /api/quorvane/health"}))
      << "only the second probe's error is reported";

  auto invalid = run_task(RelayHttpClient::connect_auto("ws://relay.test", std::nullopt));
  ASSERT_FALSE(invalid.has_value());
  EXPECT_TRUE(invalid.error().is<NetError::InvalidEndpoint>());
}

TEST(RelayHttpClient, ConnectAutoTimesTheProbeThatAnswered) {
  std::atomic<int> health_requests{0};  // outlives the relay, whose thread counts in it
  ScriptedRelay relay;
  relay.on_http([&](const SeenRequest&) {
    // The post-increment yields 0 for the first request, which stalls until the client's 300 ms
    // timeout ends it. Later requests get an answer at once.
    return health_requests++ == 0 ? Reply::stall() : Reply::json(200, ScriptedRelay::health_body());
  });
  RelayClientConfig config;
  config.timing.request_timeout = 300ms;
  auto fallback = run_task(RelayHttpClient::connect_auto(relay.base_url(), std::nullopt, config));
  ASSERT_TRUE(fallback.has_value()) << fallback.error();
  EXPECT_LT(fallback->elapsed_ms, 300u) << "only the second probe is timed";

  // Back to 0 so that the first probe of the next call stalls as well.
  health_requests = 0;
  auto again = run_task(RelayHttpClient::connect_auto(relay.base_url() + "/api/quorvane", std::nullopt, config));
  ASSERT_TRUE(again.has_value()) << again.error();
  // The URL already ends in the mount suffix, so the clock keeps running from the first probe and
  // its 300 ms wait is included.
  EXPECT_GE(again->elapsed_ms, 300u) << "a probe of the same URL again is timed with the first";
}

TEST(RelayHttpClient, DirectoryQueryIsFormEncodedUnchanged) {
  ScriptedRelay relay;
  relay.on_http([](const SeenRequest&) {
    // "quor_b" comes before "quor_a", so a client that sorted by peer id would be caught.
    return Reply::json(200, R"([{"peer_id":"quor_b","display_name":"B","online":true,"updated_at_ms":2},)"
                            R"({"peer_id":"quor_a","display_name":"A","online":false,"updated_at_ms":1}])");
  });
  const auto client = client_for(relay.base_url());
  // A space becomes "+", "&" becomes "%26", and "ë" becomes its two UTF-8 bytes, "%C3%AB". The
  // characters * - . _ stay as they are while ~ / ? = are escaped. The blanks around "Zoë" show
  // that the query is not trimmed, and an empty query still sends "q=".
  const std::pair<std::string, std::string> cases[] = {
      {"a &b", "/v1/directory?q=a+%26b"},
      {"", "/v1/directory?q="},
      {" Zoë ", "/v1/directory?q=+Zo%C3%AB+"},
      {"x*-._~/?=", "/v1/directory?q=x*-._%7E%2F%3F%3D"},
  };
  for (const auto& [query, target] : cases) {
    auto found = run_task(client.search_directory(query));
    ASSERT_TRUE(found.has_value()) << found.error();
    ASSERT_EQ(found->size(), 2u);
    EXPECT_EQ((*found)[0].peer_id, "quor_b") << "the relay's order is kept";
    // Compares the whole target, since the path alone would not show the encoded query.
    EXPECT_EQ(relay.requests().back().target, target);
  }
}

// GoogleTest builds a new fixture for each test, so every test starts with its own relay, an empty
// request record and two newly generated identities.
class RelayOperations : public ::testing::Test {
 protected:
  ScriptedRelay relay;
  crypto::IdentityKeyPair identity = crypto::IdentityKeyPair::generate();
  crypto::IdentityKeyPair other = crypto::IdentityKeyPair::generate();

  // Makes a new client on each call. Most tests keep the default token, and std::nullopt gives a
  // client without one.
  RelayHttpClient client(std::optional<std::string> token = "tok") { return client_for(relay.base_url(), token); }
};

TEST_F(RelayOperations, FetchBundleChecksFormSignatureAndOwner) {
  const auto mine = bundle_of(identity);
  auto tampered = mine;
  // Swapping one character for another letter of the base64 alphabet keeps the field readable as
  // base64, so the failure comes from checking the signature. Choosing between 'A' and 'B'
  // guarantees that the character really changes.
  tampered.spk_signature_b64[10] = tampered.spk_signature_b64[10] == 'A' ? 'B' : 'A';
  const auto others = bundle_of(other);
  // The bundles are captured by reference and must outlive the last request that this handler
  // answers.
  relay.on_http([&](const SeenRequest& request) {
    if (request.path() == "/v1/bundles/" + identity.peer_id()) {
      return Reply::json(200, json::to_compact(mine));
    }
    if (request.path() == "/v1/bundles/" + other.peer_id()) {
      return Reply::json(200, json::to_compact(tampered));
    }
    // The id has the right form but belongs to neither identity. The bundle's signature is valid,
    // so only the comparison with the requested id can refuse it.
    if (request.path() == "/v1/bundles/quor_000000000000000000000000") {
      return Reply::json(200, json::to_compact(others));
    }
    return Reply::text(404, "peer bundle not found");
  });
  auto fetched = run_task(client().fetch_bundle(identity.peer_id()));
  ASSERT_TRUE(fetched.has_value()) << fetched.error();
  EXPECT_EQ(*fetched, mine);
  EXPECT_EQ(relay.requests().back().header("x-quor-server-token"), "tok");

  auto bad_signature = run_task(client().fetch_bundle(other.peer_id()));
  ASSERT_FALSE(bad_signature.has_value());
  EXPECT_EQ(bad_signature.error().to_string(), "crypto error: invalid cryptographic signature");

  auto someone_else = run_task(client().fetch_bundle("quor_000000000000000000000000"));
  ASSERT_FALSE(someone_else.has_value()) << "a valid bundle of another peer is refused";
  EXPECT_EQ(someone_else.error().to_string(), "crypto error: peer identifier does not match public identity keys");

  auto missing = run_task(client().fetch_bundle("quor_111111111111111111111111"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), NetError(NetError::RelayRejected{404, "peer bundle not found"}));

  const std::size_t before = relay.requests().size();
  // Each id breaks the form in its own way: a path that climbs out of the bundles, a last
  // character that is not a hex digit, a short id with a query attached, an empty text, and a
  // prefix in capitals.
  for (const char* crafted : {"../health", "quor_00000000000000000000000g", "quor_0000?x=1", "", "QUOR_000000000000000000000000"}) {
    auto refused = run_task(client().fetch_bundle(crafted));
    ASSERT_FALSE(refused.has_value()) << crafted;
    EXPECT_TRUE(refused.error().is<NetError::Http>());
  }
  EXPECT_EQ(relay.requests().size(), before) << "a malformed id never reaches the relay";
}

TEST_F(RelayOperations, RegisterBundleAnswersTheChallenge) {
  auto bundle = bundle_of(identity);
  bundle.peer_id = "quor_ffffffffffffffffffffffff";  // the challenge is asked for the identity, not this field
  relay.on_http([](const SeenRequest& request) {
    if (request.path() == "/v1/challenge") {
      return Reply::json(200, R"({"challenge_id":"c-1","nonce_b64":"bm9uY2U","expires_at_ms":1})");
    }
    // Registration is judged by status alone, so a 200 with a body that is not JSON still counts
    // as success.
    return Reply::text(200, "not json at all");
  });
  auto registered = run_task(client().register_bundle(identity, bundle, {}, false));
  ASSERT_TRUE(registered.has_value()) << registered.error();

  const auto challenge = relay.requests_to("/v1/challenge");
  ASSERT_EQ(challenge.size(), 1u);
  // The whole body is compared: it names the identity's own peer id, not the altered one in the
  // bundle.
  EXPECT_EQ(challenge[0].body, R"({"peer_id":")" + identity.peer_id() + R"("})");
  EXPECT_EQ(challenge[0].header("content-type"), "application/json");
  EXPECT_EQ(challenge[0].header("x-quor-server-token"), "tok");
  const auto registration = relay.requests_to("/v1/bundles");
  ASSERT_EQ(registration.size(), 1u);
  // No one-time pre-keys are sent as an empty array, not by leaving the field out.
  EXPECT_NE(registration[0].body.find(R"("opks":[])"), std::string::npos);
  auto sent = json::from_text<RegisterBundleRequest>(registration[0].body);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->challenge_id, "c-1");
  EXPECT_FALSE(sent->discoverable);
  // The bundle travels as the caller gave it, altered peer id included.
  EXPECT_EQ(sent->bundle, bundle);
  // The real peer id goes back in before the signature is checked against the nonce that the
  // scripted challenge handed out. Success shows that the signature fits the identity's own id
  // although the bundle was sent with another.
  sent->bundle.peer_id = identity.peer_id();
  EXPECT_TRUE(verify_bundle_registration(sent->bundle, "bm9uY2U", sent->signature_b64).has_value());
}

TEST_F(RelayOperations, RegisterBundleStopsAtARefusedChallenge) {
  relay.on_http([](const SeenRequest& request) {
    // The bundle path would answer 200, so the 401 can only come from the challenge, and the empty
    // record below shows that registration stopped there.
    return request.path() == "/v1/challenge" ? Reply::text(401, "token required") : Reply::text(200, "");
  });
  auto refused = run_task(client(std::nullopt).register_bundle(identity, bundle_of(identity), {}, true));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), NetError(NetError::RelayRejected{401, "token required"}));
  EXPECT_TRUE(relay.requests_to("/v1/bundles").empty());

  // The new handler takes over for the calls that follow. An expiry of 0 does not stop the client:
  // it still posts the bundle, and the relay's 409 is what the caller gets.
  relay.on_http([](const SeenRequest& request) {
    return request.path() == "/v1/challenge"
               ? Reply::json(200, R"({"challenge_id":"c","nonce_b64":"n","expires_at_ms":0})")
               : Reply::text(409, "challenge expired");
  });
  auto expired = run_task(client().register_bundle(identity, bundle_of(identity), {}, true));
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(expired.error(), NetError(NetError::RelayRejected{409, "challenge expired"}));

  // The same challenge without "expires_at_ms", sent with status 200 so that only decoding can
  // fail.
  relay.on_http([](const SeenRequest&) { return Reply::json(200, R"({"challenge_id":"c","nonce_b64":"n"})"); });
  auto undecodable = run_task(client().register_bundle(identity, bundle_of(identity), {}, true));
  ASSERT_FALSE(undecodable.has_value());
  EXPECT_TRUE(undecodable.error().is<NetError::Http>()) << "the challenge needs its expiry to decode";
}

TEST_F(RelayOperations, SendEnvelopeSignsAndReturnsTheAnswerUnchanged) {
  const crypto::WireEnvelope envelope{"e-1", identity.peer_id(), other.peer_id(), 1234, "cGF5bG9hZA=="};
  relay.on_http([](const SeenRequest&) {
    return Reply::json(200, R"({"envelope_id":"e-1","delivered_live":false,"queued_offline":true})");
  });
  auto answer = run_task(client().send_envelope(identity, envelope));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->envelope_id, "e-1");
  EXPECT_FALSE(answer->delivered_live);
  EXPECT_TRUE(answer->queued_offline);
  const auto sent = relay.requests_to("/v1/envelopes");
  ASSERT_EQ(sent.size(), 1u);
  // Checked on the raw text because decoding would hide the field order: the envelope comes first,
  // and its id leads it.
  EXPECT_TRUE(sent[0].body.starts_with(R"({"envelope":{"id":"e-1",)"));
  auto request = json::from_text<SendEnvelopeRequest>(sent[0].body);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->envelope, envelope);
  // The signature is verified on the decoded request, so it has to survive the trip through JSON.
  EXPECT_TRUE(verify_envelope_request(*request).has_value());
}

TEST_F(RelayOperations, PollingRequestsAreSignedAndJudgedByStatus) {
  relay.on_http([](const SeenRequest& request) {
    if (request.path() == "/v1/poll") {
      // The answer has no "online_peers" field, which must decode as an empty list and not as an
      // error.
      return Reply::json(200, R"({"envelopes":[{"id":"e","from_peer_id":"a","to_peer_id":"b","sent_at_ms":1,"payload_b64":"cA=="}]})");
    }
    if (request.path() == "/v1/typing") {
      return Reply::text(429, "slow down");
    }
    // Answers the acknowledgement: 204 lies within 200..299, and its empty body is never decoded.
    return Reply::text(204, "");
  });
  auto polled = run_task(client().poll_inbox(identity));
  ASSERT_TRUE(polled.has_value()) << polled.error();
  ASSERT_EQ(polled->envelopes.size(), 1u);
  EXPECT_TRUE(polled->online_peers.empty());
  const auto poll = relay.requests_to("/v1/poll");
  ASSERT_EQ(poll.size(), 1u);
  EXPECT_NE(poll[0].body.find(R"("peer_id":")" + identity.peer_id()), std::string::npos);

  // This runs before the real acknowledgement, while the relay's record for "/v1/ack" is still
  // empty.
  EXPECT_TRUE(run_task(client().ack_envelopes(identity, {})).has_value());
  EXPECT_TRUE(relay.requests_to("/v1/ack").empty()) << "an empty acknowledgement sends nothing";
  // The ids are given out of sorted order to show that they are sent in the caller's order.
  EXPECT_TRUE(run_task(client().ack_envelopes(identity, {"e2", "e1"})).has_value());
  const auto ack = relay.requests_to("/v1/ack");
  ASSERT_EQ(ack.size(), 1u);
  EXPECT_NE(ack[0].body.find(R"("envelope_ids":["e2","e1"])"), std::string::npos);

  auto typing = run_task(client().send_typing_http(identity, other.peer_id(), true));
  ASSERT_FALSE(typing.has_value());
  EXPECT_EQ(typing.error(), NetError(NetError::RelayRejected{429, "slow down"}));
  // The relay records a request even when it refuses it, so the body can still be checked after
  // the 429.
  EXPECT_NE(relay.requests_to("/v1/typing").at(0).body.find(R"("is_typing":true)"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::net
