// Two profiles on loopback with the real in-app relay: what Ann's commands
// send reaches Bob's live relay connection (or his LAN node), and Bob's
// vault reads it. Ann's commands go through her dispatcher.

#include <gtest/gtest.h>

#include <future>

#include "app/dispatcher.hpp"
#include "app/peers_testkit.hpp"
#include "store/incoming_envelopes.hpp"

namespace quorvane::app {
namespace {

using Json = nlohmann::ordered_json;
using testing::TestProfile;

class PeerCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::introduce(ann(), bob());
    relay_url_ = testing::start_loopback_relay(ann(), peers_.executor());
    ASSERT_FALSE(relay_url_.empty());
    testing::configure_transport(bob(), store::TransportMode::ServerOnly, relay_url_);
    auto bob_events = testing::connect_live_relay(bob(), peers_.executor(), relay_url_);
    ASSERT_TRUE(bob_events);
    bob_events_.emplace(std::move(*bob_events));
  }

  TestProfile& ann() { return peers_[0]; }
  TestProfile& bob() { return peers_[1]; }

  CommandAnswer run(std::string_view name, const Json& args = Json::object()) {
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    auto answer = promise->get_future();
    Responder responder([promise](CommandAnswer value) { promise->set_value(std::move(value)); });
    EXPECT_TRUE(dispatcher_.dispatch(name, args.dump(), responder)) << name;
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      return std::unexpected(std::string("no answer"));
    }
    return answer.get();
  }
  Json value(std::string_view name, const Json& args = Json::object()) {
    auto answer = run(name, args);
    if (!answer) {
      ADD_FAILURE() << name << ": " << answer.error();
      return nullptr;
    }
    return Json::parse(*answer);
  }

  // The next envelope the relay hands to Bob's live connection.
  std::optional<crypto::WireEnvelope> bob_next_envelope() {
    std::optional<crypto::WireEnvelope> found;
    testing::eventually([&] {
      while (auto event = bob_events_->try_receive()) {
        if (auto* incoming = std::get_if<net::RelayConnectionEvent::IncomingEnvelope>(&event->value)) {
          found = std::move(incoming->envelope);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Bob's vault takes the envelope in, as his incoming loop would.
  store::IncomingEnvelopeOutcome bob_processes(const crypto::WireEnvelope& envelope) {
    auto vault = bob().state->vault->lock();
    auto outcome = store::process_incoming_envelope(**vault, envelope, "relay");
    EXPECT_TRUE(outcome) << outcome.error();
    return outcome ? std::move(*outcome) : store::IncomingEnvelopeOutcome{};
  }
  std::vector<std::string> ann_audit() {
    std::vector<std::string> out;
    for (const auto& entry : list_audit_newest_first(*ann().state->envelope_audit)) out.push_back(entry.transport);
    return out;
  }

  testing::LoopbackPeers peers_;
  std::shared_ptr<testing::RecordingEmitter> emitter_ = std::make_shared<testing::RecordingEmitter>();
  Dispatcher dispatcher_{*peers_[0].state, PageEvents(emitter_), peers_.executor(), commands::default_command_bodies()};
  std::string relay_url_;
  std::optional<net::RelayEventReceiver> bob_events_;
};

TEST_F(PeerCommands, SendMessageOverTheLiveConnectionReachesThePeer) {
  testing::configure_transport(ann(), store::TransportMode::ServerOnly, relay_url_);
  ASSERT_TRUE(testing::connect_live_relay(ann(), peers_.executor(), relay_url_));
  const Json sent = value("send_message", {{"peerId", bob().peer_id}, {"text", " hello Bob "}});
  EXPECT_EQ(sent["delivery_state"], "sent_via_relay");
  EXPECT_EQ(sent["transport"], "relay");
  EXPECT_EQ(ann_audit(), std::vector<std::string>{"relay-ws"});

  auto envelope = bob_next_envelope();
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->from_peer_id, ann().peer_id);
  const auto outcome = bob_processes(*envelope);
  const auto* stored = std::get_if<store::incoming::DirectMessageStored>(&outcome);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->message.id, sent["id"]);
  EXPECT_EQ(stored->message.text, "hello Bob");
}

TEST_F(PeerCommands, SendMessageOverHttpWhenNotConnected) {
  testing::configure_transport(ann(), store::TransportMode::ServerOnly, relay_url_);
  const Json sent = value("send_message", {{"peerId", bob().peer_id}, {"text", "by post"}});
  EXPECT_EQ(sent["delivery_state"], "sent_via_relay");
  EXPECT_EQ(sent["transport"], "relay");
  EXPECT_EQ(ann_audit(), std::vector<std::string>{"relay"});
  auto envelope = bob_next_envelope();
  ASSERT_TRUE(envelope);
  EXPECT_EQ(std::get<store::incoming::DirectMessageStored>(bob_processes(*envelope)).message.text, "by post");
}

TEST_F(PeerCommands, ARefusedHttpSendMarksTheMessageFailed) {
  TestProfile& cat = *peers_.profiles.emplace_back(testing::make_profile("Cat"));
  const std::string guarded_url = testing::start_loopback_relay(cat, peers_.executor(), "secret-token");
  testing::configure_transport(ann(), store::TransportMode::ServerOnly, guarded_url);
  const Json sent = value("send_message", {{"peerId", bob().peer_id}, {"text", "refused"}});
  EXPECT_EQ(sent["delivery_state"], "failed");
  EXPECT_EQ(sent["transport"], "relay");
  EXPECT_EQ(ann_audit(), std::vector<std::string>{"local"});
  const LogEntry last = ann().state->log_history->lock().value()->back();
  EXPECT_EQ(last.level, LogLevel::Warn);
  EXPECT_TRUE(last.message.starts_with("Relay send failed: relay rejected request (401")) << last.message;
}

TEST_F(PeerCommands, SendMessageOverTheLanStoresTheDiscoveredEndpoint) {
  auto ann_node = testing::start_loopback_lan_node(ann(), peers_.executor(), peers_.discovery_port);
  auto bob_node = testing::start_loopback_lan_node(bob(), peers_.executor(), peers_.discovery_port);
  ASSERT_TRUE(ann_node && bob_node);
  ASSERT_TRUE(testing::eventually([&] {
    auto found = ann().state->discovered_lan_peers();
    return found && found->size() == 1;
  }));

  testing::configure_transport(ann(), store::TransportMode::ServerOnly, relay_url_);
  const Json by_relay = value("send_message", {{"peerId", bob().peer_id}, {"text", "not over the LAN"}});
  EXPECT_EQ(by_relay["transport"], "relay");
  EXPECT_EQ(ann().contact(bob().peer_id)->lan_endpoint, bob_node->endpoint);

  testing::configure_transport(ann(), store::TransportMode::Hybrid, relay_url_);
  const Json sent = value("send_message", {{"peerId", bob().peer_id}, {"text", "next door"}});
  EXPECT_EQ(sent["delivery_state"], "sent_via_lan");
  EXPECT_EQ(sent["transport"], "lan");
  std::optional<crypto::WireEnvelope> arrived;
  ASSERT_TRUE(testing::eventually([&] { return (arrived = bob_node->inbox.try_receive()).has_value(); }));
  EXPECT_EQ(arrived->id, sent["id"]);
}

TEST_F(PeerCommands, TypingGoesOverTheMainRelayOnly) {
  EXPECT_EQ(*run("send_typing_indicator", {{"peerId", bob().peer_id}, {"isTyping", true}}), "false");
  testing::configure_transport(ann(), store::TransportMode::ServerOnly, relay_url_);
  ASSERT_TRUE(testing::connect_live_relay(ann(), peers_.executor(), relay_url_));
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
