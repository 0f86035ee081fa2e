/*
 * Checks endpoint spelling as plain functions, and the two client calls against a real HTTP server
 * on the loopback interface. `FakePeer` gives every request the answer a test has set and keeps
 * the path and body it received, so a test sets the answer, runs the coroutine to its end, then
 * looks at both the result and the record. The unreachable cases use bare listeners or a bad URL
 * instead, since they need a peer that gives no answer.
 */
#include "net/lan_client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "net/envelope_request.hpp"
#include "net/http_server.hpp"
#include "net/loopback_probe.hpp"

namespace quorvane::net {
namespace {

using namespace std::chrono_literals;
using testing::run_blocking;

// The fourth case shows that blanks are trimmed before slashes are removed: the last "/" goes, and
// the blank it uncovers stays. The last case may end up empty without an error.
TEST(LanEndpoint, NormalizesWhiteSpaceAndTrailingSlashes) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:5000", "http://127.0.0.1:5000"},
      {"  http://127.0.0.1:5000//  ", "http://127.0.0.1:5000"},
      {"\thttp://127.0.0.1:5000/\n", "http://127.0.0.1:5000"},
      {"http://127.0.0.1:5000/ /", "http://127.0.0.1:5000/ "},
      {"///", ""},
  };
  for (const auto& [given, expected] : cases) {
    EXPECT_EQ(normalize_lan_endpoint(given), expected) << given;
  }
}

// The rows with "not a url" cover the fallback: when either text has no key, the normalized texts
// are compared instead. The row with "05000" passes because the port is compared as a number.
TEST(LanEndpoint, SameServerWhateverTheSpelling) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool same;
  };
  const Case cases[] = {
      {"http://127.0.0.1:5000", " http://127.0.0.1:5000// ", true},
      {"http://127.0.0.1:5000", "HTTP://127.0.0.1:5000", true},
      {"http://host.lan:5000", "http://HOST.lan:5000/", true},
      {"http://127.0.0.1", "http://127.0.0.1:80", true},
      {"http://127.0.0.1:5000", "http://127.0.0.1:05000", true},
      {"http://127.0.0.1:5000", "http://127.0.0.1:5000/some/path", true},
      {"http://[::1]:5000", "http://[::1]:5000/", true},
      {"http://127.0.0.1:5000", "http://127.0.0.1:5001", false},
      {"http://127.0.0.1:5000", "http://127.0.0.2:5000", false},
      {"http://127.0.0.1:5000", "https://127.0.0.1:5000", false},
      {"http://127.0.0.1", "https://127.0.0.1", false},
      {"not a url", " not a url/", true},
      {"not a url", "http://not a url", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(same_lan_endpoint(c.a, c.b), c.same) << c.a << " | " << c.b;
    // Asked both ways round, since the answer must not depend on the order of the arguments.
    EXPECT_EQ(same_lan_endpoint(c.b, c.a), c.same) << c.b << " | " << c.a;
  }
}

// A stand-in peer whose answers the test chooses; it records the paths asked for.
class FakePeer {
 public:
  // The handlers capture `this`, so the object must stay at one address while the server runs.
  // Binding to port 0 lets the system pick a free port, which is read before the listener is moved
  // into the server.
  explicit FakePeer(testing::TestRuntime& runtime) {
    HttpRouter router;
    router.get("/lan/bundle", [this](HttpRequest& request) { return answer(request); });
    router.post("/lan/envelope", [this](HttpRequest& request) { return answer(request); });
    auto listener = HttpListener::bind(runtime.executor(), "127.0.0.1:0");
    port_ = listener->port();
    control_.emplace(HttpServerControl::serve(std::move(*listener), std::move(router)));
  }
  // Stops the server before the members that its handlers use are destroyed.
  ~FakePeer() { control_->stop(); }

  void set_answer(HttpResponse response) {
    std::lock_guard lock(mutex_);
    response_ = std::move(response);
  }
  std::vector<std::string> paths() {
    std::lock_guard lock(mutex_);
    return paths_;
  }
  std::string last_body() {
    std::lock_guard lock(mutex_);
    return last_body_;
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  // Serves both routes. The lock covers the answer and the record together, because handlers and
  // the test body both reach them.
  HttpResponse answer(HttpRequest& request) {
    std::lock_guard lock(mutex_);
    paths_.push_back(request.path);
    last_body_ = request.body;
    return response_;
  }

  std::mutex mutex_;
  // Until a test sets an answer, requests get a 500, so a forgotten `set_answer` shows up as a
  // rejection.
  HttpResponse response_ = HttpResponse::empty(500);
  std::vector<std::string> paths_;
  std::string last_body_;
  std::uint16_t port_ = 0;
  // Optional because the server can start only in the constructor's body, once the router and
  // listener exist.
  std::optional<HttpServerControl> control_;
};

crypto::PreKeyBundle valid_bundle(const crypto::IdentityKeyPair& identity) {
  return crypto::PreKeyBundle::build(identity, "Peer", identity.generate_signed_prekey(3), std::nullopt, std::nullopt);
}

// Member order matters: `peer_` is built from `runtime_`, and reverse destruction stops the peer
// while the runtime still exists. GoogleTest makes a new fixture for each test, so the recorded
// paths start empty.
class LanClientTest : public ::testing::Test {
 protected:
  testing::TestRuntime runtime_{2};
  FakePeer peer_{runtime_};
  crypto::IdentityKeyPair identity_ = crypto::IdentityKeyPair::generate();
};

TEST_F(LanClientTest, FetchChecksTheBundle) {
  const auto good = valid_bundle(identity_);
  auto wrong_peer = good;
  // Only the identifier changes; the keys and signatures still belong to `identity_`, so the
  // bundle parses and then fails `verify`.
  wrong_peer.peer_id = crypto::IdentityKeyPair::generate().peer_id();
  auto bad_signature = good;
  // Flipping one bit always changes the key, so the signature made over the old value no longer
  // fits.
  bad_signature.spk_pub[0] ^= 1;

  struct Case {
    const char* what;
    HttpResponse answer;
    // Empty means that the fetch must succeed and return a bundle equal to `good`.
    std::optional<NetError::Kind> error;
  };
  const std::vector<Case> cases = {
      {"a valid bundle", HttpResponse::json(200, json::to_compact(good)), std::nullopt},
      {"keys of another peer", HttpResponse::json(200, json::to_compact(wrong_peer)), NetError::Kind::Crypto},
      {"a forged pre-key", HttpResponse::json(200, json::to_compact(bad_signature)), NetError::Kind::Crypto},
      {"JSON that is not a bundle", HttpResponse::json(200, R"({"peer_id":"x"})"), NetError::Kind::Http},
      {"not JSON", HttpResponse::text(200, "hello"), NetError::Kind::Http},
      {"no bundle to give", HttpResponse::empty(503), NetError::Kind::RelayRejected},
  };
  // All cases share one peer, so each answer must be set before its fetch starts.
  for (const auto& c : cases) {
    peer_.set_answer(c.answer);
    auto result = run_blocking(runtime_.executor(), fetch_lan_peer_bundle(peer_.endpoint()));
    if (!c.error) {
      ASSERT_TRUE(result.has_value()) << c.what << ": " << result.error();
      EXPECT_EQ(*result, good);
    } else {
      ASSERT_FALSE(result.has_value()) << c.what;
      EXPECT_EQ(result.error().kind(), *c.error) << c.what << ": " << result.error();
    }
  }
  peer_.set_answer(HttpResponse::empty(503));
  auto missing = run_blocking(runtime_.executor(), fetch_lan_peer_bundle(peer_.endpoint()));
  ASSERT_FALSE(missing.has_value());
  // Nothing follows the colon and blank because the 503 had an empty body.
  EXPECT_EQ(missing.error().to_string(), "relay rejected request (503): ");
  peer_.set_answer(HttpResponse::json(200, json::to_compact(wrong_peer)));
  auto mismatch = run_blocking(runtime_.executor(), fetch_lan_peer_bundle(peer_.endpoint()));
  ASSERT_FALSE(mismatch.has_value());
  // The text comes from the bundle check and passes through the client with only the "crypto
  // error" prefix, so this also pins down which check failed.
  EXPECT_EQ(mismatch.error().to_string(), "crypto error: peer identifier does not match public identity keys");
}

TEST_F(LanClientTest, EndpointWithBlanksAndSlashesAsksTheSamePath) {
  peer_.set_answer(HttpResponse::json(200, json::to_compact(valid_bundle(identity_))));
  ASSERT_TRUE(run_blocking(runtime_.executor(), fetch_lan_peer_bundle(" " + peer_.endpoint() + "// ")).has_value());
  ASSERT_TRUE(run_blocking(runtime_.executor(), fetch_lan_peer_bundle(peer_.endpoint())).has_value());
  // Without normalizing, the slashes would end up in front of the route and the first path would
  // differ.
  EXPECT_EQ(peer_.paths(), (std::vector<std::string>{"/lan/bundle", "/lan/bundle"}));
}

TEST_F(LanClientTest, SendCountsEvery2xxAsDelivered) {
  const crypto::WireEnvelope envelope{"env-9", identity_.peer_id(), "quor_b", 5, "eyJ4IjoxfQ=="};
  // 204 carries no body at all, which shows that delivery is judged by the status alone.
  for (std::uint16_t status : {200, 202, 204}) {
    peer_.set_answer(HttpResponse::empty(status));
    auto sent = run_blocking(runtime_.executor(), send_direct_lan_envelope(peer_.endpoint(), identity_, envelope));
    EXPECT_TRUE(sent.has_value()) << status;
  }
  EXPECT_EQ(peer_.paths().back(), "/lan/envelope");
  // Reads what the last of the three sends posted, to show that the envelope arrives unchanged
  // inside the signed request.
  auto submission = json::from_text<SendEnvelopeRequest>(peer_.last_body());
  ASSERT_TRUE(submission.has_value());
  EXPECT_EQ(submission->envelope, envelope);

  peer_.set_answer(HttpResponse::text(401, "no"));
  auto refused = run_blocking(runtime_.executor(), send_direct_lan_envelope(peer_.endpoint(), identity_, envelope));
  ASSERT_FALSE(refused.has_value());
  // Both the status and the text of the answer must survive into the error.
  EXPECT_EQ(refused.error(), NetError(NetError::RelayRejected{401, "no"}));
}

TEST_F(LanClientTest, UnreachablePeersAreHttpErrors) {
  // Nothing listens on a port that was just released.
  std::uint16_t closed_port = 0;
  {
    // The inner block ends the listener's life, so the port is closed before the fetch below tries
    // it.
    auto listener = HttpListener::bind(runtime_.executor(), "127.0.0.1:0");
    closed_port = listener->port();
  }
  auto refused = run_blocking(runtime_.executor(),
                              fetch_lan_peer_bundle("http://127.0.0.1:" + std::to_string(closed_port)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<NetError::Http>()) << refused.error();

  // A peer that takes the connection and never answers runs into the total time-out.
  auto silent = HttpListener::bind(runtime_.executor(), "127.0.0.1:0");
  // The first value is the connect limit, the second the total. Short limits keep the test quick:
  // with no answer coming, the call ends after about 200 ms instead of the default 6 seconds.
  LanClientTiming quick{100ms, 200ms};
  const crypto::WireEnvelope envelope{"env-9", identity_.peer_id(), "quor_b", 5, "eyJ4IjoxfQ=="};
  auto timed_out = run_blocking(runtime_.executor(),
                                send_direct_lan_envelope("http://127.0.0.1:" + std::to_string(silent->port()),
                                                         identity_, envelope, quick));
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_TRUE(timed_out.error().is<NetError::Http>()) << timed_out.error();

  // Normalizing does not validate, so "not a url/lan/bundle" reaches the HTTP client, and its
  // refusal must come back as an error value like any other transport failure.
  auto bad_url = run_blocking(runtime_.executor(), fetch_lan_peer_bundle("not a url"));
  ASSERT_FALSE(bad_url.has_value());
  EXPECT_TRUE(bad_url.error().is<NetError::Http>()) << bad_url.error();
}

TEST_F(LanClientTest, IgnoresProxyVariables) {
  // A proxy that refuses everything would break the call if it were used.
  ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
  peer_.set_answer(HttpResponse::json(200, json::to_compact(valid_bundle(identity_))));
  // The fetch creates its client inside the call, while the variables are set, so a client that
  // read them would see them here.
  auto bundle = run_blocking(runtime_.executor(), fetch_lan_peer_bundle(peer_.endpoint()));
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("http_proxy");
  ::unsetenv("ALL_PROXY");
  // Checked only after the variables are removed, as they belong to the whole process and would
  // reach later tests.
  EXPECT_TRUE(bundle.has_value()) << bundle.error();
}

}  // namespace
}  // namespace quorvane::net
