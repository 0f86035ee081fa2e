#pragma once
// Helpers for tests where several profiles talk to each other on loopback:
// profiles with their own data directories and initialized vaults, contacts
// made from each other's public bundles, the in-app relay bound to
// 127.0.0.1, a profile's transport settings, a LAN node on loopback ports and
// a live relay connection. Every network helper binds 127.0.0.1 only.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/app_state.hpp"
#include "app/app_testkit.hpp"
#include "app/embedded_relay.hpp"
#include "app/incoming_loops.hpp"
#include "app/shutdown.hpp"
#include "common/eventually_testkit.hpp"
#include "net/lan_node.hpp"
#include "net/relay_listener.hpp"
#include "relay/loopback_testkit.hpp"
#include "store/contacts.hpp"

namespace quorvane::app::testing {

using relay::testing::TestRuntime;

using quorvane::testing::eventually;

// A UDP port that was free on every interface a moment ago: the LAN
// discovery port of a test, never the product's default.
inline std::uint16_t free_udp_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// One profile: its own data directory and an `AppState` whose vault holds an
// identity and is unlocked.
struct TestProfile {
  std::string name;
  TempDir dir;
  std::unique_ptr<AppState> state;
  std::string peer_id;

  // The vault's public bundle, optionally naming a relay URL for peers.
  crypto::PreKeyBundle bundle(bool include_opk = true, std::optional<std::string> relay_url = std::nullopt) const {
    auto vault = state->vault->lock();
    EXPECT_TRUE(vault.has_value());
    auto built = (*vault)->build_public_bundle(include_opk);
    EXPECT_TRUE(built.has_value()) << built.error();
    built->relay_url = std::move(relay_url);
    return *built;
  }

  crypto::IdentityKeyPair identity() const {
    auto vault = state->vault->lock();
    auto material = (*vault)->require_unlocked();
    EXPECT_TRUE(material.has_value());
    return (*material)->identity;
  }

  std::optional<store::ContactRecord> contact(std::string_view other_peer_id) const {
    auto vault = state->vault->lock();
    auto found = store::get_contact(**vault, other_peer_id);
    EXPECT_TRUE(found.has_value()) << found.error();
    return found ? *found : std::nullopt;
  }
};

// Whether a TCP connection to 127.0.0.1:`port` succeeds now.
inline bool accepts_connections(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return connected;
}

// A profile named `name` (also its display name) in a fresh directory.
inline std::unique_ptr<TestProfile> make_profile(std::string name) {
  auto profile = std::make_unique<TestProfile>();
  profile->name = std::move(name);
  auto state = AppState::create(
      AppStateOptions{.profile = profile->name, .base_dir = profile->dir.path(), .vault = cheap_vault_options()});
  if (!state) {
    ADD_FAILURE() << "state: " << state.error();
    std::abort();
  }
  profile->state = std::move(*state);
  auto vault = profile->state->vault->lock();
  auto summary = (*vault)->initialize_identity(profile->name, std::nullopt, std::nullopt);
  if (!summary) {
    ADD_FAILURE() << "identity: " << summary.error();
    std::abort();
  }
  profile->peer_id = summary->peer_id;
  return profile;
}

// Stores `peer` as a contact of `owner` from its public bundle, with the
// relay URL and LAN endpoint the contact row should hold.
inline void add_contact(TestProfile& owner, const TestProfile& peer, std::optional<std::string> relay_url = std::nullopt,
                        std::optional<std::string> lan_endpoint = std::nullopt) {
  const crypto::PreKeyBundle bundle = peer.bundle(/*include_opk=*/true, std::move(relay_url));
  auto vault = owner.state->vault->lock();
  std::optional<std::string_view> endpoint;
  if (lan_endpoint) endpoint = *lan_endpoint;
  auto added = store::upsert_contact_from_bundle(**vault, bundle, endpoint);
  ASSERT_TRUE(added.has_value()) << added.error();
}

// Each becomes the other's contact.
inline void introduce(TestProfile& a, TestProfile& b) {
  add_contact(a, b);
  add_contact(b, a);
}

// The profile's transport mode, relay URL and relay token (none clears it).
inline void configure_transport(TestProfile& profile, store::TransportMode mode, std::string relay_url = {},
                                std::optional<std::string> token = std::nullopt) {
  store::SettingsUpdate update;
  update.transport_mode = mode;
  update.relay_url = std::move(relay_url);
  if (token) {
    update.relay_token = store::SetRelayToken{*token};
  } else {
    update.relay_token = store::ClearRelayToken{};
  }
  auto vault = profile.state->vault->lock();
  auto updated = (*vault)->update_settings(update);
  ASSERT_TRUE(updated.has_value()) << updated.error();
}

// The profile's in-app relay on a free loopback port; its base URL.
inline std::string start_loopback_relay(TestProfile& profile, const boost::asio::any_io_executor& executor,
                                        std::optional<std::string> access_token = std::nullopt) {
  auto urls = start_embedded_relay_server(*profile.state, executor, 0, std::move(access_token),
                                          EmbeddedRelaySettings{.bind_host = "127.0.0.1"});
  EXPECT_TRUE(urls.has_value()) << (urls ? "" : urls.error());
  return urls ? urls->loopback_url : std::string();
}

// A LAN node of the profile, held in its state's `lan_node`.
struct LoopbackLanNode {
  std::string endpoint;  // "http://127.0.0.1:{port}"
  UnboundedReceiver<crypto::WireEnvelope> inbox;
};

// Starts a LAN node for `profile` on 127.0.0.1 whose beacons go to
// 127.0.0.1:`discovery_port` only. On one machine only the first node on a
// discovery port hears beacons; every later node's beacons reach it.
inline std::optional<LoopbackLanNode> start_loopback_lan_node(
    TestProfile& profile, const boost::asio::any_io_executor& executor, std::uint16_t discovery_port,
    std::chrono::milliseconds beacon_period = std::chrono::milliseconds(20)) {
  net::LanNodeOptions options;
  options.discovery_port = discovery_port;
  options.beacon_destinations = {"127.0.0.1"};
  options.beacon_period = beacon_period;
  options.http_bind_address = "127.0.0.1:0";
  net::BundleProvider provider = [vault = profile.state->vault]() -> std::optional<crypto::PreKeyBundle> {
    auto locked = vault->lock();
    if (!locked) return std::nullopt;
    auto bundle = (*locked)->build_public_bundle(false);
    return bundle ? std::optional(std::move(*bundle)) : std::nullopt;
  };
  auto [tx, rx] = make_unbounded_queue<crypto::WireEnvelope>();
  auto node = net::start_lan_p2p_node(executor, profile.identity(), profile.name, std::move(provider), std::move(tx),
                                      std::move(options));
  if (!node) {
    ADD_FAILURE() << "LAN node: " << node.error().to_string();
    return std::nullopt;
  }
  LoopbackLanNode out{.endpoint = "http://127.0.0.1:" + std::to_string(node->http_port), .inbox = std::move(rx)};
  auto slot = profile.state->lan_node.lock();
  slot.value()->emplace(std::move(*node));
  return out;
}

// A live connection of `profile` to the relay at `url`, held in its state's
// `relay_ws`; once the relay accepted the session the status is "connected".
// The events the connection reports after that are returned.
inline std::optional<net::RelayEventReceiver> connect_live_relay(TestProfile& profile,
                                                                 const boost::asio::any_io_executor& executor,
                                                                 std::string url,
                                                                 std::optional<std::string> token = std::nullopt) {
  auto [tx, rx] = make_unbounded_queue<net::RelayConnectionEvent>();
  auto handle = net::spawn_relay_ws_listener(executor, std::move(url), std::move(token), profile.identity(), std::move(tx));
  if (!handle) {
    ADD_FAILURE() << "listener: " << handle.error().to_string();
    return std::nullopt;
  }
  profile.state->relay_ws->lock().value()->emplace(std::move(*handle));
  const bool connected = eventually([&rx] {
    auto event = rx.try_receive();
    return event && std::holds_alternative<net::RelayConnectionEvent::Connected>(event->value);
  });
  if (!connected) {
    ADD_FAILURE() << "the relay never accepted the session";
    return std::nullopt;
  }
  **profile.state->relay_status->lock() = RelayStatus{.state = "connected", .error = std::nullopt};
  return std::move(rx);
}

// The same, with the profile's own loop reading what the connection reports
// (the relay's answers to what it sent, envelopes for it), as in the
// running program; the loop writes no status, the connection being up.
inline bool connect_live_relay_with_loop(TestProfile& profile, const boost::asio::any_io_executor& executor,
                                         std::string url, PageEvents events) {
  auto reports = connect_live_relay(profile, executor, std::move(url));
  if (!reports) {
    return false;
  }
  net::EnvelopeAnswers answers = (*profile.state->relay_ws->lock())->value().answers();
  AppState& state = *profile.state;
  spawn_main_relay_loop(executor, MainRelayLoop::of(state, events, state.transport_stops->load(), std::move(answers),
                                                    std::move(*reports)));
  return true;
}

// Profiles on one run time. They end as the program ends: their work on
// the run time is cancelled and their transports stopped, the run time is
// joined and goes, and only then do the profiles.
struct LoopbackPeers {
  std::vector<std::unique_ptr<TestProfile>> profiles;
  TestRuntime runtime{4};
  std::uint16_t discovery_port = free_udp_port();

  explicit LoopbackPeers(std::initializer_list<const char*> names = {"Ann", "Bob"}) {
    for (const char* name : names) profiles.push_back(make_profile(name));
  }
  ~LoopbackPeers() { stop(); }

  // Nothing runs on the run time after this; a kit whose own objects (a
  // dispatcher, a page) the tasks use calls it before those go.
  void stop() {
    std::vector<AppState*> states;
    for (const auto& profile : profiles) states.push_back(profile->state.get());
    shut_down_on(runtime.pool(), states, net::ThreadPool::kDestructionGrace);
  }

  TestProfile& operator[](std::size_t index) { return *profiles.at(index); }
  boost::asio::any_io_executor executor() { return runtime.executor(); }
};

}  // namespace quorvane::app::testing
