#pragma once
// The one application object: the profile's fixed paths, the vault and
// every running transport, each member behind a lock of its own. Commands
// and background tasks reach it by reference; members that tasks keep
// alive on their own are shared. A lock is held for one operation on its
// member, never across a network wait; the two histories are innermost.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/app_log.hpp"
#include "app/envelope_audit.hpp"
#include "app/guarded.hpp"
#include "app/in_flight_tasks.hpp"
#include "app/keyed_serial_runs.hpp"
#include "app/keyed_turns.hpp"
#include "app/lan_endpoint_failures.hpp"
#include "app/network_status.hpp"
#include "app/profile_paths.hpp"
#include "app/full_relay_queues.hpp"
#include "app/relay_handovers.hpp"
#include "app/repeated_deliveries.hpp"
#include "app/serial_runs.hpp"
#include "app/space_resend_runs.hpp"
#include "app/transport_settings.hpp"
#include "common/clock.hpp"
#include "net/device_transfer.hpp"
#include "net/lan_node.hpp"
#include "net/relay_listener.hpp"
#include "relay/relay_server.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::app {

// The main relay's connection state: "disconnected", "connecting",
// "connected", "error", "unconfigured" or "disabled_lan_only".
struct RelayStatus {
  std::string state = "disconnected";
  std::optional<std::string> error;
};

// What the main relay said about itself when the connection came up.
struct ServerInfo {
  std::optional<std::string> service;
  std::optional<std::string> transport;
};

// A workspace server's live connection. `connected` follows its session as
// the loop reading its events last saw it: only a connected session takes
// a hand-over, since one never connected holds it until it is dropped.
struct SpaceServerConnection {
  explicit SpaceServerConnection(net::RelayWsHandle live) : handle(std::move(live)) {}

  net::RelayWsHandle handle;
  std::shared_ptr<std::atomic<bool>> connected = std::make_shared<std::atomic<bool>>(false);
};

struct AppStateOptions {
  std::optional<std::string> profile;  // raw; reduced here
  std::filesystem::path base_dir;      // "Zinthoral/Quorvane" goes below it
  store::VaultOptions vault{};
  const Clock* clock = &system_clock();  // log timestamps and audit times; must outlive the state
  TransportSettings transports{};
};

class AppState {
 public:
  // Creates the data directory and its "logs" folder (0700), opens the vault
  // locked and logs "Quorvane engine initialized". The error is a
  // description of the file-system or store failure.
  static std::expected<std::unique_ptr<AppState>, std::string> create(AppStateOptions options);

  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // ---- the fourteen members, in their order ----
  const std::string profile;
  const std::filesystem::path data_dir;
  const std::filesystem::path log_path;
  const std::shared_ptr<Guarded<store::ChatVault>> vault;
  const std::shared_ptr<Guarded<std::optional<net::RelayWsHandle>>> relay_ws;
  const std::shared_ptr<Guarded<std::map<std::string, SpaceServerConnection>>> relay_ws_by_url;
  const std::shared_ptr<Guarded<RelayStatus>> relay_status;
  const std::shared_ptr<Guarded<ServerInfo>> server_info;
  const std::shared_ptr<Guarded<std::unordered_set<std::string>>> online_peers;
  Guarded<std::optional<net::LanP2pHandle>> lan_node;
  Guarded<std::optional<relay::RunningRelayHandle>> embedded_relay;
  Guarded<std::optional<net::DeviceTransferHandle>> device_transfer;
  const std::shared_ptr<EnvelopeAudit> envelope_audit;
  const std::shared_ptr<LogHistory> log_history;

  // Held for a whole start of the in-app relay, so starts never overlap.
  std::mutex embedded_relay_starts;
  // Held for a whole run of `sync_transports`, so runs never overlap.
  std::mutex transport_runs;
  // Counts the stops of the client transports. A run stores its handles, and
  // its loops write the status, only while no stop came after its own, so a
  // stop (the vault being locked, say) that overlaps a run can never be
  // undone by it. Shared: the loops may outlive the state.
  const std::shared_ptr<std::atomic<std::uint64_t>> transport_stops = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Requests the transports send beside their connections (key
  // registrations, receipts over the LAN); the exit cancels them.
  const std::shared_ptr<InFlightTasks> network_tasks = std::make_shared<InFlightTasks>();
  // Messages and changes handed to the main relay's live connection that
  // its relay has not answered yet. Shared with the loop that reads the answers.
  const std::shared_ptr<RelayHandovers> relay_handovers = std::make_shared<RelayHandovers>();
  // Peers whose queue at the main relay refused lately; the auto-flush
  // leaves them until a sign of room.
  const std::shared_ptr<FullRelayQueues> full_relay_queues = std::make_shared<FullRelayQueues>();
  // The auto-flush of queued messages runs one at a time.
  const std::shared_ptr<SerialRuns> auto_flush_runs = std::make_shared<SerialRuns>();
  // What waits for a peer goes over the LAN in one run per peer at a time.
  const std::shared_ptr<KeyedSerialRuns> lan_flush_runs = std::make_shared<KeyedSerialRuns>();
  // Kept workspace events are released in one run per workspace at a time.
  const std::shared_ptr<KeyedSerialRuns> held_event_release_runs = std::make_shared<KeyedSerialRuns>();
  // LAN endpoints that just failed: skipped for a while where a relay can carry it.
  const std::shared_ptr<LanEndpointFailures> lan_failures = std::make_shared<LanEndpointFailures>();
  // Sends knock on one LAN endpoint in turn, so one written meanwhile learns
  // from the first whether it answers.
  const std::shared_ptr<KeyedTurns> lan_knock_turns = std::make_shared<KeyedTurns>();
  // Envelopes delivered again whose repeat was answered with its receipt.
  const std::shared_ptr<RepeatedDeliveries> repeated_deliveries = std::make_shared<RepeatedDeliveries>();
  // Set while a LAN node runs: starts sending what waits for a peer over the LAN.
  Guarded<std::function<void(const std::string& peer_id)>> lan_flush_trigger;
  // Workspace copies kept for their members go again in one run per workspace at a time.
  const std::shared_ptr<SpaceResendRuns> space_resend_runs = std::make_shared<SpaceResendRuns>();
  // Set while the client transports run: a road that came (back) sends the
  // workspace copies kept for it. Shared with the loops that see the roads.
  const std::shared_ptr<Guarded<std::function<void(const SpaceResendCause&)>>> space_resend_trigger =
      std::make_shared<Guarded<std::function<void(const SpaceResendCause&)>>>();
  // What the client transports are built with; set before the first run of
  // `sync_transports` (tests bind loopback only), read by every run.
  TransportSettings transport_settings;

  // The in-app relay's database file, beside the vault.
  const std::filesystem::path& embedded_relay_db() const { return embedded_relay_db_; }
  const Clock& clock() const { return *clock_; }

  // ---- log and audit; never fail ----
  void log(LogLevel level, std::string_view message) noexcept;
  void log(std::string_view message) noexcept { log(LogLevel::Info, message); }
  // The same log, for tasks that may outlive the state.
  LogWriter log_writer() const;
  void record_audit(std::string_view direction, std::string_view transport,
                    const crypto::WireEnvelope& envelope) noexcept;

  // ---- stopping activities; synchronous, never fail, skip poisoned members ----
  // Main relay connection, workspace servers' connections, LAN node; then
  // the status becomes "disconnected" and the online peers are forgotten.
  void stop_client_transports() noexcept { (void)stop_client_transports_counted(); }
  // The same; returns the number of stops so far, this one included.
  std::uint64_t stop_client_transports_counted() noexcept;
  void stop_device_transfer() noexcept;
  // Logs "In-app Zero-Knowledge Server stopped" when one was running.
  void stop_embedded_relay_server() noexcept;

  // ---- reads for the page and for delivery ----
  NetworkStatusDto network_status();
  bool is_relay_ws_connected();
  // None when no LAN node runs or its lock is poisoned.
  std::optional<std::vector<net::LanPeerInfo>> discovered_lan_peers();
  // The endpoint of the discovered LAN peer with this id; none as well when
  // no LAN node runs.
  std::optional<std::string> discovered_lan_endpoint(std::string_view peer_id);
  // Asks the running LAN node, if any, to keep a place for this peer (a contact).
  void prefer_lan_peer(std::string peer_id);
  // One of our envelopes reached the peer at `endpoint` over the LAN: the
  // endpoint works, and what waits for that peer follows.
  void lan_peer_reached(const std::string& peer_id, std::string_view endpoint);

  // ---- hand-overs to the live relay connections; only queue, never wait ----
  // True when the main relay is "connected" and its handle queued the envelope.
  bool send_live_ws_envelope(crypto::WireEnvelope envelope);
  // The connection that serves `url` (trimmed, trailing "/" removed): the
  // main relay's when it is the profile's relay, else that server's own;
  // true only when that connection is up and queued the envelope.
  bool send_ws_for_url(std::string_view url, crypto::WireEnvelope envelope);
  // Typing indicators travel only over the main relay.
  bool send_typing_ws(std::string_view peer_id, bool is_typing);

 private:
  AppState(ProfilePaths paths, store::ChatVault vault, const Clock& clock, TransportSettings transports);

  std::filesystem::path embedded_relay_db_;
  const Clock* clock_;
};

}  // namespace quorvane::app
