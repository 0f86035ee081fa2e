#pragma once
// The network picture the page asks for in one record.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/envelope_audit.hpp"
#include "common/json/codec.hpp"
#include "net/lan_bodies.hpp"
#include "net/relay_bodies.hpp"
#include "store/models.hpp"

namespace quorvane::app {

// The status lists this many discovered LAN peers at most, those heard most
// recently: what the page can show, however many peers beacon.
inline constexpr std::size_t kStatusLanPeers = 64;

struct NetworkStatusDto {
  // Profile settings; the values below are those of a locked vault.
  store::TransportMode transport_mode = store::TransportMode::Hybrid;
  std::string relay_url;
  bool has_relay_token = false;  // the token itself is never shown
  bool server_discoverable = true;
  // Main relay.
  std::string relay_state = "disconnected";
  std::optional<std::string> relay_error;
  std::optional<std::string> server_service;
  std::optional<std::string> server_transport;
  std::vector<std::string> online_peers;
  // Contacts whose queue at the relay has no room yet for messages waiting
  // here; they go by themselves once it has.
  std::vector<std::string> relay_full_peers;
  // In-app relay.
  bool embedded_relay_running = false;
  std::optional<std::string> embedded_relay_url;
  std::optional<std::string> embedded_relay_lan_url;
  std::optional<net::RelayHealthResponse> embedded_relay_health;
  // LAN.
  bool lan_enabled = true;
  std::optional<std::string> lan_endpoint;
  std::optional<std::string> lan_share_endpoint;
  std::vector<net::LanPeerInfo> lan_peers;
  std::vector<EnvelopeAuditEntry> recent_envelopes;  // newest first
  // A device transfer moved the vault away: this device neither sends nor connects.
  bool moved_away = false;

  static constexpr std::string_view json_name = "NetworkStatusDto";
  static constexpr auto json_fields() {
    using N = NetworkStatusDto;
    return std::tuple{json::field("transport_mode", &N::transport_mode),
                      json::field("relay_url", &N::relay_url),
                      json::field("has_relay_token", &N::has_relay_token),
                      json::field("server_discoverable", &N::server_discoverable),
                      json::field("relay_state", &N::relay_state),
                      json::field("relay_error", &N::relay_error),
                      json::field("server_service", &N::server_service),
                      json::field("server_transport", &N::server_transport),
                      json::field("online_peers", &N::online_peers),
                      json::field("relay_full_peers", &N::relay_full_peers),
                      json::field("embedded_relay_running", &N::embedded_relay_running),
                      json::field("embedded_relay_url", &N::embedded_relay_url),
                      json::field("embedded_relay_lan_url", &N::embedded_relay_lan_url),
                      json::field("embedded_relay_health", &N::embedded_relay_health),
                      json::field("lan_enabled", &N::lan_enabled),
                      json::field("lan_endpoint", &N::lan_endpoint),
                      json::field("lan_share_endpoint", &N::lan_share_endpoint),
                      json::field("lan_peers", &N::lan_peers),
                      json::field("recent_envelopes", &N::recent_envelopes),
                      json::field("moved_away", &N::moved_away)};
  }
};

}  // namespace quorvane::app
