// Three programs' cores share a workspace on loopback, and Alice's road to
// it is one the test controls. What she writes while the road drops (a post
// handed to her live connection just before, a post, an edit and a reaction
// while it is down) is kept, marked as waiting, and reaches Bob and Carol
// exactly once when the road is back; only then does her mark say so. The
// same over the LAN, when Bob's node comes back.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "app/commands/space_command_testkit.hpp"
#include "app/cutting_proxy_testkit.hpp"
#include "app/embedded_relay.hpp"
#include "app/space_resend.hpp"
#include "app/transports.hpp"
#include "app/two_peers_testkit.hpp"
#include "store/contacts.hpp"
#include "store/space/space_outbox.hpp"

namespace quorvane::app {
namespace {

using testing::eventually_under_load;
using testing::Json;
using testing::SpaceProfile;

// Alice's road to the workspace's relay: her main relay connection, or a
// connection of its own to the workspace's server.
enum class AliceRoad { MainRelay, WorkspaceServer };

class SpaceRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    for (SpaceProfile* who : everyone()) {
      TransportSettings& settings = who->state().transport_settings;
      settings.relay_client = testing::fast_relay_client();
      // A silent road is given up on soon, on a loaded machine too.
      settings.relay_client.timing.answer_timeout = std::chrono::seconds(3);
      settings.space_resend = SpaceResendTiming{.first_retry = std::chrono::milliseconds(200),
                                                .last_retry = std::chrono::milliseconds(1'000)};
      settings.lan_watch_period = std::chrono::milliseconds(50);
      settings.lan_client.connect_timeout = std::chrono::milliseconds(500);
      settings.lan_client.total_timeout = std::chrono::milliseconds(500);
    }
    // Without one-time pre-keys: one key handed to two contacts opens only one session.
    for (SpaceProfile* owner : everyone()) {
      for (SpaceProfile* peer : everyone()) {
        if (owner == peer) continue;
        auto bundle = (*peer->state().vault->lock().value()).build_public_bundle(false);
        ASSERT_TRUE(bundle);
        auto vault = owner->state().vault->lock();
        ASSERT_TRUE(store::upsert_contact_from_bundle(**vault, *bundle, std::nullopt));
      }
    }
  }

  std::vector<SpaceProfile*> everyone() { return {&alice_, &bob_, &carol_}; }

  void use_relay(SpaceProfile& who, const std::string& url) {
    store::SettingsUpdate update;
    update.transport_mode = store::TransportMode::ServerOnly;
    update.relay_url = url;
    ASSERT_TRUE((*who.state().vault->lock().value()).update_settings(update));
  }
  static void sync(SpaceProfile& who) {
    testing::run_on(who.app().executor(), sync_transports(who.state(), who.page_events()));
  }
  // The channel's posts as `who` lists them.
  Json posts(SpaceProfile& who) { return who.ok("list_space_messages", channel_); }
  static Json post_with(const Json& listed, const std::string& text) {
    for (const auto& m : listed) {
      if (m["text"] == text) return m;
    }
    return nullptr;
  }
  // How many times `who`'s page was shown a post with this text.
  static std::size_t shown(SpaceProfile& who, const std::string& text) {
    std::size_t count = 0;
    for (const auto& m : who.events("quorvane://space-message")) count += m["text"] == text ? 1 : 0;
    return count;
  }
  Json post(const std::string& text) {
    Json args = channel_;
    args["text"] = text;
    return alice_.ok("send_space_message", args);
  }
  std::size_t alice_kept() {
    auto vault = alice_.state().vault->lock();
    return store::space::list_kept_space_copies(**vault, space_id_, 0, 100).value().size();
  }

  // Alice's workspace with Bob and Carol, its channel open; `policy` and `url` as created.
  void workspace(const std::string& policy, const std::optional<std::string>& url) {
    Json create = {{"name", "Team"}, {"transportPolicy", policy}};
    if (url) create["relayUrl"] = *url;
    const Json created = alice_.ok("create_space", create);
    space_id_ = created["space_id"];
    channel_ = {{"spaceId", space_id_}, {"channelId", created["channels"][0]["channel_id"]}};
    for (SpaceProfile* invitee : {&bob_, &carol_}) {
      alice_.ok("invite_space_member", {{"spaceId", space_id_}, {"peerId", invitee->peer_id()}});
    }
    for (SpaceProfile* member : {&bob_, &carol_}) {
      ASSERT_TRUE(eventually_under_load([&] {
        const Json summary = member->space(space_id_);
        return !summary.is_null() && summary["members"].size() == 3;
      })) << member->peer_id();
    }
  }

  // Bob and Carol list exactly the posts `texts` as they stand, each shown
  // once as it came, and Alice's marks say every copy was confirmed.
  void expect_everything_arrived_once(const std::vector<std::string>& texts, std::string_view label) {
    for (SpaceProfile* member : {&bob_, &carol_}) {
      EXPECT_TRUE(eventually_under_load([&] {
        const Json listed = posts(*member);
        return std::all_of(texts.begin(), texts.end(), [&](const auto& text) { return !post_with(listed, text).is_null(); });
      })) << member->peer_id() << " " << posts(*member).dump();
      EXPECT_EQ(posts(*member).size(), texts.size());
      EXPECT_EQ(member->events("quorvane://space-message").size(), texts.size()) << "each post shown once";
    }
    EXPECT_TRUE(eventually_under_load([&] { return alice_kept() == 0; })) << alice_kept();
    for (const auto& text : texts) {
      const Json own = post_with(posts(alice_), text);
      EXPECT_EQ(own["delivery_pending"], false) << text;
      EXPECT_EQ(own["transport"], label) << text;
    }
  }

  testing::TempDir dir_;
  std::uint16_t discovery_port_ = testing::free_udp_port();
  SpaceProfile alice_{dir_.path(), "alice", "Alice", discovery_port_};
  SpaceProfile bob_{dir_.path(), "bob", "Bob", discovery_port_};
  SpaceProfile carol_{dir_.path(), "carol", "Carol", discovery_port_};
  std::string space_id_;
  Json channel_;
};

class SpaceRelayRoad : public SpaceRoad, public ::testing::WithParamInterface<AliceRoad> {
 protected:
  void SetUp() override {
    SpaceRoad::SetUp();
    auto started = start_embedded_relay_server(host_.state(), host_.app().executor(), 0, std::nullopt,
                                               EmbeddedRelaySettings{.bind_host = "127.0.0.1"});
    ASSERT_TRUE(started) << started.error();
    relay_url_ = started->loopback_url;
    road_.emplace(static_cast<std::uint16_t>(std::stoi(relay_url_.substr(relay_url_.rfind(':') + 1))));
    road_url_ = "http://127.0.0.1:" + std::to_string(road_->port());
    use_relay(alice_, GetParam() == AliceRoad::MainRelay ? road_url_ : relay_url_);
    for (SpaceProfile* member : {&bob_, &carol_}) use_relay(*member, relay_url_);
    for (SpaceProfile* who : everyone()) sync(*who);
  }

  // Alice reaches the workspace's relay through the road; Bob and Carol reach it directly.
  void alice_over_the_road() {
    {
      auto vault = alice_.state().vault->lock();
      ASSERT_TRUE((*vault)->connection().exec("UPDATE spaces SET relay_url = '" + road_url_ + "'"));
    }
    sync(alice_);
    ASSERT_TRUE(eventually_under_load([&] { return alice_connected(); }));
  }
  bool alice_connected() {
    if (GetParam() == AliceRoad::MainRelay) return alice_.state().is_relay_ws_connected();
    auto map = alice_.state().relay_ws_by_url->lock();
    auto found = (*map)->find(road_url_);
    return found != (*map)->end() && found->second.connected->load();
  }

  SpaceProfile host_{dir_.path(), "host", "Host"};
  std::string relay_url_;
  std::string road_url_;
  std::optional<testing::CuttingProxy> road_;
};

INSTANTIATE_TEST_SUITE_P(Roads, SpaceRelayRoad, ::testing::Values(AliceRoad::MainRelay, AliceRoad::WorkspaceServer),
                         [](const ::testing::TestParamInfo<AliceRoad>& road) {
                           return road.param == AliceRoad::MainRelay ? "MainRelay" : "WorkspaceServer";
                         });

TEST_P(SpaceRelayRoad, WhatIsWrittenWhileTheRoadDropsReachesEveryMemberOnceWhenItIsBack) {
  ASSERT_NO_FATAL_FAILURE(workspace("custom_server", relay_url_));
  ASSERT_NO_FATAL_FAILURE(alice_over_the_road());
  const Json before = post("before the drop");
  ASSERT_TRUE(eventually_under_load([&] { return shown(bob_, "before the drop") == 1 && shown(carol_, "before the drop") == 1; }));

  // The road goes silent with the next post already handed to the live connection.
  road_->mute_open_connections();
  road_->set_down(true);
  const Json handed = post("handed to the connection as the road dropped");
  EXPECT_EQ(handed["delivery_pending"], true) << "handed over is not delivered";
  EXPECT_EQ(handed["transport"], "local");
  ASSERT_TRUE(eventually_under_load([&] { return !alice_connected(); }));
  const Json down = post("written while the road is down");
  EXPECT_EQ(down["delivery_pending"], true);
  Json target = channel_;
  target["msgId"] = before["id"];
  target["newText"] = "before the drop, edited";
  alice_.ok("edit_space_message", target);
  target.erase("newText");
  target["emoji"] = "🎉";
  alice_.ok("toggle_space_reaction", target);
  EXPECT_EQ(post_with(posts(alice_), "written while the road is down")["delivery_pending"], true);

  road_->set_down(false);
  expect_everything_arrived_once(
      {"before the drop, edited", "handed to the connection as the road dropped", "written while the road is down"},
      "relay");
  for (SpaceProfile* member : {&bob_, &carol_}) {
    EXPECT_TRUE(eventually_under_load([&] {
      const Json edited = post_with(posts(*member), "before the drop, edited");
      return !edited.is_null() && edited["reactions"].size() == 1;
    })) << member->peer_id();
  }
  const auto updates = alice_.events("quorvane://space-updated");
  EXPECT_TRUE(std::any_of(updates.begin(), updates.end(),
                          [](const Json& update) { return update["summary"] == kPostDeliveryConfirmed; }))
      << "the page hears that the marks changed";
}

// Bob's node is gone while Alice posts to a LAN-only workspace: the post
// waits, and reaches him once his node is heard again.
TEST_F(SpaceRoad, APostToAMemberWhoseNodeIsGoneReachesItWhenItIsHeardAgain) {
  for (SpaceProfile* who : {&alice_, &bob_}) {
    store::SettingsUpdate update;
    update.transport_mode = store::TransportMode::LanOnly;
    ASSERT_TRUE((*who->state().vault->lock().value()).update_settings(update));
  }
  // Creating it starts her LAN node, first on the discovery port: she hears Bob's beacons.
  const Json created = alice_.ok("create_space", {{"name", "LAN"}, {"transportPolicy", "lan_only"}});
  space_id_ = created["space_id"];
  channel_ = {{"spaceId", space_id_}, {"channelId", created["channels"][0]["channel_id"]}};
  sync(bob_);
  ASSERT_TRUE(eventually_under_load([&] { return alice_.state().discovered_lan_endpoint(bob_.peer_id()).has_value(); }));
  alice_.ok("invite_space_member", {{"spaceId", space_id_}, {"peerId", bob_.peer_id()}});
  ASSERT_TRUE(eventually_under_load([&] { return !bob_.space(space_id_).is_null(); }));

  bob_.state().stop_client_transports();
  const Json waiting = post("while Bob's node is gone");
  EXPECT_EQ(waiting["delivery_pending"], true);
  EXPECT_EQ(waiting["transport"], "local");

  sync(bob_);
  EXPECT_TRUE(eventually_under_load([&] { return shown(bob_, "while Bob's node is gone") == 1; }));
  EXPECT_TRUE(eventually_under_load([&] { return alice_kept() == 0; }));
  const Json own = post_with(posts(alice_), "while Bob's node is gone");
  EXPECT_EQ(own["delivery_pending"], false);
  EXPECT_EQ(own["transport"], "lan");
  EXPECT_EQ(shown(bob_, "while Bob's node is gone"), 1u);
}

}  // namespace
}  // namespace quorvane::app
