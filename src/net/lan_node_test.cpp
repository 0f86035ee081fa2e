/*
 * Runs real nodes on the loopback interface and checks them from outside, through HTTP requests
 * and UDP datagrams. The fixture starts each node on a shared three-thread run time and keeps the
 * application's end of the envelope queue, so a test can read what was accepted or drop the queue
 * altogether. Effects of background tasks are awaited by polling with a deadline. Where a test
 * needs the node held at a certain moment, a latch reports that the moment has come and a promise
 * lets the blocked code go on.
 */
#include "net/lan_node.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "net/lan_client.hpp"
#include "net/loopback_probe.hpp"
#include "net/request_signing.hpp"

namespace quorvane::net {
namespace {

using namespace std::chrono_literals;
using testing::fetch;
using testing::request_text;
using testing::run_blocking;

struct User {
  std::string name;
  crypto::IdentityKeyPair identity = crypto::IdentityKeyPair::generate();
  // Made from `identity`, which therefore has to be declared before it: members are initialised in
  // declaration order.
  crypto::SignedPreKeyPair signed_prekey = identity.generate_signed_prekey(1);

  crypto::PreKeyBundle bundle(bool with_extras = false) const {
    std::optional<crypto::PublicOneTimePreKey> opk;
    std::optional<std::string> relay;
    if (with_extras) {
      opk = crypto::PublicOneTimePreKey{7, signed_prekey.public_key};
      relay = "http://127.0.0.1:1/relay";
    }
    return crypto::PreKeyBundle::build(identity, name, signed_prekey, opk, relay);
  }
};

// Time and payload are fixed, so a received envelope can be compared as a whole with the one sent.
// The sender id comes from the same key pair the tests sign with.
crypto::WireEnvelope envelope_from(const User& sender, std::string to, std::string id = "env-1") {
  return crypto::WireEnvelope{std::move(id), sender.identity.peer_id(), std::move(to), 1'700'000'000'000,
                              "eyJ4IjoxfQ=="};
}

// Polls `condition` every few milliseconds for at most `limit`.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look, so that a condition which came true during the final sleep still counts. A
  // condition may thus run once more after the deadline, which matters for those that send or
  // start something.
  return condition();
}

// A running node with its envelope queue; the provider's answer can be changed.
struct RunningNode {
  User user;
  // Shared with the provider's closure, which the node's tasks may still hold when this struct is
  // gone.
  std::shared_ptr<std::atomic<bool>> offers_bundle = std::make_shared<std::atomic<bool>>(true);
  // Optional so that a test can destroy the receiving end while the node runs.
  std::optional<UnboundedReceiver<crypto::WireEnvelope>> inbox;
  // Resetting it drops the shutdown sender with it, which stops the node.
  std::optional<LanP2pHandle> handle;

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(handle->http_port); }
};

class LanNodeTest : public ::testing::Test {
 protected:
  std::unique_ptr<RunningNode> start_node(std::string name, std::uint16_t discovery_port,
                                          BundleProvider provider = nullptr, LanNodeOptions options = {},
                                          std::optional<boost::asio::any_io_executor> executor = std::nullopt) {
    auto node = std::make_unique<RunningNode>();
    node->user.name = std::move(name);
    if (!provider) {
      // The closure owns a copy of the bundle and a share of the flag, so it never reaches into
      // `node` from the worker's thread.
      provider = [bundle = node->user.bundle(), offers = node->offers_bundle]() -> std::optional<crypto::PreKeyBundle> {
        if (!offers->load()) return std::nullopt;
        return bundle;
      };
    }
    auto [tx, rx] = make_unbounded_queue<crypto::WireEnvelope>();
    node->inbox.emplace(std::move(rx));
    // These three replace whatever the test put into `options`. Beacons stay on this machine and
    // come every 20 ms instead of every 4 s, which keeps the polling short.
    options.discovery_port = discovery_port;
    options.beacon_destinations = {"127.0.0.1"};
    options.beacon_period = 20ms;
    // The identity is passed as a copy; the test keeps its own to compare ids and to sign with.
    auto handle = start_lan_p2p_node(executor.value_or(runtime_.executor()), node->user.identity, node->user.name, std::move(provider),
                                     std::move(tx), options);
    EXPECT_TRUE(handle.has_value());
    node->handle.emplace(std::move(*handle));
    return node;
  }

  // Three threads, fewer than the four bundle requests that AStuckBundleProviderHoldsNoIoThread
  // keeps waiting. Raising this number above that bound would let that test pass even if the
  // provider ran on these threads.
  testing::TestRuntime runtime_{3};
  std::uint16_t discovery_port_ = testing::free_udp_port();
};

TEST_F(LanNodeTest, ServesTheBundleAndFollowsTheProvider) {
  auto node = start_node("Ann", discovery_port_);
  ASSERT_NE(node->handle->http_port, 0);

  auto bundle = run_blocking(runtime_.executor(), fetch_lan_peer_bundle(node->endpoint()));
  ASSERT_TRUE(bundle.has_value()) << bundle.error();
  EXPECT_EQ(*bundle, node->user.bundle());

  // The provider is asked again for each request, so the change shows in the next one without a
  // restart.
  node->offers_bundle->store(false);
  auto missing = run_blocking(runtime_.executor(), fetch_lan_peer_bundle(node->endpoint()));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), NetError(NetError::RelayRejected{503, ""}));

  node->offers_bundle->store(true);
  auto raw = fetch(node->handle->http_port, request_text("GET", "/lan/bundle"));
  ASSERT_TRUE(raw.has_value()) << raw.error();
  EXPECT_EQ(raw->status, 200u);
  EXPECT_EQ(raw->header("content-type"), "application/json");
  // This bundle was built without a one-time prekey and a relay, and such fields must be left out
  // of the JSON altogether, not written as null.
  EXPECT_EQ(raw->body.find("\"opk\""), std::string::npos);
  EXPECT_EQ(raw->body.find("\"relay_url\""), std::string::npos);
  EXPECT_EQ(raw->body, json::to_compact(node->user.bundle()));
}

// The application starts the node from a command's task, which runs on a
// strand; the node's connections must not queue on that strand, so a request
// is answered while the strand is busy.
TEST_F(LanNodeTest, ServesWhileTheStrandThatStartedItIsBusy) {
  const auto strand = boost::asio::make_strand(runtime_.executor());
  auto node = start_node("Ann", discovery_port_, nullptr, {}, strand);
  std::promise<void> release;
  std::latch holding(1);
  boost::asio::post(strand, [&holding, released = release.get_future()] {
    holding.count_down();
    released.wait();
  });
  // Waits until the strand is really occupied; otherwise the request could be answered before the
  // block took hold, and the test would show nothing.
  holding.wait();
  // The strand is let go only after this call, so a connection queued on it would run into the 3 s
  // limit.
  const auto answer = fetch(node->handle->http_port, request_text("GET", "/lan/bundle"), 3s);
  release.set_value();
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->status, 200u);
}

TEST_F(LanNodeTest, AcceptsSignedEnvelopesForAnyRecipient) {
  auto node = start_node("Ann", discovery_port_);
  User sender{"Bo"};
  const auto to_someone_else = envelope_from(sender, "quor_000000000000000000000000");
  // The slash and the space after the endpoint are part of the test: the client has to cope with
  // both.
  auto sent = run_blocking(runtime_.executor(),
                           send_direct_lan_envelope(node->endpoint() + "/ ", sender.identity, to_someone_else));
  ASSERT_TRUE(sent.has_value()) << sent.error();
  // Needs no polling, because the node queues the envelope before it answers 202.
  auto received = node->inbox->try_receive();
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(*received, to_someone_else);
}

TEST_F(LanNodeTest, RefusesWhatDoesNotVerifyOrIsNotARequest) {
  auto node = start_node("Ann", discovery_port_);
  User sender{"Bo"};
  const auto port = node->handle->http_port;

  auto tampered = sign_envelope_request(sender.identity, envelope_from(sender, node->user.identity.peer_id()));
  // Changed after signing, so the signature no longer fits the contents.
  tampered.envelope.sent_at_ms += 1;
  const std::string tampered_json = json::to_compact(tampered);
  // Correctly signed, so the 415 case can fail only for its content type.
  const std::string valid_json =
      json::to_compact(sign_envelope_request(sender.identity, envelope_from(sender, "quor_x")));

  struct Case {
    const char* what;
    std::string request;
    unsigned status;
  };
  // The two body errors differ: the cut-off text cannot be parsed at all (400), while the empty
  // envelope is good JSON without the needed fields (422). A known path with the wrong method
  // gives 405, an unknown path 404.
  const std::vector<Case> cases = {
      {"a changed field", request_text("POST", "/lan/envelope", "application/json", tampered_json), 401},
      {"no JSON content type", request_text("POST", "/lan/envelope", "text/plain", valid_json), 415},
      {"not JSON", request_text("POST", "/lan/envelope", "application/json", "{\"envelope\":"), 400},
      {"not a request", request_text("POST", "/lan/envelope", "application/json", R"({"envelope":{}})"), 422},
      {"GET on the envelope route", request_text("GET", "/lan/envelope"), 405},
      {"POST on the bundle route", request_text("POST", "/lan/bundle", "application/json", "{}"), 405},
      {"another path", request_text("GET", "/lan/other"), 404},
  };
  for (const auto& c : cases) {
    auto answer = fetch(port, c.request);
    ASSERT_TRUE(answer.has_value()) << c.what << ": " << answer.error();
    EXPECT_EQ(answer->status, c.status) << c.what;
    if (c.status == 401) {
      EXPECT_EQ(answer->body, "");
    }
  }
  // One look covers all the cases: had any of them been queued, it would be found here.
  EXPECT_FALSE(node->inbox->try_receive().has_value());
}

TEST_F(LanNodeTest, BodyLimitIsExactly327680Bytes) {
  auto node = start_node("Ann", discovery_port_);
  User sender{"Bo"};
  std::string body = json::to_compact(sign_envelope_request(sender.identity, envelope_from(sender, "quor_x")));
  ASSERT_LT(body.size(), kLanBodyLimitBytes);
  // Padding brings the body to exactly 5 * 65,536 = 327,680 bytes and leaves the signed content as
  // it was. The byte added further down makes 327,681, the smallest body that must be refused.
  body.resize(kLanBodyLimitBytes, ' ');  // white space after the value is allowed

  auto exact = fetch(node->handle->http_port, request_text("POST", "/lan/envelope", "application/json", body));
  ASSERT_TRUE(exact.has_value()) << exact.error();
  EXPECT_EQ(exact->status, 202u);

  body.push_back(' ');
  auto over = fetch(node->handle->http_port, request_text("POST", "/lan/envelope", "application/json", body));
  ASSERT_TRUE(over.has_value()) << over.error();
  EXPECT_EQ(over->status, 413u);
  // One envelope and no second: the body at the limit was queued, the longer one was not.
  EXPECT_TRUE(node->inbox->try_receive().has_value());
  EXPECT_FALSE(node->inbox->try_receive().has_value());
}

TEST_F(LanNodeTest, AnswersServiceUnavailableOnceTheInboxIsGone) {
  auto node = start_node("Ann", discovery_port_);
  // With the receiver gone the node's `send` returns false, which it answers with an empty 503.
  node->inbox.reset();
  User sender{"Bo"};
  auto sent = run_blocking(runtime_.executor(),
                           send_direct_lan_envelope(node->endpoint(), sender.identity, envelope_from(sender, "quor_x")));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), NetError(NetError::RelayRejected{503, ""}));
}

TEST_F(LanNodeTest, TwoNodesFindAndReachEachOther) {
  // Only the first node can hear on the discovery port; the second reaches the
  // first through its explicit endpoint.
  auto ann = start_node("Ann", discovery_port_);
  auto bo = start_node("Bo", discovery_port_);

  ASSERT_TRUE(eventually([&] { return ann->handle->discovered_peers().size() == 1; }));
  const auto peers = ann->handle->discovered_peers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].peer_id, bo->user.identity.peer_id());
  EXPECT_EQ(peers[0].display_name, "Bo");
  // The URL found through the beacon has to be usable as it stands, as the requests below take it
  // from here.
  EXPECT_EQ(peers[0].endpoint_url, bo->endpoint());
  // Bo's node started although his receiver could not have the port; only his list stays empty.
  EXPECT_TRUE(bo->handle->discovered_peers().empty());

  auto bo_bundle = run_blocking(runtime_.executor(), fetch_lan_peer_bundle(peers[0].endpoint_url));
  ASSERT_TRUE(bo_bundle.has_value()) << bo_bundle.error();
  EXPECT_EQ(bo_bundle->peer_id, bo->user.identity.peer_id());
  const auto to_bo = envelope_from(ann->user, bo_bundle->peer_id, "env-to-bo");
  auto delivered = run_blocking(runtime_.executor(),
                                send_direct_lan_envelope(peers[0].endpoint_url, ann->user.identity, to_bo));
  ASSERT_TRUE(delivered.has_value()) << delivered.error();
  EXPECT_EQ(bo->inbox->try_receive(), to_bo);

  auto ann_bundle = run_blocking(runtime_.executor(), fetch_lan_peer_bundle(ann->endpoint()));
  ASSERT_TRUE(ann_bundle.has_value()) << ann_bundle.error();
  const auto to_ann = envelope_from(bo->user, ann_bundle->peer_id, "env-to-ann");
  delivered = run_blocking(runtime_.executor(), send_direct_lan_envelope(ann->endpoint(), bo->user.identity, to_ann));
  ASSERT_TRUE(delivered.has_value()) << delivered.error();
  EXPECT_EQ(ann->inbox->try_receive(), to_ann);

  // Ann hears her own beacons all along and never lists herself.
  for (const auto& peer : ann->handle->discovered_peers()) {
    EXPECT_NE(peer.peer_id, ann->user.identity.peer_id());
  }
}

TEST_F(LanNodeTest, DropsBeaconsThatAreNotValid) {
  auto node = start_node("Ann", discovery_port_);
  User mallory{"Mallory"};
  User other{"Other"};
  const std::int64_t now = system_clock().now_ms();

  // Three beacons are altered after signing: one in its version, one in its peer id, one in its
  // port. The second claims the id of Other, whose own beacon below must still be listed with its
  // own name and port.
  auto version_two = build_signed_lan_beacon(mallory.identity, "Mallory", 4000, now);
  version_two.version = 2;
  auto wrong_keys = build_signed_lan_beacon(mallory.identity, "Mallory", 4000, now);
  wrong_keys.peer_id = other.identity.peer_id();
  auto other_port = build_signed_lan_beacon(mallory.identity, "Mallory", 4000, now);
  other_port.http_port = 4001;
  // Unaltered since signing, but the name alone has 3,000 letters and the receiver reads at most
  // 2,048 bytes, so the JSON arrives cut off.
  const auto too_long = build_signed_lan_beacon(mallory.identity, std::string(3000, 'm'), 4000, now);
  for (const auto& datagram : {json::to_compact(version_two), json::to_compact(wrong_keys), json::to_compact(other_port),
                               json::to_compact(too_long), std::string("not json")}) {
    testing::send_datagram(discovery_port_, datagram);
  }
  // Datagrams are handled in order, so once this one is listed the others were seen.
  testing::send_datagram(discovery_port_,
                         json::to_compact(build_signed_lan_beacon(other.identity, "Other", 4002, now)));
  ASSERT_TRUE(eventually([&] { return !node->handle->discovered_peers().empty(); }));
  const auto peers = node->handle->discovered_peers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].display_name, "Other");
  // The port comes from the beacon; the host can only come from the datagram's source address, as
  // no address is given when the beacon is built.
  EXPECT_EQ(peers[0].endpoint_url, "http://127.0.0.1:4002");
}

TEST_F(LanNodeTest, AFloodOfFreshIdentitiesStaysWithinTheBound) {
  constexpr std::size_t kBound = 8;
  const User carol{"Carol"};  // a contact, beaconing only after the flood
  LanNodeOptions options;
  options.max_discovered_peers = kBound;
  options.preferred_peers = {carol.identity.peer_id()};
  auto ann = start_node("Ann", discovery_port_, nullptr, options);
  auto bo = start_node("Bo", discovery_port_);
  // Bo has to be listed before the flood starts, since the test shows that newcomers do not push
  // out a peer already known.
  ASSERT_TRUE(eventually([&] { return ann->handle->discovered_peer(bo->user.identity.peer_id()).has_value(); }));

  // 300 new ids compete for 8 places. Their beacons are properly signed and fresh, so only the
  // table's bound keeps them out.
  for (int i = 0; i < 300; ++i) {
    const auto minted = crypto::IdentityKeyPair::generate();
    testing::send_datagram(discovery_port_,
                           json::to_compact(build_signed_lan_beacon(minted, "flood", 4000, system_clock().now_ms())));
  }
  // Datagrams are handled in order: once Carol is listed the flood was seen.
  // She beacons again until then, as a datagram may be lost in the flood.
  ASSERT_TRUE(eventually([&] {
    testing::send_datagram(discovery_port_, json::to_compact(build_signed_lan_beacon(carol.identity, "Carol", 4001,
                                                                                     system_clock().now_ms())));
    return ann->handle->discovered_peer(carol.identity.peer_id()).has_value();
  }));
  // The table's own size is read first, because `discovered_peers` prunes and could hide an
  // overfull table.
  EXPECT_LE(ann->handle->peers->size(), kBound);
  EXPECT_LE(ann->handle->discovered_peers().size(), kBound);
  // Bo is no preferred peer, yet he must have kept his place through the flood and Carol's
  // arrival.
  const auto found_bo = ann->handle->discovered_peer(bo->user.identity.peer_id());
  ASSERT_TRUE(found_bo.has_value());
  EXPECT_EQ(found_bo->endpoint_url, bo->endpoint());
}

TEST_F(LanNodeTest, ShutdownStopsServerAndSockets) {
  // Runs once with the signal sent and once with the handle merely dropped; both have to stop the
  // node.
  for (bool drop_without_signal : {false, true}) {
    const auto udp_port = testing::free_udp_port();
    auto node = start_node("Ann", udp_port);
    // Copied now, because the handle may be gone when the port is probed.
    const auto http_port = node->handle->http_port;
    // Both ports are seen in use first, so the waits below cannot succeed just because nothing
    // ever listened.
    ASSERT_TRUE(testing::accepts_connections(http_port));
    ASSERT_FALSE(testing::udp_port_bindable(udp_port));
    if (drop_without_signal) {
      node->handle.reset();
    } else {
      node->handle->shutdown_tx.send(true);
    }
    EXPECT_TRUE(eventually([&] { return !testing::accepts_connections(http_port); })) << drop_without_signal;
    EXPECT_TRUE(eventually([&] { return testing::udp_port_bindable(udp_port); })) << drop_without_signal;
  }
}

TEST_F(LanNodeTest, RequestInProgressCompletesAfterShutdown) {
  // Counts down once and must not go below zero, so this provider is good for a single request.
  std::latch entered(1);
  std::promise<void> release;
  // `BundleProvider` is a `std::function` and needs a copyable closure; a shared future can be
  // copied, a plain one cannot.
  auto released = release.get_future().share();
  User ann{"Ann"};
  auto node = start_node("Ann", discovery_port_, [&entered, released, bundle = ann.bundle()] {
    entered.count_down();
    released.wait();
    return std::optional<crypto::PreKeyBundle>(bundle);
  });
  const auto port = node->handle->http_port;
  // On a thread of its own, as `fetch` blocks until the provider is released further down.
  auto pending = std::async(std::launch::async, [port] { return fetch(port, request_text("GET", "/lan/bundle")); });
  // The request has to be inside the provider before the stop is sent; otherwise the server might
  // close without having taken it.
  entered.wait();
  node->handle->shutdown_tx.send(true);
  // The listener closes while the request is still held, so stopping does not wait for requests in
  // progress.
  EXPECT_TRUE(eventually([&] { return !testing::accepts_connections(port); }));
  release.set_value();
  auto answer = pending.get();
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->status, 200u);
}

// A provider stuck on the vault holds no I/O thread: envelopes are still
// taken while bundle requests wait, and the waiting requests are bounded.
TEST_F(LanNodeTest, AStuckBundleProviderHoldsNoIoThread) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> calls{0};
  User ann{"Ann"};
  LanNodeOptions options;
  options.max_waiting_bundle_requests = 4;
  auto node = start_node(
      "Ann", discovery_port_,
      [&calls, released, bundle = ann.bundle()] {
        ++calls;
        released.wait();
        return std::optional<crypto::PreKeyBundle>(bundle);
      },
      options);
  const auto port = node->handle->http_port;
  // More requests than the run time has threads (3), added until one is
  // turned away: however slowly they reach the node, exactly the bound
  // wait, and every later one is answered "busy" at once.
  std::vector<std::shared_future<std::optional<testing::ProbeAnswer>>> requests;
  // A shared future can be read repeatedly, so looking here leaves the answers for the final loop.
  // A request that failed without an answer does not count as turned away.
  const auto turned_away = [&] {
    return std::ranges::any_of(requests, [](auto& request) {
      if (request.wait_for(0s) != std::future_status::ready) return false;
      const auto& answer = request.get();
      return answer && answer->status == 503u;
    });
  };
  // Each poll without a refusal adds one more request. With a bound of 4, the first four to reach
  // the node wait, and the next one gets the 503 that ends the loop.
  ASSERT_TRUE(eventually([&] {
    if (turned_away()) return true;
    requests.push_back(std::async(std::launch::async, [port] {
                         // The 30 s limit outlasts the 5 s of polling, so held requests do not
                         // give up before the release.
                         auto answer = fetch(port, request_text("GET", "/lan/bundle"), 30s);
                         return answer ? std::optional(std::move(*answer)) : std::nullopt;
                       }).share());
    return false;
  }));

  User sender{"Bo"};
  // Has to succeed before the release below, while four bundle requests are still held.
  auto sent = run_blocking(runtime_.executor(),
                           send_direct_lan_envelope(node->endpoint(), sender.identity, envelope_from(sender, "quor_x")));
  EXPECT_TRUE(sent.has_value()) << sent.error();

  release.set_value();
  std::size_t served = 0;
  for (auto& request : requests) {
    const auto& answer = request.get();
    ASSERT_TRUE(answer.has_value());
    if (answer->status == 503u) {
      // The text tells a refusal by the limit from the empty 503 of a provider without a bundle.
      EXPECT_EQ(answer->body, kLanBundleBusy);
    } else {
      EXPECT_EQ(answer->status, 200u);
      ++served;
    }
  }
  // `start_node` took a copy of the options, so the bound can still be read here.
  EXPECT_EQ(served, options.max_waiting_bundle_requests);
}

TEST_F(LanNodeTest, AFullInboxRefusesUntilTheApplicationReads) {
  LanNodeOptions options;
  options.max_queued_envelopes = 2;
  auto node = start_node("Ann", discovery_port_, nullptr, options);
  User sender{"Bo"};
  auto send = [&](const std::string& id) {
    return run_blocking(runtime_.executor(), send_direct_lan_envelope(node->endpoint(), sender.identity,
                                                                      envelope_from(sender, "quor_x", id)));
  };
  EXPECT_TRUE(send("e1").has_value());
  EXPECT_TRUE(send("e2").has_value());
  // With a limit of 2, e1 and e2 found 0 and 1 envelopes queued and were taken; e3 finds 2 and is
  // refused.
  auto refused = send("e3");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), NetError(NetError::RelayRejected{429, std::string(kLanInboxFull)}));
  // Taking one envelope leaves 1 queued, which makes room for e4.
  ASSERT_TRUE(node->inbox->try_receive().has_value());
  EXPECT_TRUE(send("e4").has_value());
}

TEST_F(LanNodeTest, ListenerFailureIsAnIoError) {
  auto [tx, rx] = make_unbounded_queue<crypto::WireEnvelope>();
  LanNodeOptions options;
  options.discovery_port = discovery_port_;
  options.beacon_destinations = {"127.0.0.1"};
  // The port is not a number, so `bind` fails and the start returns before it creates the peer
  // table, the server or a beacon task.
  options.http_bind_address = "127.0.0.1:notaport";
  auto handle = start_lan_p2p_node(runtime_.executor(), crypto::IdentityKeyPair::generate(), "Ann",
                                   [] { return std::optional<crypto::PreKeyBundle>{}; }, std::move(tx), options);
  ASSERT_FALSE(handle.has_value());
  EXPECT_TRUE(handle.error().is<NetError::Io>());
  // The listener's own message must come through, with only the error kind put in front.
  EXPECT_EQ(handle.error().to_string(), "io error: invalid port value");
  // The queue's sender went with the failed start.
  EXPECT_TRUE(rx.closed());
}

}  // namespace
}  // namespace quorvane::net
