// Which server and token a workspace's envelopes use, by policy, and that a
// token never follows a fallback to another server.

#include "app/space_delivery.hpp"

#include <gtest/gtest.h>

#include "app/relay_defaults.hpp"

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

}  // namespace
}  // namespace quorvane::app
