/*
 * Opens a profile's state and runs the operations that span its shared members: logging, stopping
 * transports, sending over relay sockets and taking a status snapshot. Directories are prepared
 * and the vault opened before the object is built, so create never returns a state without an open
 * vault. Shared members sit behind their own locks, and a lock that cannot be had is treated like
 * an absent value. Stopping empties the slots that the sending and status methods read, so those
 * methods then find nothing to use.
 */
#include "app/app_state.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "app/relay_urls.hpp"
#include "relay/lan_address.hpp"
#include "store/backup.hpp"
#include "store/moved_vault.hpp"

namespace quorvane::app {

namespace {

std::string describe(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

// Creates `dir` and every missing parent with mode 0700; an existing `dir`
// is narrowed to 0700 (it holds the vault and the logs).
std::expected<void, std::string> create_private_dirs(const std::filesystem::path& dir) {
  // Builds the path one part at a time: for /a/b/c it tries /a, /a/b and /a/b/c, skipping the
  // root. EEXIST lets parts that are already there pass.
  std::filesystem::path built;
  for (const auto& part : dir) {
    built /= part;
    if (built.empty() || built == built.root_path()) {
      continue;
    }
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(describe(std::error_code(errno, std::generic_category())));
    }
  }
  std::error_code ec;
  // EEXIST is also what mkdir gives when a regular file has the name, so the final path must be
  // confirmed as a directory. In that case `ec` is clear and a code has to be supplied.
  if (!std::filesystem::is_directory(dir, ec)) {
    return std::unexpected(describe(ec ? ec : std::make_error_code(std::errc::not_a_directory)));
  }
  // mkdir's mode has no effect on a directory that already existed, hence the explicit chmod.
  if (::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(describe(std::error_code(errno, std::generic_category())));
  }
  return {};
}

// Takes the value out of `slot`, leaving it empty. (The transport handles
// move-construct but do not move-assign.)
template <class T>
std::optional<T> take(std::optional<T>& slot) {
  // Moving from an optional leaves it engaged with a moved-from value; the reset is what makes the
  // slot read as empty.
  std::optional<T> out(std::move(slot));
  slot.reset();
  return out;
}

}  // namespace

std::expected<std::unique_ptr<AppState>, std::string> AppState::create(AppStateOptions options) {
  ProfilePaths paths = profile_paths(options.profile, options.base_dir);
  if (auto made = create_private_dirs(paths.data_dir); !made) {
    return std::unexpected(made.error());
  }
  if (auto made = create_private_dirs(paths.log_path.parent_path()); !made) {
    return std::unexpected(made.error());
  }
  // A restore or export cut short by a crash leaves copies of the vault beside it.
  store::sweep_vault_leftovers(paths.vault_path);
  auto vault = store::ChatVault::open(paths.vault_path, options.vault);
  if (!vault) {
    return std::unexpected(vault.error().to_string());
  }
  std::unique_ptr<AppState> state(
      new AppState(std::move(paths), std::move(*vault), *options.clock, std::move(options.transports)));
  state->log("Quorvane engine initialized");
  return state;
}

// Members held by shared_ptr can outlive the state: log_writer copies the history pointer and so
// needs no AppState afterwards. The clock is a bare pointer and must outlive both.
AppState::AppState(ProfilePaths paths, store::ChatVault opened_vault, const Clock& clock,
                   TransportSettings transports)
    : profile(std::move(paths.profile)),
      data_dir(std::move(paths.data_dir)),
      log_path(std::move(paths.log_path)),
      vault(std::make_shared<Guarded<store::ChatVault>>(std::move(opened_vault))),
      relay_ws(std::make_shared<Guarded<std::optional<net::RelayWsHandle>>>()),
      relay_ws_by_url(std::make_shared<Guarded<std::map<std::string, SpaceServerConnection>>>()),
      relay_status(std::make_shared<Guarded<RelayStatus>>()),
      server_info(std::make_shared<Guarded<ServerInfo>>()),
      online_peers(std::make_shared<Guarded<std::unordered_set<std::string>>>()),
      envelope_audit(std::make_shared<EnvelopeAudit>()),
      log_history(std::make_shared<LogHistory>()),
      transport_settings(std::move(transports)),
      embedded_relay_db_(std::move(paths.embedded_relay_db)),
      clock_(&clock) {}

void AppState::log(LogLevel level, std::string_view message) noexcept {
  write_log(*log_history, log_path, *clock_, level, message);
}

LogWriter AppState::log_writer() const {
  return LogWriter{.history = log_history, .log_path = log_path, .clock = clock_};
}

void AppState::record_audit(std::string_view direction, std::string_view transport,
                            const crypto::WireEnvelope& envelope) noexcept {
  // The `app::` qualifier is needed, since the plain name would find this member function first.
  app::record_audit(*envelope_audit, direction, transport, envelope, *clock_);
}

// Each handle is taken out under its member's lock and stopped after the
// lock is released: stopping never waits, but the locks stay short anyway.
template <class T>
std::optional<T> take_from(Guarded<std::optional<T>>& member) {
  auto slot = member.lock();
  return slot ? take(**slot) : std::nullopt;
}

std::uint64_t AppState::stop_client_transports_counted() noexcept {
  // fetch_add returns the value before the addition, so the + 1 gives this call its own number: a
  // counter at 4 becomes 5 and 5 is returned. It rises before any handle is taken.
  const std::uint64_t stops = transport_stops->fetch_add(1) + 1;
  if (auto main_relay = take_from(*relay_ws)) {
    main_relay->shutdown_tx.send(true);
  }
  // Whatever it had not answered stays queued for the next connection.
  relay_handovers->forget_all();
  std::map<std::string, SpaceServerConnection> by_url;
  if (auto map = relay_ws_by_url->lock()) {
    // The swap empties the shared map in one step, so signalling and destroying the handles happen
    // on the local map, outside the lock.
    by_url.swap(**map);
  }
  for (auto& [url, server] : by_url) {
    server.handle.shutdown_tx.send(true);
  }
  by_url.clear();
  if (auto lan = take_from(lan_node)) {
    lan->shutdown_tx.send(true);
  }
  // With the trigger cleared, a later lan_peer_reached has nothing to call; a copy it took earlier
  // can still run.
  if (auto trigger = lan_flush_trigger.lock()) {
    **trigger = nullptr;
  }
  if (auto trigger = space_resend_trigger->lock()) {
    **trigger = nullptr;
  }
  if (auto status = relay_status->lock()) {
    **status = RelayStatus{};
  }
  if (auto peers = online_peers->lock()) {
    (*peers)->clear();
  }
  return stops;
}

// The handle leaves its slot before it is stopped, so a second call finds nothing and does
// nothing.
void AppState::stop_device_transfer() noexcept {
  if (auto transfer = take_from(device_transfer)) {
    transfer->stop();
  }
}

void AppState::stop_embedded_relay_server() noexcept {
  // The record is written while the member is still locked, so a relay
  // started meanwhile cannot be logged as stopped.
  if (auto slot = embedded_relay.lock()) {
    auto running = take(**slot);
    // An empty slot returns before the log line, so a stop is recorded just for a relay that was
    // there.
    if (!running) {
      return;
    }
    running->stop();
    log("In-app Zero-Knowledge Server stopped");
  }
}

bool AppState::is_relay_ws_connected() {
  auto status = relay_status->lock();
  return status && (*status)->state == "connected";
}

std::optional<std::vector<net::LanPeerInfo>> AppState::discovered_lan_peers() {
  auto slot = lan_node.lock();
  // `slot` tells whether the lock was had, `**slot` whether a node is in it. The caller gets
  // nullopt for either, and an empty list when a node runs but has found nobody.
  if (!slot || !**slot) {
    return std::nullopt;
  }
  return (**slot)->discovered_peers();
}

std::optional<std::string> AppState::discovered_lan_endpoint(std::string_view peer_id) {
  auto slot = lan_node.lock();
  if (!slot || !**slot) {
    return std::nullopt;
  }
  auto peer = (**slot)->discovered_peer(peer_id);
  if (!peer) {
    return std::nullopt;
  }
  return std::move(peer->endpoint_url);
}

void AppState::lan_peer_reached(const std::string& peer_id, std::string_view endpoint) {
  lan_failures->reached(endpoint);
  std::function<void(const std::string&)> flush;
  if (auto trigger = lan_flush_trigger.lock()) {
    // The function is copied and called after the lock is released, so a flush may take long or
    // come back to this trigger without blocking on it.
    flush = **trigger;
  }
  if (flush) {
    flush(peer_id);
  }
}

void AppState::prefer_lan_peer(std::string peer_id) {
  if (auto slot = lan_node.lock(); slot && **slot) {
    (**slot)->peers->prefer(std::move(peer_id));
  }
}

// Each part is read under its own lock and keeps its defaults when the lock or value is missing.
// The snapshot is therefore not atomic: its parts may come from slightly different moments.
NetworkStatusDto AppState::network_status() {
  NetworkStatusDto dto;
  if (auto opened = vault->lock()) {
    if (auto summary = (*opened)->profile_summary()) {
      dto.transport_mode = summary->transport_mode;
      dto.relay_url = summary->relay_url;
      dto.has_relay_token = summary->has_relay_token;
      dto.server_discoverable = summary->server_discoverable;
      dto.lan_enabled = summary->lan_enabled;
    }
    // A lookup that fails is shown as not moved away.
    dto.moved_away = store::moved_away(**opened).value_or(false);
  }
  if (auto status = relay_status->lock()) {
    dto.relay_state = (*status)->state;
    dto.relay_error = (*status)->error;
  }
  if (auto info = server_info->lock()) {
    dto.server_service = (*info)->service;
    dto.server_transport = (*info)->transport;
  }
  if (auto peers = online_peers->lock()) {
    dto.online_peers.assign((*peers)->begin(), (*peers)->end());
  }
  dto.relay_full_peers = full_relay_queues->waiting();
  // Sorted so that the order does not depend on how waiting() lists the peers.
  std::ranges::sort(dto.relay_full_peers);
  if (auto slot = embedded_relay.lock(); slot && **slot) {
    const relay::RunningRelayHandle& running = ***slot;
    dto.embedded_relay_running = true;
    dto.embedded_relay_url = fmt::format("http://127.0.0.1:{}", running.port());
    dto.embedded_relay_lan_url = running.lan_url();
    dto.embedded_relay_health = running.state().health();
  }
  if (auto slot = lan_node.lock(); slot && **slot) {
    const net::LanP2pHandle& node = ***slot;
    dto.lan_endpoint = fmt::format("http://127.0.0.1:{}", node.http_port);
    // Without a detected LAN IPv4 the share endpoint stays at its default, and just the loopback
    // one is filled in.
    if (auto ip = relay::detect_lan_ipv4()) {
      dto.lan_share_endpoint = fmt::format("http://{}:{}", *ip, node.http_port);
    }
    dto.lan_peers = node.discovered_peers(kStatusLanPeers);
  }
  dto.recent_envelopes = list_audit_newest_first(*envelope_audit);
  return dto;
}

bool AppState::send_live_ws_envelope(crypto::WireEnvelope envelope) {
  if (!is_relay_ws_connected()) {
    return false;
  }
  // The status lock is already released here, so the connection may have been stopped in between;
  // the slot is checked again before use.
  auto slot = relay_ws->lock();
  return slot && **slot && (**slot)->send_live_envelope(std::move(envelope));
}

bool AppState::send_ws_for_url(std::string_view url, crypto::WireEnvelope envelope) {
  const std::string wanted = relay_identity(url);
  std::optional<std::string> profile_url;
  if (auto locked = vault->lock()) {
    // A profile without a relay leaves `profile_url` unset, so no requested URL can be mistaken
    // for the profile's own.
    if (auto summary = (*locked)->profile_summary(); summary && !normalised_relay_url(summary->relay_url).empty()) {
      profile_url = relay_identity(summary->relay_url);
    }
  }
  // The profile's own relay uses the main socket, and its result is final: the per-URL map is not
  // tried after a failure.
  if (profile_url && *profile_url == wanted) {
    return send_live_ws_envelope(std::move(envelope));
  }
  auto map = relay_ws_by_url->lock();
  if (!map) {
    return false;
  }
  auto found = (*map)->find(wanted);
  // The order matters: the envelope is moved into the handle after the entry is found and seen to
  // be connected.
  return found != (*map)->end() && found->second.connected->load() &&
         found->second.handle.send_live_envelope(std::move(envelope));
}

// Uses the main relay socket alone; the per-URL servers are not tried. False means that the notice
// was not handed over.
bool AppState::send_typing_ws(std::string_view peer_id, bool is_typing) {
  if (!is_relay_ws_connected()) {
    return false;
  }
  auto slot = relay_ws->lock();
  return slot && **slot && (**slot)->send_typing(std::string(peer_id), is_typing);
}

}  // namespace quorvane::app
