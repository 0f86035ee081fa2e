#pragma once
// Two programs' cores on loopback: Ann and Bob, each other's contacts, both
// using the in-app relay that a third profile runs, so that Ann and Bob can
// come and go and the relay can stop under them. Their transports run as the
// program runs them, and each page keeps the events it is sent.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/app_testkit.hpp"
#include "app/dispatcher.hpp"
#include "app/embedded_relay.hpp"
#include "app/peers_testkit.hpp"
#include "app/transports.hpp"
#include "net/beacon_tap_testkit.hpp"
#include "relay/relay_server.hpp"
#include "store/message_history.hpp"
#include "store/outgoing_messages.hpp"
#include "store/pending_changes.hpp"

namespace quorvane::app::testing {

using namespace std::chrono_literals;

// The waits are bounds, not timings: a sanitizer build on a busy machine
// may take seconds to move a hundred messages, and a LAN attempt that misses
// waits for the next 30 s retry pass.
template <class Condition>
bool eventually_under_load(Condition condition, std::chrono::milliseconds limit = 75s) {
  return eventually(std::move(condition), limit);
}

inline net::RelayClientConfig fast_relay_client() {
  net::RelayClientConfig config;
  config.timing.request_timeout = 3s;
  config.timing.challenge_timeout = 3s;
  config.timing.ping_interval = 1s;
  config.timing.ws_close_timeout = 200ms;
  config.timing.backoff_unit = 20ms;
  config.use_environment_proxies = false;
  return config;
}

// A kit profile whose transports bind loopback only, with a page that
// keeps the events it is sent.
struct Peer {
  Peer(TestProfile& of, const boost::asio::any_io_executor& run_time, std::uint16_t discovery_port)
      : profile(of), executor(run_time), emitter(std::make_shared<RecordingEmitter>()), events(emitter) {
    TransportSettings& settings = profile.state->transport_settings;
    settings.relay_client = fast_relay_client();
    settings.lan_node.discovery_port = discovery_port;
    settings.lan_node.beacon_destinations = {"127.0.0.1"};
    settings.lan_node.http_bind_address = "127.0.0.1:0";
  }

  AppState& state() { return *profile.state; }
  const std::string& id() const { return profile.peer_id; }
  // A command as the page calls it, left running: its answer may wait.
  std::future<CommandAnswer> start_command(std::string_view name, const Json& args) {
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    auto answer = promise->get_future();
    Responder responder([promise](CommandAnswer value) { promise->set_value(std::move(value)); });
    EXPECT_TRUE(dispatcher.dispatch(name, args.dump(), responder)) << name;
    return answer;
  }
  // A command as the page calls it; its answer's value.
  Json command(std::string_view name, const Json& args) {
    auto answer = start_command(name, args);
    if (answer.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << name << " never answered";
      return Json();
    }
    return success_value(name, answer.get());
  }
  void sync() {
    auto done = boost::asio::co_spawn(executor, sync_transports(state(), events), boost::asio::use_future);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  }
  bool relay_connected() { return state().is_relay_ws_connected(); }
  std::uint16_t lan_port() {
    auto node = state().lan_node.lock();
    return (**node) ? (**node)->http_port : 0;
  }
  std::string lan_endpoint() { return "http://127.0.0.1:" + std::to_string(lan_port()); }

  // The texts of the page's message events, in the order emitted.
  std::vector<std::string> received_texts() {
    std::vector<std::string> texts;
    for (const auto& [name, payload] : emitter->events()) {
      if (name == event::kMessage) texts.push_back(json::from_text<store::StoredMessage>(payload).value().text);
    }
    return texts;
  }
  // The page's change events of one kind ("edit", "delete", "reaction"…).
  std::size_t count_changes_of_kind(std::string_view kind) {
    std::size_t count = 0;
    for (const auto& [name, payload] : emitter->events()) {
      if (name == event::kDmMutated && Json::parse(payload)["kind"] == kind) ++count;
    }
    return count;
  }
  std::size_t count_events(std::string_view name) {
    std::size_t count = 0;
    for (const auto& entry : emitter->events()) count += entry.first == name ? 1 : 0;
    return count;
  }
  // A vault that cannot write for a while fails as a full or read-only disk
  // would: the failure is a passing one.
  void allow_vault_writes(bool allowed) {
    auto vault = state().vault->lock();
    ASSERT_TRUE((*vault)->connection().exec(allowed ? "PRAGMA query_only = OFF" : "PRAGMA query_only = ON"));
  }
  // This peer's copy of the message `id` of its conversation with `other`.
  std::optional<store::StoredMessage> copy_of(const Peer& other, const std::string& id) {
    auto vault = state().vault->lock();
    for (auto& message : store::list_messages(**vault, other.id(), 500).value_or(std::vector<store::StoredMessage>{})) {
      if (message.id == id) return message;
    }
    return std::nullopt;
  }
  std::size_t stored_incoming() { return count_messages("direction = 'incoming'"); }
  std::size_t outgoing_in_state(std::string_view delivery_state) {
    return count_messages("direction = 'outgoing' AND delivery_state = '" + std::string(delivery_state) + "'");
  }
  std::size_t count_messages(const std::string& condition) {
    auto vault = state().vault->lock();
    auto statement = (*vault)->connection().prepare("SELECT COUNT(*) FROM messages WHERE " + condition);
    EXPECT_TRUE(statement && statement->step().value_or(sqlite::StepResult::Done) == sqlite::StepResult::Row);
    return static_cast<std::size_t>(sqlite3_column_int64(statement->native_handle(), 0));
  }

  TestProfile& profile;
  boost::asio::any_io_executor executor;
  std::shared_ptr<RecordingEmitter> emitter;
  PageEvents events;
  Dispatcher dispatcher{*profile.state, events, executor, commands::default_command_bodies()};
};

// Beacons and discovery looks a few times a second, and a LAN peer that
// does not answer given up on soon: loopback answers at once.
inline void use_quick_lan(Peer& peer) {
  TransportSettings& settings = peer.state().transport_settings;
  settings.lan_node.beacon_period = std::chrono::milliseconds(50);
  settings.lan_watch_period = std::chrono::milliseconds(50);
  settings.lan_client.connect_timeout = std::chrono::milliseconds(500);
  settings.lan_client.total_timeout = std::chrono::milliseconds(500);
}

// Keeps `peer`'s LAN node from hearing any beacon while the other nodes hear
// its own: its discovery port is the tap's (see beacon_tap_testkit.hpp).
inline void hear_no_beacons(Peer& peer, const net::testing::BeaconTap& tap) {
  peer.state().transport_settings.lan_node.discovery_port = tap.port();
}

// Ann and Bob, each other's contacts, both using the in-app relay that a
// third profile runs, so that Ann and Bob can come and go.
class TwoPeers : public ::testing::Test {
 protected:
  // The relay's profile, Ann and Bob first; a kit of more peers names them after.
  explicit TwoPeers(std::initializer_list<const char*> names = {"Host", "Ann", "Bob"}) : peers(names) {}

  void SetUp() override {
    testing::introduce(peers[1], peers[2]);
    start_relay();
    for (Peer* peer : {&ann, &bob}) {
      testing::configure_transport(peer->profile, store::TransportMode::Hybrid, relay_url);
    }
  }

  // The pages' commands and everything else on the run time end while
  // the peers' dispatchers and pages are still there.
  void TearDown() override {
    for (Peer* peer : {&ann, &bob}) peer->dispatcher.cancel_in_flight();
    peers.stop();
  }

  // A stopped relay lets its port go soon after, not at once.
  void start_relay(std::uint16_t port = 0, relay::QueueLimits limits = {}) {
    std::expected<EmbeddedRelayUrls, std::string> urls = std::unexpected("not started");
    EmbeddedRelaySettings settings{.bind_host = "127.0.0.1"};
    settings.server.state.queue = limits;
    ASSERT_TRUE(eventually_under_load([&] {
      urls = start_embedded_relay_server(*peers[0].state, peers.executor(), port, std::nullopt, settings);
      return urls.has_value();
    })) << urls.error();
    relay_url = urls->loopback_url;
  }
  relay::BlindRelayState relay_state() { return (**peers[0].state->embedded_relay.lock())->state(); }
  std::uint64_t pending_for(const Peer& peer) { return relay_state().count_pending_envelopes(peer.id()).value_or(99); }

  // A new message from `from`, recorded as sent; its envelope for a road.
  static crypto::WireEnvelope message(Peer& from, const Peer& to, const std::string& text) {
    auto vault = from.state().vault->lock();
    auto sent = store::encrypt_outgoing_dm_rich(**vault, to.id(), text, std::nullopt, std::nullopt, "relay");
    EXPECT_TRUE(sent.has_value());
    return sent->envelope.value();
  }
  // A message recorded as not yet sent, as the send commands record it.
  static store::OutgoingDm recorded_message(Peer& from, const Peer& to, const std::string& text) {
    auto vault = from.state().vault->lock();
    auto sent = store::encrypt_outgoing_dm_rich(**vault, to.id(), text, std::nullopt, std::nullopt, "local");
    EXPECT_TRUE(sent.has_value());
    return std::move(*sent);
  }

  // Ann's side of the conversation: what she sends Bob and how it stands.
  Json send(const std::string& text) { return ann.command("send_message", {{"peerId", bob.id()}, {"text", text}}); }
  // Her copy's delivery state as the page reads it; "missing" without one.
  std::string ann_state_of(const std::string& id) {
    const auto message = ann.copy_of(bob, id);
    return message ? std::string(json::enum_name(message->delivery_state)) : "missing";
  }
  std::optional<store::StoredMessage> bob_copy_of(const std::string& id) { return bob.copy_of(ann, id); }
  // How many of her changes no road took yet.
  std::size_t ann_kept_changes() {
    auto vault = ann.state().vault->lock();
    return store::list_pending_dm_changes(**vault, 100).value_or(std::vector<store::PendingDmChange>{}).size();
  }

  void connect_both() {
    ann.sync();
    bob.sync();
    ASSERT_TRUE(eventually_under_load([&] { return ann.relay_connected() && bob.relay_connected(); }));
  }

  testing::LoopbackPeers peers;
  Peer ann{peers[1], peers.executor(), peers.discovery_port};
  Peer bob{peers[2], peers.executor(), peers.discovery_port};
  std::string relay_url;
};

}  // namespace quorvane::app::testing
