#include "app/transports.hpp"

#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "app/advertised_bundle.hpp"
#include "app/held_event_release.hpp"
#include "app/incoming_loops.hpp"
#include "app/relay_urls.hpp"
#include "app/space_resend.hpp"
#include "common/text.hpp"
#include "net/relay_http_client.hpp"
#include "store/contacts.hpp"
#include "store/moved_vault.hpp"
#include "store/session_restart.hpp"
#include "store/space/space_reading.hpp"
#include "store/space/space_routing.hpp"

namespace quorvane::app {

namespace asio = boost::asio;

namespace {

// The settings one run works from, read once under the vault lock.
struct Snapshot {
  crypto::IdentityKeyPair identity;
  store::LocalProfileSummary profile;
  std::optional<std::string> relay_token;
  std::vector<store::space::CustomSpaceRelay> space_servers;
  bool space_wants_lan = false;
  std::vector<std::string> contact_peer_ids{};  // the LAN node keeps a place for these
};

// Sessions a restore marked start before any road comes up, so nothing
// sent meanwhile is sealed in a session the contact can no longer read;
// their kept starts go with the first flush of each road.
void start_marked_sessions(AppState& state) {
  if (auto vault = state.vault->lock(); vault && (*vault)->is_unlocked()) {
    (void)store::start_due_session_restarts(**vault);
  }
}

std::optional<Snapshot> read_snapshot(AppState& state) {
  auto vault = state.vault->lock();
  if (!vault) {
    return std::nullopt;
  }
  store::ChatVault& opened = **vault;
  auto material = opened.require_unlocked();
  // A vault moved to another device connects from there only.
  if (!material || store::moved_away(opened).value_or(false)) {
    return std::nullopt;
  }
  Snapshot snapshot{.identity = (*material)->identity, .profile = {}, .relay_token = {}, .space_servers = {}};
  auto profile = opened.profile_summary();
  if (!profile) {
    return std::nullopt;
  }
  snapshot.profile = std::move(*profile);
  if (auto token = opened.get_relay_token()) {
    snapshot.relay_token = std::move(*token);
  }
  if (auto servers = store::space::list_custom_space_relays(opened)) {
    snapshot.space_servers = std::move(*servers);
  }
  if (auto contacts = store::list_contacts(opened)) {
    for (auto& contact : *contacts) {
      snapshot.contact_peer_ids.push_back(std::move(contact.peer_id));
    }
  }
  if (auto spaces = store::space::list_spaces(opened)) {
    for (const auto& space : *spaces) {
      snapshot.space_wants_lan = snapshot.space_wants_lan || space.allow_lan_hybrid;
    }
  }
  return snapshot;
}

// What a relay registration publishes: the bundle without a one-time
// pre-key, and the available one-time pre-keys.
struct RegistrationKeys {
  crypto::PreKeyBundle bundle;
  std::vector<crypto::PublicOneTimePreKey> one_time_prekeys;
};

std::optional<RegistrationKeys> registration_keys(AppState& state) {
  auto vault = state.vault->lock();
  if (!vault) {
    return std::nullopt;
  }
  auto bundle = advertised_bundle(**vault, /*include_opk=*/false);
  if (!bundle) {
    return std::nullopt;
  }
  auto keys = (*vault)->list_available_public_opks();
  if (!keys) {
    return std::nullopt;
  }
  return RegistrationKeys{std::move(*bundle), std::move(*keys)};
}

// Publishes the bundle to one relay; every failure is left for the next run.
asio::awaitable<void> register_bundle(std::string url, std::optional<std::string> token,
                                      crypto::IdentityKeyPair identity, RegistrationKeys keys, bool discoverable,
                                      net::RelayClientConfig config) {
  auto connected = co_await net::RelayHttpClient::connect_auto(url, std::move(token), std::move(config));
  if (connected) {
    (void)co_await connected->client.register_bundle(identity, std::move(keys.bundle),
                                                     std::move(keys.one_time_prekeys), discoverable);
  }
}

class TransportRun {
 public:
  TransportRun(AppState& state, const PageEvents& events, asio::any_io_executor executor, std::uint64_t stops)
      : state_(state), events_(events), executor_(std::move(executor)), stops_(stops) {}

  void run(Snapshot snapshot) {
    if (auto trigger = state_.space_resend_trigger->lock(); trigger && state_.transport_stops->load() == stops_) {
      **trigger = space_resend_trigger(state_, events_, executor_);
    }
    const store::TransportMode mode = snapshot.profile.transport_mode;
    const bool main_relay_allowed = mode != store::TransportMode::LanOnly;
    const bool lan_wanted = snapshot.space_wants_lan || mode == store::TransportMode::LanOnly ||
                            (mode == store::TransportMode::Hybrid && snapshot.profile.lan_enabled);
    if (lan_wanted) {
      start_lan(snapshot);
    }
    const std::string relay_url = text::trim(snapshot.profile.relay_url);
    start_main_relay(snapshot, relay_url, mode);
    // One live session per relay, however its address is spelled: the main
    // connection serves a workspace on the same relay, and workspaces on one
    // server share the first connection to it.
    std::set<std::string> served;
    if (main_relay_allowed) {
      served.insert(relay_identity(relay_url));
    }
    for (const auto& server : snapshot.space_servers) {
      if (served.insert(relay_identity(server.relay_url)).second) {
        start_space_server(snapshot, server);
      }
    }
    events_.network_changed();
  }

 private:
  // Checked before each handle is stored: a stop that came after this
  // run's own (the vault being locked) wins, and the handle is dropped,
  // which ends its transport.
  bool still_current() {
    bool unlocked = false;
    if (auto vault = state_.vault->lock()) {
      unlocked = (*vault)->is_unlocked();
    }
    return unlocked && state_.transport_stops->load() == stops_;
  }

  template <class Handle>
  bool store_handle(Guarded<std::optional<Handle>>& member, Handle handle) {
    if (!still_current()) {
      return false;
    }
    auto slot = member.lock();
    if (!slot || state_.transport_stops->load() != stops_) {
      return false;
    }
    (*slot)->reset();  // the two handle types move-construct but do not move-assign
    (*slot)->emplace(std::move(handle));
    return true;
  }

  void start_lan(const Snapshot& snapshot) {
    auto [envelopes_tx, envelopes_rx] = make_unbounded_queue<crypto::WireEnvelope>();
    net::BundleProvider bundles = [vault = state_.vault]() -> std::optional<crypto::PreKeyBundle> {
      auto opened = vault->lock();
      if (!opened) {
        return std::nullopt;
      }
      auto bundle = advertised_bundle(**opened, /*include_opk=*/true);
      return bundle ? std::optional(std::move(*bundle)) : std::nullopt;
    };
    // The node answers a sender only once the loop has stored the envelope,
    // so one the vault could not keep for now stays with its sender.
    net::LanNodeOptions options = state_.transport_settings.lan_node;
    options.answers = std::make_shared<net::LanEnvelopeAnswers>();
    options.preferred_peers = snapshot.contact_peer_ids;
    auto answers = options.answers;
    auto node = net::start_lan_p2p_node(executor_, snapshot.identity, snapshot.profile.display_name,
                                        std::move(bundles), std::move(envelopes_tx), std::move(options));
    if (!node) {
      state_.log(LogLevel::Warn, fmt::format("LAN P2P listener failed to start: {}", node.error().to_string()));
      return;
    }
    const std::uint16_t port = node->http_port;
    state_.log(fmt::format("Direct LAN P2P listener active at http://127.0.0.1:{}", port));
    if (!store_handle(state_.lan_node, std::move(*node))) {
      return;
    }
    auto flush = LanFlush::of(state_, events_);
    if (!flush) {
      return;  // a stop came in between
    }
    if (auto trigger = state_.lan_flush_trigger.lock(); trigger && state_.transport_stops->load() == stops_) {
      **trigger = [flush = *flush, executor = executor_](const std::string& peer_id) {
        spawn_lan_flush(executor, flush, peer_id);
      };
    }
    const TransportSettings& settings = state_.transport_settings;
    spawn_lan_loop(executor_, LanLoop{.common = LoopCommon::of(state_, events_),
                                      .envelopes_rx = std::move(envelopes_rx),
                                      .answers = std::move(answers),
                                      .flush = std::move(*flush),
                                      .space_resends = state_.space_resend_trigger,
                                      .watch_period = settings.lan_watch_period,
                                      .retry_period = settings.lan_retry_period});
  }

  // A run that a stop overtook writes nothing: the stop has written
  // "disconnected". The stop counts before it takes the status lock, so a
  // stop not yet counted here writes after this.
  void set_relay_status(std::string state, std::optional<std::string> error = std::nullopt) {
    if (auto status = state_.relay_status->lock(); status && state_.transport_stops->load() == stops_) {
      **status = RelayStatus{.state = std::move(state), .error = std::move(error)};
    }
  }

  // The token goes only to the relay it was configured for. A relay that
  // never answers holds the request until the exit cancels it.
  void start_registration(const Snapshot& snapshot, const std::string& url, std::optional<std::string> token) {
    auto keys = registration_keys(state_);
    if (!keys) {
      return;
    }
    state_.network_tasks->spawn(executor_, register_bundle(url, std::move(token), snapshot.identity, std::move(*keys),
                                                           snapshot.profile.server_discoverable,
                                                           state_.transport_settings.relay_client));
  }

  void start_main_relay(const Snapshot& snapshot, const std::string& url, store::TransportMode mode) {
    if (mode == store::TransportMode::LanOnly) {
      set_relay_status("disabled_lan_only");
      return;
    }
    if (url.empty()) {
      set_relay_status("unconfigured");
      return;
    }
    set_relay_status("connecting");
    start_registration(snapshot, url, snapshot.relay_token);
    auto [events_tx, events_rx] = make_unbounded_queue<net::RelayConnectionEvent>();
    auto handle = net::spawn_relay_ws_listener(executor_, url, snapshot.relay_token, snapshot.identity,
                                               std::move(events_tx), state_.transport_settings.relay_client);
    if (!handle) {
      set_relay_status("error", handle.error().to_string());
      return;
    }
    net::EnvelopeAnswers answers = handle->answers();
    if (!store_handle(*state_.relay_ws, std::move(*handle))) {
      return;
    }
    spawn_main_relay_loop(executor_, MainRelayLoop::of(state_, events_, stops_, std::move(answers), std::move(events_rx)));
  }

  void start_space_server(const Snapshot& snapshot, const store::space::CustomSpaceRelay& server) {
    start_registration(snapshot, server.relay_url, server.relay_token);
    auto [events_tx, events_rx] = make_unbounded_queue<net::RelayConnectionEvent>();
    auto handle = net::spawn_relay_ws_listener(executor_, server.relay_url, server.relay_token, snapshot.identity,
                                               std::move(events_tx), state_.transport_settings.relay_client);
    if (!handle) {
      return;
    }
    net::EnvelopeAnswers answers = handle->answers();
    if (!still_current()) {
      return;
    }
    auto map = state_.relay_ws_by_url->lock();
    if (!map || state_.transport_stops->load() != stops_) {
      return;
    }
    SpaceServerConnection connection{std::move(*handle)};
    auto connected = connection.connected;
    const std::string key = relay_identity(server.relay_url);
    (*map)->erase(key);
    (*map)->emplace(key, std::move(connection));
    map.reset();
    spawn_space_server_loop(executor_, SpaceServerLoop{.common = LoopCommon::of(state_, events_),
                                                       .main_road = MainRelayRoad::of(state_, events_),
                                                       .answers = std::move(answers),
                                                       .events_rx = std::move(events_rx),
                                                       .connected = std::move(connected),
                                                       .url = server.relay_url,
                                                       .handovers = state_.relay_handovers,
                                                       .space_resends = state_.space_resend_trigger});
  }

  AppState& state_;
  const PageEvents& events_;
  asio::any_io_executor executor_;
  std::uint64_t stops_;  // the stop count after this run's own stop
};

}  // namespace

boost::asio::awaitable<void> sync_transports(AppState& state, const PageEvents& events) {
  const auto executor = co_await asio::this_coro::executor;
  // Nothing in a run waits on the network (the LAN node binds at once,
  // listeners and registrations start tasks of their own), so a plain
  // mutex can hold the whole run: runs never overlap and never leave two
  // live sessions to one relay.
  std::lock_guard serial(state.transport_runs);
  const std::uint64_t stops = state.stop_client_transports_counted();
  start_marked_sessions(state);
  auto snapshot = read_snapshot(state);
  if (!snapshot) {
    co_return;
  }
  TransportRun(state, events, executor, stops).run(std::move(*snapshot));
  release_held_events_left_due(executor, HeldEventRelease::of(state, events));
}

}  // namespace quorvane::app
