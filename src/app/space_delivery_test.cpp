// Which server and token a workspace's envelopes use, by policy, and that a
// token never follows a fallback to another server; which bundles the
// missing-bundle fetch keeps.

#include "app/space_delivery.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/commands/space_command_testkit.hpp"
#include "app/peers_testkit.hpp"
#include "app/relay_defaults.hpp"
#include "app/transports.hpp"
#include "store/contacts.hpp"
#include "store/space/space_lifecycle.hpp"
#include "store/space/space_membership.hpp"
#include "store/space/space_reading.hpp"

namespace quorvane::app {
namespace {

using store::space::SpaceRoutingConfig;
using store::space::SpaceTransportPolicy;

// These stand for the workspace's own server and the profile's relay. They are different hosts, so
// a token turning up with the wrong one shows as a mismatch.
constexpr std::string_view kOwn = "https://own.example/relay";
constexpr std::string_view kProfile = "https://profile.example";
// A std::string rather than a view, so that a case can append "/" to it and so spell the same
// relay another way.
const std::string kHosted(kDefaultHostedRelayUrl);

// One row: what the workspace configures, the profile's relay URL, and the route that must come
// out. The profile's token is no column, because the loop passes the same "profile-token" for each
// row; an empty expected token therefore means it was withheld.
struct RouteCase {
  std::string_view label;
  SpaceTransportPolicy policy;
  std::optional<std::string> own_url;
  std::optional<std::string> own_token;
  bool allow_lan = false;
  std::string profile_url;
  EffectiveSpaceRoute expected;
};

TEST(ResolveEffectiveServer, FollowsThePolicyAndKeepsEachTokenWithItsServer) {
  using P = SpaceTransportPolicy;
  const std::string own(kOwn);
  const std::string profile(kProfile);
  const std::vector<RouteCase> cases = {
      {"hosted: own URL and token", P::ZinthoralServer, own, "ws-token", false, profile, {own, "ws-token", false}},
      {"hosted: no URL ignores the profile's relay", P::ZinthoralServer, {}, {}, true, profile, {kHosted, {}, false}},
      {"hosted: own token never goes to the hosted relay", P::ZinthoralServer, {}, "ws-token", false, "",
       {kHosted, {}, false}},
      {"hosted: the profile on the hosted relay keeps its token", P::ZinthoralServer, {}, {}, false, kHosted + "/",
       {kHosted, "profile-token", false}},
      {"hybrid: own URL, profile token stays home", P::Hybrid, own, {}, false, profile, {own, {}, true}},
      {"hybrid: own URL equal to the profile's", P::Hybrid, profile + "/", {}, false, " " + profile + " ",
       {profile + "/", "profile-token", true}},
      {"hybrid: profile relay trimmed", P::Hybrid, {}, {}, false, "  " + profile + "  ", {profile, "profile-token", true}},
      {"hybrid: own token never goes to the profile's relay", P::Hybrid, {}, "ws-token", false, profile,
       {profile, "profile-token", true}},
      {"hybrid: nothing configured", P::Hybrid, {}, {}, false, "   ", {kHosted, {}, true}},
      {"custom: own URL, LAN by flag", P::CustomServer, own, "ws-token", true, profile, {own, "ws-token", true}},
      {"custom: falls back to the profile", P::CustomServer, {}, {}, false, profile, {profile, "profile-token", false}},
      {"custom: no server anywhere", P::CustomServer, {}, "ws-token", true, "", {{}, {}, true}},
      {"LAN only: never a server", P::LanOnly, own, "ws-token", false, profile, {{}, {}, true}},
  };
  for (const auto& c : cases) {
    const SpaceRoutingConfig config{
        .transport_policy = c.policy, .relay_url = c.own_url, .relay_token = c.own_token, .allow_lan_hybrid = c.allow_lan};
    // The URL goes in as the row has it, blanks and trailing slash included, since trimming and
    // comparing are part of what is tested.
    const auto route = resolve_effective_server(config, c.profile_url, "profile-token");
    // EXPECT with the label, so that one failing row is named and the rows after it still run.
    EXPECT_EQ(route.server_url, c.expected.server_url) << c.label;
    EXPECT_EQ(route.token, c.expected.token) << c.label;
    EXPECT_EQ(route.lan_allowed, c.expected.lan_allowed) << c.label;
  }
}

// A discovered LAN entry for `peer_id` at `endpoint`, as if its beacon had been heard.
void hear_beacon(AppState& state, const std::string& peer_id, std::uint16_t http_port) {
  net::LanBeacon beacon;
  beacon.peer_id = peer_id;
  beacon.display_name = "heard";
  beacon.http_port = http_port;
  beacon.timestamp_ms = system_clock().now_ms();
  // The table of peers belongs to the LAN node, so the profile's node must have been started
  // before this is called.
  auto node = state.lan_node.lock();
  // A failed ASSERT leaves only this helper, which is why callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE.
  ASSERT_TRUE((**node)->peers->record(beacon, "127.0.0.1"));
}

// Writes the member's row straight into the vault, with the profile's real public keys but without
// an invitation. The workspace then has a member whose contact is still missing, which is the
// state the fetch is there for.
void add_member(AppState& state, const std::string& space_id, testing::SpaceProfile& who) {
  auto vault = state.vault->lock();
  const auto identity = who.identity();
  const crypto::group::SpaceMemberRecord member{.peer_id = who.peer_id(),
                                                .display_name = "member",
                                                .ik_sign_pub = identity.ik_sign_pub(),
                                                .ik_dh_pub = identity.ik_dh_pub(),
                                                .role = crypto::group::SpaceRole::Member,
                                                .joined_epoch = 1,
                                                .joined_at_ms = 1};
  ASSERT_TRUE(store::space::upsert_space_member_row(**vault, space_id, member));
}

// Carol's workspace gets members she has no contact for, and beacons decide which endpoint is
// asked for each. Both runs use Alice's node, so only the member asked for differs between the
// refused bundle and the kept one.
TEST(HydrateMissingMemberBundles, KeepsOnlyTheBundleOfTheMemberAsked) {
  testing::TempDir dir;
  testing::SpaceProfile carol(dir.path(), "carol", "Carol");
  testing::SpaceProfile alice(dir.path(), "alice", "Alice");
  testing::SpaceProfile bob(dir.path(), "bob", "Bob");
  const std::string space = carol.ok("create_space", {{"name", "LAN"}, {"transportPolicy", "lan_only"}})["space_id"];
  const auto discovery_port = testing::free_udp_port();
  testing::start_profile_lan_node(carol, discovery_port);
  const auto alice_node = testing::start_profile_lan_node(alice, testing::free_udp_port());
  // Takes the digits after the last colon: an endpoint ending in ":40123" gives 40123.
  const auto alice_port = static_cast<std::uint16_t>(std::stoi(alice_node.endpoint.substr(alice_node.endpoint.rfind(':') + 1)));
  // Takes the vault lock for this one read and gives it back on return, so it is not held while a
  // fetch runs. The inner optional says whether the contact exists; a failed read throws from
  // value() instead of passing for a missing contact.
  const auto contact_of = [&](const std::string& peer_id) {
    auto vault = carol.state().vault->lock();
    return store::get_contact(**vault, peer_id).value();
  };

  // Bob is heard at an endpoint that answers with Alice's bundle.
  add_member(carol.state(), space, bob);
  ASSERT_NO_FATAL_FAILURE(hear_beacon(carol.state(), bob.peer_id(), alice_port));
  testing::run_on(carol.app().executor(), hydrate_missing_member_bundles(carol.state(), space));
  // Both must be missing: Alice was not the member asked for, and her keys must not be stored
  // under Bob's name.
  EXPECT_FALSE(contact_of(alice.peer_id()).has_value());
  EXPECT_FALSE(contact_of(bob.peer_id()).has_value());

  // Alice heard at her own endpoint becomes a contact with it.
  add_member(carol.state(), space, alice);
  // Bob is still a member whose beacon named Alice's port, so this run also shows that his entry
  // does not keep Alice from being stored.
  ASSERT_NO_FATAL_FAILURE(hear_beacon(carol.state(), alice.peer_id(), alice_port));
  testing::run_on(carol.app().executor(), hydrate_missing_member_bundles(carol.state(), space));
  const auto stored = contact_of(alice.peer_id());
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->lan_endpoint, alice_node.endpoint);
}

// A server on 127.0.0.1 that closes every connection as soon as it takes
// it, counting them: a relay that never answers, without a time-out to wait.
class ClosingServer {
 public:
  // The address starts zeroed, so port 0 lets the system pick a free one, and getsockname reads it
  // back for the URL. The thread starts last, when the socket listens and the URL is set. The
  // checks are EXPECTs because a constructor cannot use ASSERT.
  ClosingServer() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    socklen_t length = sizeof(address);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  // A copy would share the descriptor, and the thread holds this object's address.
  ClosingServer(const ClosingServer&) = delete;
  ClosingServer& operator=(const ClosingServer&) = delete;
  // The thread is joined before the socket is closed, so the loop never polls a closed or reused
  // descriptor. The flag is seen after one poll, about 10 ms at most.
  ~ClosingServer() {
    stopping_ = true;
    acceptor_.join();
    ::close(listener_);
  }

  const std::string& url() const { return url_; }
  int connections() const { return connections_.load(); }

 private:
  void accept_loop() {
    while (!stopping_) {
      pollfd ready{.fd = listener_, .events = POLLIN, .revents = 0};
      // A blocking accept would not notice stopping_ while no client comes; the 10 ms limit brings
      // the loop back to its condition.
      if (::poll(&ready, 1, 10) == 1) {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd >= 0) {
          // Counted before the close, so a client that has seen its connection end is already in
          // the count. The exact comparison in the delivery test needs this.
          ++connections_;
          ::close(fd);
        }
      }
    }
  }

  int listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::string url_;
  // Both atomics are shared between the test's thread and the acceptor's.
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
};

// Ann's workspace on `relay_url` with Bob and Cy invited: the welcomes and
// the commit telling Bob of Cy, not yet delivered.
struct InvitedSpace {
  std::string space_id;
  std::vector<store::space::OutgoingSpaceEnvelope> envelopes;
};

InvitedSpace invite_two(testing::TestProfile& ann, testing::TestProfile& bob, testing::TestProfile& cy,
                        store::space::SpaceTransportPolicy policy, const std::string& relay_url) {
  testing::introduce(ann, bob);
  testing::introduce(ann, cy);
  auto vault = ann.state->vault->lock();
  auto space = store::space::create_space(
      **vault, store::space::NewSpace{.name = "Team", .transport_policy = policy, .relay_url = relay_url});
  EXPECT_TRUE(space) << space.error();
  InvitedSpace invited{.space_id = space->space_id, .envelopes = {}};
  // The order makes the three envelopes: inviting Bob gives his welcome, then inviting Cy gives
  // Cy's welcome and the commit for Bob, who is a member by then.
  for (const auto* peer : {&bob, &cy}) {
    auto change = store::space::invite_member_to_space(**vault, invited.space_id, peer->peer_id,
                                                       crypto::group::SpaceRole::Member);
    EXPECT_TRUE(change) << change.error();
    for (auto& envelope : change->envelopes) invited.envelopes.push_back(std::move(envelope));
  }
  return invited;
}

// Counts the outgoing entries of the recent envelopes that carry this transport label. The
// conditional applies to the whole && expression, so an entry adds 1 only when both parts hold.
std::size_t audited(AppState& state, std::string_view transport) {
  std::size_t count = 0;
  for (const auto& entry : state.network_status().recent_envelopes) {
    count += entry.direction == "outgoing" && entry.transport == transport ? 1 : 0;
  }
  return count;
}

// The owner's profile is on its in-app relay; the workspace keeps the
// hosted policy with a server that never answers here. A live connection
// that never came up takes nothing, so nothing counts as delivered.
TEST(DispatchSpaceEnvelopes, CountsOnlyWhatAConnectedServerTook) {
  testing::LoopbackPeers peers({"Ann", "Bob", "Cy"});
  testing::TestProfile& ann = peers[0];
  ClosingServer silent;
  testing::configure_transport(ann, store::TransportMode::ServerOnly,
                               testing::start_loopback_relay(ann, peers.executor()));
  // A short back-off, so that the repeated connection the test waits for comes soon.
  ann.state->transport_settings.relay_client.timing.backoff_unit = std::chrono::milliseconds(20);
  auto invited =
      invite_two(ann, peers[1], peers[2], store::space::SpaceTransportPolicy::ZinthoralServer, silent.url());
  // Blocks the test's thread until the sync is done, so the peers' executor has to run on another
  // one.
  const auto sync = [&] {
    const PageEvents events(std::make_shared<testing::RecordingEmitter>());
    boost::asio::co_spawn(peers.executor(), sync_transports(*ann.state, events), boost::asio::use_future).get();
  };
  sync();
  // Waits until two connections were taken and closed or are about to be, so the dispatch meets a
  // server that has been tried rather than one not yet reached.
  ASSERT_TRUE(testing::eventually([&] { return silent.connections() >= 2; })) << "the workspace server was tried";

  const auto outcome = testing::run_on(peers.executor(), dispatch_space_envelopes(*ann.state, invited.space_id,
                                                                                  invited.envelopes));
  EXPECT_EQ(outcome.delivered, 0u);
  EXPECT_EQ(outcome.total, 3u);
  EXPECT_EQ(outcome.transport, "local");
  // The audit must agree with the outcome: no envelope may be listed as sent over the live
  // connection.
  EXPECT_EQ(audited(*ann.state, "relay-ws"), 0u);

  // A workspace server that is up takes the hand-over once its session is.
  testing::TestProfile& cy = peers[2];
  const std::string up_url = testing::start_loopback_relay(cy, peers.executor());
  {
    // The scope gives the vault lock back before the next sync runs on the other thread.
    auto vault = ann.state->vault->lock();
    ASSERT_TRUE(store::space::create_space(**vault, store::space::NewSpace{
                                                       .name = "Up",
                                                       .transport_policy = store::space::SpaceTransportPolicy::CustomServer,
                                                       .relay_url = up_url}));
  }
  sync();
  // Asked repeatedly, because the session may come up only after the sync has returned; until then
  // the hand-over answers false.
  EXPECT_TRUE(testing::eventually([&] { return ann.state->send_ws_for_url(up_url, invited.envelopes[0].envelope); }));
  EXPECT_FALSE(ann.state->send_ws_for_url(silent.url(), invited.envelopes[0].envelope));
  // Ends Ann's connections while the servers they use are still standing.
  ann.state->stop_client_transports();
}

// Every envelope of a delivery to a server that does not answer would wait
// a whole connect time-out: the server is asked once per delivery, and
// again by the next one.
TEST(DeliverSpaceEnvelopes, AsksASilentServerOncePerDelivery) {
  testing::LoopbackPeers peers({"Ann", "Bob", "Cy"});
  testing::TestProfile& ann = peers[0];
  ClosingServer silent;
  auto invited = invite_two(ann, peers[1], peers[2], store::space::SpaceTransportPolicy::CustomServer, silent.url());
  // ASSERT, since the first envelope is taken by index below.
  ASSERT_EQ(invited.envelopes.size(), 3u);
  // Reads the route anew for each delivery. No transports are synced in this test, so Ann has no
  // live connection to the server and it has to be asked directly.
  const auto deliver = [&](std::vector<store::space::OutgoingSpaceEnvelope> envelopes) {
    return testing::run_on(peers.executor(),
                           deliver_space_envelopes(*ann.state, read_space_route(*ann.state, invited.space_id),
                                                   std::move(envelopes), LiveHandOver::Allowed));
  };

  // A single envelope measures how many connections one asking costs, so the test does not assume
  // that number.
  EXPECT_EQ(deliver({invited.envelopes[0]}).delivered, 0u);
  const int per_attempt = silent.connections();
  ASSERT_GT(per_attempt, 0);
  const auto all = deliver(invited.envelopes);
  EXPECT_EQ(all.delivered, 0u);
  EXPECT_EQ(all.total, 3u);
  // If one asking costs 1 connection, the count goes from 1 to 2. Asking again for each of the
  // three envelopes would make it 4, and remembering the silence across deliveries would leave it
  // at 1.
  EXPECT_EQ(silent.connections(), 2 * per_attempt);
}

}  // namespace
}  // namespace quorvane::app
