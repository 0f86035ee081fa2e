// Three profiles hold one workspace conversation on loopback, every step
// through the dispatcher and every envelope received by the profiles' own
// transport loops, on two roads: through the in-app relay (a workspace with
// its own server and token, invitees fetched from it), and directly between
// LAN nodes (a hybrid workspace whose members know each other's endpoints).

#include <gtest/gtest.h>

#include <map>

#include "app/commands/space_command_testkit.hpp"
#include "app/embedded_relay.hpp"
#include "app/peers_testkit.hpp"
#include "app/transports.hpp"

namespace quorvane::app {
namespace {

using testing::eventually;
using testing::Json;
using testing::SpaceProfile;

constexpr std::string_view kRelayToken = "relay-secret";

enum class Road { Relay, Lan };

class SpaceConversation : public ::testing::TestWithParam<Road> {
 protected:
  bool over_lan() const { return GetParam() == Road::Lan; }
  std::string_view expected_label() const { return over_lan() ? "lan" : "relay"; }

  void SetUp() override {
    auto started = start_embedded_relay_server(alice_.state(), alice_.app().executor(), 0, std::string(kRelayToken),
                                               EmbeddedRelaySettings{.bind_host = "127.0.0.1"});
    ASSERT_TRUE(started) << started.error();
    relay_url_ = started->loopback_url;
    relay_.emplace((*alice_.state().embedded_relay.lock().value())->state());
    // Bob and Carol use the relay as their own; Alice gives the workspace its token.
    for (SpaceProfile* who : {&alice_, &bob_, &carol_}) {
      auto vault = who->state().vault->lock();
      if (who != &alice_) {
        store::SettingsUpdate update;
        update.relay_url = relay_url_;
        update.relay_token = store::SetRelayToken{.token = std::string(kRelayToken)};
        ASSERT_TRUE((*vault)->update_settings(update));
      }
      auto bundle = (*vault)->build_public_bundle(false);
      auto opks = (*vault)->list_available_public_opks();
      ASSERT_TRUE(bundle && opks);
      ASSERT_TRUE(relay_->store_bundle(*bundle, *opks, true));
    }
    for (SpaceProfile* who : {&bob_, &carol_}) {
      testing::run_on(who->app().executor(), sync_transports(who->state(), who->page_events()));
    }
  }

  std::string lan_endpoint(SpaceProfile& who) {
    auto node = who.state().lan_node.lock();
    EXPECT_TRUE((*node)->has_value());
    return "http://127.0.0.1:" + std::to_string((**node)->http_port);
  }

  // Every pair as contacts that know each other's LAN endpoints.
  void introduce_on_lan() {
    for (SpaceProfile* owner : {&alice_, &bob_, &carol_}) {
      for (SpaceProfile* peer : {&alice_, &bob_, &carol_}) {
        if (owner == peer) continue;
        // Without a one-time pre-key: one key handed to two contacts opens only one session.
        auto bundle = (*peer->state().vault->lock().value()).build_public_bundle(false);
        ASSERT_TRUE(bundle);
        const std::string endpoint = lan_endpoint(*peer);
        auto vault = owner->state().vault->lock();
        ASSERT_TRUE(store::upsert_contact_from_bundle(**vault, *bundle, endpoint));
      }
    }
  }

  static Json where(const std::string& space, const std::string& channel) {
    return {{"spaceId", space}, {"channelId", channel}};
  }
  static Json with(Json base, const Json& more) {
    base.update(more);
    return base;
  }
  static Json message(SpaceProfile& who, const Json& channel, const std::string& id) {
    auto answer = who.run("list_space_messages", channel);
    if (!answer) return nullptr;
    for (const auto& m : Json::parse(*answer)) {
      if (m["id"] == id) return m;
    }
    return nullptr;
  }
  // A post's answer names the roads that confirmed its copies so far: the
  // relay answers a live connection after the post was answered, and may
  // have confirmed one member's copy but not yet the other's. Once every
  // copy is confirmed, the post is labelled by its road and waits no more.
  void expect_confirmed(SpaceProfile& who, const Json& channel, const Json& answered) {
    if (answered["delivery_pending"] == true) {
      EXPECT_TRUE(answered["transport"] == "local" || answered["transport"] == expected_label()) << answered.dump();
    } else {
      EXPECT_EQ(answered["transport"], expected_label());
    }
    EXPECT_TRUE(eventually([&] {
      const Json stored = message(who, channel, answered["id"]);
      return !stored.is_null() && stored["transport"] == expected_label() && stored["delivery_pending"] == false;
    })) << message(who, channel, answered["id"]).dump();
  }
  static std::size_t members_of(SpaceProfile& who, const std::string& space) {
    const Json summary = who.space(space);
    return summary.is_null() ? 0 : summary["members"].size();
  }

  testing::TempDir dir_;
  std::uint16_t discovery_port_ = testing::free_udp_port();
  SpaceProfile alice_{dir_.path(), "alice", "Alice", discovery_port_};
  SpaceProfile bob_{dir_.path(), "bob", "Bob", discovery_port_};
  SpaceProfile carol_{dir_.path(), "carol", "Carol", discovery_port_};
  std::string relay_url_;
  std::optional<relay::BlindRelayState> relay_;
};

INSTANTIATE_TEST_SUITE_P(Roads, SpaceConversation, ::testing::Values(Road::Relay, Road::Lan),
                         [](const ::testing::TestParamInfo<Road>& road) {
                           return road.param == Road::Lan ? "Lan" : "Relay";
                         });

TEST_P(SpaceConversation, ThreeProfilesHoldAWorkspaceConversation) {
  const Json created = alice_.ok("create_space", {{"name", "Team"},
                                                  {"transportPolicy", over_lan() ? "hybrid" : "custom_server"},
                                                  {"relayUrl", relay_url_},
                                                  {"relayToken", kRelayToken}});
  const std::string space = created["space_id"];
  EXPECT_TRUE(created["has_custom_relay_token"].get<bool>());
  if (over_lan()) {
    ASSERT_NO_FATAL_FAILURE(introduce_on_lan());
  }

  // On the relay road neither invitee is a contact yet: their bundles come from the relay.
  const Json invited_bob = alice_.ok("invite_space_member", {{"spaceId", space}, {"peerId", " " + bob_.peer_id()}});
  EXPECT_EQ(invited_bob["delivered_to"], 1);
  EXPECT_EQ(invited_bob["total_recipients"], 1);
  // A copy the resend of kept copies already carries counts as gone but
  // names no road of this call.
  EXPECT_TRUE(invited_bob["transport"] == expected_label() || invited_bob["transport"] == "local")
      << invited_bob["transport"];
  EXPECT_EQ(alice_.events("quorvane://space-updated").back()["summary"],
            fmt::format("Invited {} (Epoch #2)", bob_.peer_id()));
  ASSERT_TRUE(eventually([&] { return members_of(bob_, space) == 2; }));
  EXPECT_EQ(bob_.space(space)["my_role"], "member");

  const Json invited_carol =
      alice_.ok("invite_space_member", {{"spaceId", space}, {"peerId", carol_.peer_id()}, {"role", "guest"}});
  EXPECT_EQ(invited_carol["delivered_to"], 2);
  ASSERT_TRUE(eventually([&] { return members_of(carol_, space) == 3 && members_of(bob_, space) == 3; }));

  const Json channel = alice_.ok("create_space_channel", {{"spaceId", space}, {"name", "dev"}});
  EXPECT_EQ(channel["delivered_to"], 2);
  EXPECT_EQ(channel["total_recipients"], 2);
  const std::string dev = channel["channel"]["channel_id"];
  const Json in_dev = where(space, dev);
  ASSERT_TRUE(eventually([&] {
    return carol_.space(space)["channels"].size() == 2 && bob_.space(space)["channels"].size() == 2;
  }));

  // A post, and a thread reply from Bob, who on the relay road fetches Carol's bundle first.
  const Json root = alice_.ok("send_space_message", with(in_dev, {{"text", "hello team"}}));
  expect_confirmed(alice_, in_dev, root);
  const std::string root_id = root["id"];
  ASSERT_TRUE(eventually([&] { return !carol_.events("quorvane://space-message").empty(); }));
  EXPECT_EQ(carol_.events("quorvane://space-message").back()["text"], "hello team");
  ASSERT_TRUE(eventually([&] { return !message(bob_, in_dev, root_id).is_null(); }));
  const Json reply = bob_.ok("send_space_message", with(in_dev, {{"text", "on it"}, {"threadRootId", root_id}}));
  const Json in_thread = with(in_dev, {{"threadRootId", root_id}});
  ASSERT_TRUE(eventually([&] {
    return carol_.ok("list_thread_replies", in_thread).size() == 1 && alice_.ok("list_thread_replies", in_thread).size() == 1;
  }));
  // The label names the roads that confirmed a copy so far: none yet, or the road, while a copy may still wait.
  const std::string reply_label = reply["transport"];
  EXPECT_TRUE(reply_label == expected_label() || (reply["delivery_pending"] == true && reply_label == "local"))
      << reply_label;
  EXPECT_TRUE(eventually([&] { return bob_.ok("list_thread_replies", in_thread)[0]["delivery_pending"] == false; }));
  EXPECT_EQ(carol_.ok("list_thread_replies", in_thread)[0]["sender_peer_id"], bob_.peer_id());

  // Reaction, edit, pin, deletion: every profile ends with the same view.
  const Json target = with(in_dev, {{"msgId", root_id}});
  EXPECT_EQ(carol_.ok("toggle_space_reaction", with(target, {{"emoji", "🎉"}})), true);
  alice_.ok("edit_space_message", with(target, {{"newText", "hello, team"}}));
  alice_.ok("pin_space_message", with(target, {{"pinned", true}}));
  bob_.ok("delete_space_message", with(in_dev, {{"msgId", reply["id"]}}));
  for (SpaceProfile* who : {&alice_, &bob_, &carol_}) {
    EXPECT_TRUE(eventually([&] {
      const Json seen = message(*who, in_dev, root_id);
      const Json thread = who->ok("list_thread_replies", in_thread);
      return !seen.is_null() && seen["text"] == "hello, team" && seen["is_pinned"] == true &&
             seen["reactions"].size() == 1 && seen["reactions"][0]["emoji"] == "🎉" && thread.size() == 1 &&
             thread[0]["is_deleted"] == true;
    })) << who->peer_id();
  }

  // Role change, then Carol's removal: she gets the notice and nothing after.
  const Json promoted =
      alice_.ok("set_space_member_role", {{"spaceId", space}, {"peerId", bob_.peer_id()}, {"role", "moderator"}});
  EXPECT_EQ(promoted["delivered_to"], 2);
  ASSERT_TRUE(eventually([&] { return bob_.space(space)["my_role"] == "moderator"; }));
  const Json removed = alice_.ok("remove_space_member", {{"spaceId", space}, {"peerId", carol_.peer_id()}});
  EXPECT_EQ(removed["delivered_to"], 2);
  EXPECT_EQ(removed["space"]["members"].size(), 2u);
  ASSERT_TRUE(eventually([&] { return members_of(bob_, space) == 2; }));
  const std::size_t carol_messages = carol_.events("quorvane://space-message").size();
  const Json after = alice_.ok("send_space_message", with(in_dev, {{"text", "without carol"}}));
  expect_confirmed(alice_, in_dev, after);
  EXPECT_EQ(bob_.ok("send_space_huddle_signal", with(in_dev, {{"kind", "join"}, {"muted", false}})), 1);
  ASSERT_TRUE(eventually([&] { return !message(bob_, in_dev, after["id"]).is_null(); }));
  ASSERT_TRUE(eventually([&] { return !alice_.events("quorvane://space-huddle").empty(); }));
  const Json signal = alice_.events("quorvane://space-huddle").back();
  EXPECT_EQ(signal["actor_peer_id"], bob_.peer_id());
  EXPECT_EQ(signal["kind"], "join");
  EXPECT_EQ(carol_.events("quorvane://space-message").size(), carol_messages);
  EXPECT_TRUE(message(carol_, in_dev, after["id"]).is_null());
  // The removal notice itself stays queued for her until she took it.
  EXPECT_TRUE(eventually([&] { return relay_->count_pending_envelopes(carol_.peer_id()).value() == 0u; }));

  // The directory leaves out the user and the members, not Carol any more.
  const Json found = alice_.ok("search_space_directory", {{"spaceId", space}, {"query", ""}});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["peer_id"], carol_.peer_id());

  // The notice travels the workspace's route although leaving removed its rows.
  EXPECT_EQ(bob_.ok("leave_or_delete_space", {{"spaceId", space}}), nullptr);
  EXPECT_TRUE(eventually([&] { return members_of(alice_, space) == 1; }));
  EXPECT_EQ(bob_.space(space), nullptr);
}

}  // namespace
}  // namespace quorvane::app
