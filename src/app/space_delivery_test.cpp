// Which server and token a workspace's envelopes use, by policy, and that a
// token never follows a fallback to another server; which bundles the
// missing-bundle fetch keeps.

#include "app/space_delivery.hpp"

#include <gtest/gtest.h>

#include "app/commands/space_command_testkit.hpp"
#include "app/peers_testkit.hpp"
#include "app/relay_defaults.hpp"
#include "store/contacts.hpp"
#include "store/space/space_reading.hpp"

namespace quorvane::app {
namespace {

using store::space::SpaceRoutingConfig;
using store::space::SpaceTransportPolicy;

constexpr std::string_view kOwn = "https://own.example/relay";
constexpr std::string_view kProfile = "https://profile.example";
const std::string kHosted(kDefaultHostedRelayUrl);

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
    const auto route = resolve_effective_server(config, c.profile_url, "profile-token");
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
  auto node = state.lan_node.lock();
  ASSERT_TRUE((**node)->peers->record(beacon, "127.0.0.1"));
}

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

TEST(HydrateMissingMemberBundles, KeepsOnlyTheBundleOfTheMemberAsked) {
  testing::TempDir dir;
  testing::SpaceProfile carol(dir.path(), "carol", "Carol");
  testing::SpaceProfile alice(dir.path(), "alice", "Alice");
  testing::SpaceProfile bob(dir.path(), "bob", "Bob");
  const std::string space = carol.ok("create_space", {{"name", "LAN"}, {"transportPolicy", "lan_only"}})["space_id"];
  const auto discovery_port = testing::free_udp_port();
  testing::start_profile_lan_node(carol, discovery_port);
  const auto alice_node = testing::start_profile_lan_node(alice, testing::free_udp_port());
  const auto alice_port = static_cast<std::uint16_t>(std::stoi(alice_node.endpoint.substr(alice_node.endpoint.rfind(':') + 1)));
  const auto contact_of = [&](const std::string& peer_id) {
    auto vault = carol.state().vault->lock();
    return store::get_contact(**vault, peer_id).value();
  };

  // Bob is heard at an endpoint that answers with Alice's bundle.
  add_member(carol.state(), space, bob);
  ASSERT_NO_FATAL_FAILURE(hear_beacon(carol.state(), bob.peer_id(), alice_port));
  testing::run_on(carol.app().executor(), hydrate_missing_member_bundles(carol.state(), space));
  EXPECT_FALSE(contact_of(alice.peer_id()).has_value());
  EXPECT_FALSE(contact_of(bob.peer_id()).has_value());

  // Alice heard at her own endpoint becomes a contact with it.
  add_member(carol.state(), space, alice);
  ASSERT_NO_FATAL_FAILURE(hear_beacon(carol.state(), alice.peer_id(), alice_port));
  testing::run_on(carol.app().executor(), hydrate_missing_member_bundles(carol.state(), space));
  const auto stored = contact_of(alice.peer_id());
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->lan_endpoint, alice_node.endpoint);
}

}  // namespace
}  // namespace quorvane::app
