#pragma once
// Test fixture for commands between two profiles on loopback: Ann and Bob
// know each other, Ann's in-app relay runs, and Bob is connected to it live
// (server-only), so whatever the relay hands him can be read back here. Ann's
// commands go through her own dispatcher; Bob's vault takes envelopes in as
// his incoming loop would.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands/conversation_testkit.hpp"
#include "app/dispatcher.hpp"
#include "app/peers_testkit.hpp"
#include "store/incoming_envelopes.hpp"

namespace quorvane::app::testing {

class PeerCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    introduce(ann(), bob());
    relay_url_ = start_loopback_relay(ann(), peers_.executor());
    ASSERT_FALSE(relay_url_.empty());
    configure_transport(bob(), store::TransportMode::ServerOnly, relay_url_);
    auto bob_events = connect_live_relay(bob(), peers_.executor(), relay_url_);
    ASSERT_TRUE(bob_events);
    bob_events_.emplace(std::move(*bob_events));
  }

  // Connections first, so their loops end while the relay still answers.
  void TearDown() override {
    for (std::size_t i = 0; i < 2; ++i) {
      peers_[i].state->stop_client_transports();
    }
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
  Json value(std::string_view name, const Json& args = Json::object()) { return success_value(name, run(name, args)); }

  // The next envelope the relay hands to Bob's live connection.
  std::optional<crypto::WireEnvelope> bob_next_envelope() {
    std::optional<crypto::WireEnvelope> found;
    eventually([&] {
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
  // Ann's own live connection to her relay, so her deliveries go "relay".
  void connect_ann() {
    configure_transport(ann(), store::TransportMode::ServerOnly, relay_url_);
    ASSERT_TRUE(connect_live_relay_with_loop(ann(), peers_.executor(), relay_url_, PageEvents(emitter_)));
  }
  // Ann's vault takes in an envelope of Bob's, as her incoming loop would.
  store::IncomingEnvelopeOutcome ann_processes(const crypto::WireEnvelope& envelope) {
    auto vault = ann().state->vault->lock();
    auto outcome = store::process_incoming_envelope(**vault, envelope, "relay");
    EXPECT_TRUE(outcome) << outcome.error();
    return outcome ? std::move(*outcome) : store::IncomingEnvelopeOutcome{};
  }
  // What Bob's vault does with the next envelope the relay hands him.
  template <class Outcome>
  std::optional<Outcome> bob_takes_next() {
    auto envelope = bob_next_envelope();
    if (!envelope) {
      ADD_FAILURE() << "nothing reached Bob";
      return std::nullopt;
    }
    auto outcome = bob_processes(*envelope);
    auto* wanted = std::get_if<Outcome>(&outcome);
    EXPECT_NE(wanted, nullptr) << "another outcome, index " << outcome.index();
    return wanted ? std::optional<Outcome>(std::move(*wanted)) : std::nullopt;
  }
  std::vector<std::string> ann_audit() {
    std::vector<std::string> out;
    for (const auto& entry : list_audit_newest_first(*ann().state->envelope_audit)) out.push_back(entry.transport);
    return out;
  }

  LoopbackPeers peers_;
  std::shared_ptr<RecordingEmitter> emitter_ = std::make_shared<RecordingEmitter>();
  Dispatcher dispatcher_{*peers_[0].state, PageEvents(emitter_), peers_.executor(), commands::default_command_bodies()};
  std::string relay_url_;
  std::optional<net::RelayEventReceiver> bob_events_;
};

}  // namespace quorvane::app::testing
