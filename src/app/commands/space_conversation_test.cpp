// Three profiles hold one workspace conversation on loopback, every step
// through the dispatcher, on two roads: through the in-app relay (a
// workspace with its own server and token, invitees fetched from it), and
// directly between LAN nodes (a hybrid workspace whose members know each
// other's LAN endpoints). Each receiver takes what arrived for it into its
// vault, as its transport loop does, with the same page events.

#include <gtest/gtest.h>

#include <map>

#include "app/commands/space_command_testkit.hpp"
#include "app/embedded_relay.hpp"
#include "app/peers_testkit.hpp"
#include "app/space_incoming.hpp"
#include "store/incoming_envelopes.hpp"

namespace quorvane::app {
namespace {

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
  }

  // Each profile's LAN node on loopback, all beaconing to one discovery
  // port (the first node hears the others), and every pair as contacts
  // that know each other's endpoints.
  void start_lan_road() {
    const std::uint16_t discovery_port = testing::free_udp_port();
    std::map<const SpaceProfile*, std::string> endpoints;
    for (SpaceProfile* who : {&alice_, &bob_, &carol_}) {
      auto node = testing::start_profile_lan_node(*who, discovery_port);
      endpoints[who] = node.endpoint;
      lan_inboxes_.emplace(who, std::move(node.inbox));
    }
    for (SpaceProfile* owner : {&alice_, &bob_, &carol_}) {
      for (SpaceProfile* peer : {&alice_, &bob_, &carol_}) {
        if (owner == peer) continue;
        // Without a one-time pre-key: one key handed to two contacts opens only one session.
        auto bundle = (*peer->state().vault->lock().value()).build_public_bundle(false);
        ASSERT_TRUE(bundle);
        auto vault = owner->state().vault->lock();
        ASSERT_TRUE(store::upsert_contact_from_bundle(**vault, *bundle, endpoints[peer]));
      }
    }
  }

  // What arrived for `who` on this road, oldest first; taken off the road.
  std::vector<crypto::WireEnvelope> arrived(SpaceProfile& who) {
    std::vector<crypto::WireEnvelope> out;
    if (over_lan()) {
      EXPECT_EQ(waiting_for(who), 0u) << "nothing goes to the relay when the LAN works";
      auto& inbox = lan_inboxes_.at(&who);
      while (auto envelope = inbox.try_receive()) out.push_back(std::move(*envelope));
      return out;
    }
    out = relay_->list_pending_envelopes(who.peer_id()).value_or(std::vector<crypto::WireEnvelope>{});
    for (const auto& envelope : out) {
      EXPECT_TRUE(relay_->ack_envelope(who.peer_id(), envelope.id).value_or(false));
    }
    return out;
  }

  // Takes what arrived for `who` into its vault and emits the page events
  // of the outcomes; answers how many were taken.
  std::size_t pump(SpaceProfile& who) {
    std::size_t taken = 0;
    for (const auto& envelope : arrived(who)) {
      std::optional<store::IncomingEnvelopeOutcome> outcome;
      if (auto vault = who.state().vault->lock()) {
        auto processed = store::process_incoming_envelope(**vault, envelope, "relay");
        EXPECT_TRUE(processed) << processed.error().to_string();
        if (processed) outcome = std::move(*processed);
      }
      if (outcome) {
        EXPECT_TRUE(emit_space_outcome(who.page_events(), *outcome));
        ++taken;
      }
    }
    return taken;
  }
  std::uint64_t waiting_for(const SpaceProfile& who) { return relay_->count_pending_envelopes(who.peer_id()).value(); }

  static Json where(const std::string& space, const std::string& channel) {
    return {{"spaceId", space}, {"channelId", channel}};
  }
  static Json with(Json base, const Json& more) {
    base.update(more);
    return base;
  }
  static Json space_of(SpaceProfile& who, const std::string& space) {
    for (const auto& summary : who.ok("list_spaces")) {
      if (summary["space_id"] == space) return summary;
    }
    return nullptr;
  }
  static Json message(SpaceProfile& who, const Json& channel, const std::string& id) {
    for (const auto& m : who.ok("list_space_messages", channel)) {
      if (m["id"] == id) return m;
    }
    return nullptr;
  }

  testing::TempDir dir_;
  SpaceProfile alice_{dir_.path(), "alice", "Alice"};
  SpaceProfile bob_{dir_.path(), "bob", "Bob"};
  SpaceProfile carol_{dir_.path(), "carol", "Carol"};
  std::string relay_url_;
  std::optional<relay::BlindRelayState> relay_;
  std::map<const SpaceProfile*, UnboundedReceiver<crypto::WireEnvelope>> lan_inboxes_;
};

INSTANTIATE_TEST_SUITE_P(Roads, SpaceConversation, ::testing::Values(Road::Relay, Road::Lan),
                         [](const ::testing::TestParamInfo<Road>& road) { return road.param == Road::Lan ? "Lan" : "Relay"; });

TEST_P(SpaceConversation, ThreeProfilesHoldAWorkspaceConversation) {
  const Json created = alice_.ok("create_space", {{"name", "Team"},
                                                  {"transportPolicy", over_lan() ? "hybrid" : "custom_server"},
                                                  {"relayUrl", relay_url_},
                                                  {"relayToken", kRelayToken}});
  const std::string space = created["space_id"];
  EXPECT_TRUE(created["has_custom_relay_token"].get<bool>());
  // Creating restarts the transports; the LAN nodes come after it.
  if (over_lan()) {
    ASSERT_NO_FATAL_FAILURE(start_lan_road());
  }

  // On the relay road neither invitee is a contact yet: their bundles come from the relay.
  const Json invited_bob = alice_.ok("invite_space_member", {{"spaceId", space}, {"peerId", " " + bob_.peer_id()}});
  EXPECT_EQ(invited_bob["delivered_to"], 1);
  EXPECT_EQ(invited_bob["total_recipients"], 1);
  EXPECT_EQ(invited_bob["transport"], expected_label());
  EXPECT_EQ(alice_.events("quorvane://space-updated").back()["summary"],
            fmt::format("Invited {} (Epoch #2)", bob_.peer_id()));
  EXPECT_EQ(pump(bob_), 1u);
  EXPECT_EQ(space_of(bob_, space)["my_role"], "member");

  const Json invited_carol =
      alice_.ok("invite_space_member", {{"spaceId", space}, {"peerId", carol_.peer_id()}, {"role", "guest"}});
  EXPECT_EQ(invited_carol["delivered_to"], 2);
  EXPECT_EQ(pump(bob_), 1u);
  EXPECT_EQ(pump(carol_), 1u);
  EXPECT_EQ(space_of(carol_, space)["members"].size(), 3u);

  const Json channel = alice_.ok("create_space_channel", {{"spaceId", space}, {"name", "dev"}});
  EXPECT_EQ(channel["delivered_to"], 2);
  EXPECT_EQ(channel["total_recipients"], 2);
  pump(bob_);
  pump(carol_);
  const std::string dev = channel["channel"]["channel_id"];
  const Json in_dev = where(space, dev);
  EXPECT_EQ(space_of(carol_, space)["channels"].size(), 2u);

  // A post, and a thread reply from Bob, who fetches Carol's bundle first.
  const Json root = alice_.ok("send_space_message", with(in_dev, {{"text", "hello team"}}));
  EXPECT_EQ(root["transport"], expected_label());
  const std::string root_id = root["id"];
  EXPECT_EQ(message(alice_, in_dev, root_id)["transport"], expected_label());
  pump(bob_);
  pump(carol_);
  EXPECT_EQ(carol_.events("quorvane://space-message").back()["text"], "hello team");
  const Json reply =
      bob_.ok("send_space_message", with(in_dev, {{"text", "on it"}, {"threadRootId", root_id}}));
  EXPECT_EQ(reply["transport"], expected_label());
  EXPECT_EQ(pump(alice_), 1u);
  EXPECT_EQ(pump(carol_), 1u);
  const Json replies = carol_.ok("list_thread_replies", with(in_dev, {{"threadRootId", root_id}}));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["sender_peer_id"], bob_.peer_id());

  // Reaction, edit, pin, deletion.
  const Json target = with(in_dev, {{"msgId", root_id}});
  EXPECT_EQ(carol_.ok("toggle_space_reaction", with(target, {{"emoji", "🎉"}})), true);
  alice_.ok("edit_space_message", with(target, {{"newText", "hello, team"}}));
  alice_.ok("pin_space_message", with(target, {{"pinned", true}}));
  bob_.ok("delete_space_message", with(in_dev, {{"msgId", reply["id"]}}));
  pump(alice_);
  pump(bob_);
  pump(carol_);
  for (SpaceProfile* who : {&alice_, &bob_, &carol_}) {
    const Json seen = message(*who, in_dev, root_id);
    EXPECT_EQ(seen["text"], "hello, team");
    EXPECT_TRUE(seen["is_pinned"].get<bool>());
    ASSERT_EQ(seen["reactions"].size(), 1u);
    EXPECT_EQ(seen["reactions"][0]["emoji"], "🎉");
    const Json thread = who->ok("list_thread_replies", with(in_dev, {{"threadRootId", root_id}}));
    ASSERT_EQ(thread.size(), 1u);
    EXPECT_TRUE(thread[0]["is_deleted"].get<bool>());
  }

  // Role change, then Carol's removal: she gets the notice and nothing after.
  const Json promoted =
      alice_.ok("set_space_member_role", {{"spaceId", space}, {"peerId", bob_.peer_id()}, {"role", "moderator"}});
  EXPECT_EQ(promoted["delivered_to"], 2);
  pump(bob_);
  pump(carol_);
  EXPECT_EQ(space_of(bob_, space)["my_role"], "moderator");
  const Json removed = alice_.ok("remove_space_member", {{"spaceId", space}, {"peerId", carol_.peer_id()}});
  EXPECT_EQ(removed["delivered_to"], 2);
  EXPECT_EQ(removed["space"]["members"].size(), 2u);
  pump(bob_);
  pump(carol_);
  const Json after = alice_.ok("send_space_message", with(in_dev, {{"text", "without carol"}}));
  EXPECT_EQ(after["transport"], expected_label());
  Json huddle = with(in_dev, {{"kind", "join"}, {"muted", false}});
  EXPECT_EQ(bob_.ok("send_space_huddle_signal", huddle), 1);
  EXPECT_EQ(pump(carol_), 0u);
  pump(bob_);
  EXPECT_EQ(bob_.events("quorvane://space-message").back()["text"], "without carol");
  pump(alice_);
  const Json signal = alice_.events("quorvane://space-huddle").back();
  EXPECT_EQ(signal["actor_peer_id"], bob_.peer_id());
  EXPECT_EQ(signal["kind"], "join");

  // The directory leaves out the user and the members, not Carol any more.
  const Json found = alice_.ok("search_space_directory", {{"spaceId", space}, {"query", ""}});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["peer_id"], carol_.peer_id());

  // The notice travels the workspace's route although leaving removed its rows.
  EXPECT_EQ(bob_.ok("leave_or_delete_space", {{"spaceId", space}}), nullptr);
  EXPECT_EQ(pump(alice_), 1u);
  EXPECT_EQ(space_of(alice_, space)["members"].size(), 1u);
  EXPECT_EQ(space_of(bob_, space), nullptr);
}

}  // namespace
}  // namespace quorvane::app
