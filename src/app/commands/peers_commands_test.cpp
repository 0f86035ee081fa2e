// Two profiles on loopback with the real in-app relay: what Ann's commands
// send reaches Bob's live relay connection (or his LAN node), and Bob's
// vault reads it. Ann's commands go through her dispatcher.

#include <gtest/gtest.h>

#include "app/commands/peer_commands_testkit.hpp"

namespace quorvane::app {
namespace {

using testing::Json;
using testing::PeerCommands;
using testing::TestProfile;

// A send answers with the message as stored and tries its roads beside the
// answer: Ann's record once they settled it.
class SendRoads : public PeerCommands {
 protected:
  Json settled(const Json& sent) {
    Json found;
    const bool done = testing::eventually([&] {
      for (const Json& message : value("list_messages", {{"peerId", bob().peer_id}})) {
        if (message["id"] == sent["id"] && message["delivery_state"] != "encrypted_local") found = message;
      }
      return !found.is_null();
    });
    EXPECT_TRUE(done) << sent["id"];
    return found;
  }

  // The record of a send's roads is written a moment after its mark.
  bool audit_reads(const std::vector<std::string>& roads) {
    const bool read = testing::eventually([&] { return ann_audit() == roads; });
    EXPECT_EQ(ann_audit(), roads);
    return read;
  }
};

TEST_F(SendRoads, SendMessageOverTheLiveConnectionReachesThePeer) {
  connect_ann();
  const Json sent = value("send_message", {{"peerId", bob().peer_id}, {"text", " hello Bob "}});
  EXPECT_EQ(sent["delivery_state"], "encrypted_local");
  // It reads sent once the relay's answer came.
  EXPECT_EQ(settled(sent)["transport"], "relay");
  EXPECT_TRUE(audit_reads({"relay-ws"}));

  const auto stored = bob_takes_next<store::incoming::DirectMessageStored>();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->message.id, sent["id"]);
  EXPECT_EQ(stored->message.peer_id, ann().peer_id);
  EXPECT_EQ(stored->message.text, "hello Bob");
}

TEST_F(SendRoads, SendMessageOverHttpWhenNotConnected) {
  testing::configure_transport(ann(), store::TransportMode::ServerOnly, relay_url_);
  const Json sent = value("send_message", {{"peerId", bob().peer_id}, {"text", "by post"}});
  const Json after = settled(sent);
  EXPECT_EQ(after["delivery_state"], "sent_via_relay");
  EXPECT_EQ(after["transport"], "relay");
  EXPECT_TRUE(audit_reads({"relay"}));
  const auto stored = bob_takes_next<store::incoming::DirectMessageStored>();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->message.text, "by post");
}

// The message goes again by itself once a live connection is up, so it
// reads waiting, not failed, and the refusal is logged.
TEST_F(SendRoads, ARefusedHttpSendLeavesTheMessageWaiting) {
  TestProfile& cat = *peers_.profiles.emplace_back(testing::make_profile("Cat"));
  const std::string guarded_url = testing::start_loopback_relay(cat, peers_.executor(), "secret-token");
  testing::configure_transport(ann(), store::TransportMode::ServerOnly, guarded_url);
  const Json sent = value("send_message", {{"peerId", bob().peer_id}, {"text", "refused"}});
  ASSERT_TRUE(audit_reads({"local"}));
  const Json after = value("list_messages", {{"peerId", bob().peer_id}}).back();
  EXPECT_EQ(after["id"], sent["id"]);
  EXPECT_EQ(after["delivery_state"], "encrypted_local");
  EXPECT_EQ(after["transport"], "local");
  LogEntry last;
  EXPECT_TRUE(testing::eventually([&] {
    last = ann().state->log_history->lock().value()->back();
    return last.message.starts_with("Relay send failed");
  }));
  EXPECT_EQ(last.level, LogLevel::Warn);
  EXPECT_TRUE(last.message.starts_with("Relay send failed: relay rejected request (401")) << last.message;
}

TEST_F(SendRoads, SendMessageOverTheLanStoresTheDiscoveredEndpoint) {
  auto ann_node = testing::start_loopback_lan_node(ann(), peers_.executor(), peers_.discovery_port);
  auto bob_node = testing::start_loopback_lan_node(bob(), peers_.executor(), peers_.discovery_port);
  ASSERT_TRUE(ann_node && bob_node);
  ASSERT_TRUE(testing::eventually([&] {
    auto found = ann().state->discovered_lan_peers();
    return found && found->size() == 1;
  }));

  testing::configure_transport(ann(), store::TransportMode::ServerOnly, relay_url_);
  const Json by_relay = settled(value("send_message", {{"peerId", bob().peer_id}, {"text", "not over the LAN"}}));
  EXPECT_EQ(by_relay["transport"], "relay");
  EXPECT_EQ(ann().contact(bob().peer_id)->lan_endpoint, bob_node->endpoint);

  testing::configure_transport(ann(), store::TransportMode::Hybrid, relay_url_);
  const Json sent = settled(value("send_message", {{"peerId", bob().peer_id}, {"text", "next door"}}));
  EXPECT_EQ(sent["delivery_state"], "sent_via_lan");
  EXPECT_EQ(sent["transport"], "lan");
  std::optional<crypto::WireEnvelope> arrived;
  ASSERT_TRUE(testing::eventually([&] { return (arrived = bob_node->inbox.try_receive()).has_value(); }));
  EXPECT_EQ(arrived->id, sent["id"]);
}

TEST_F(PeerCommands, TypingGoesOverTheMainRelayOnly) {
  EXPECT_EQ(*run("send_typing_indicator", {{"peerId", bob().peer_id}, {"isTyping", true}}), "false");
  connect_ann();
  EXPECT_EQ(*run("send_typing_indicator", {{"peerId", bob().peer_id}, {"isTyping", true}}), "true");
  EXPECT_TRUE(testing::eventually([&] {
    while (auto event = bob_events_->try_receive()) {
      if (auto* typing = std::get_if<net::RelayConnectionEvent::PeerTyping>(&event->value)) {
        return typing->peer_id == ann().peer_id && typing->is_typing;
      }
    }
    return false;
  }));
}

}  // namespace
}  // namespace quorvane::app
