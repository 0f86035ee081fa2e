#pragma once
// Starting the in-app relay for the current profile. Stopping it is
// `AppState::stop_embedded_relay_server`.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "app/app_state.hpp"
#include "relay/relay_server.hpp"

namespace quorvane::app {

struct EmbeddedRelaySettings {
  // Every IPv4 interface, so other machines on the network can use the
  // relay; tests bind loopback only.
  std::string bind_host = "0.0.0.0";
  relay::RelayServerOptions server{};
};

struct EmbeddedRelayUrls {
  std::string loopback_url;             // "http://127.0.0.1:{bound port}"
  std::optional<std::string> lan_url;   // none when the machine shows no LAN address
};

// Stops a running in-app relay (logging that), then opens the profile's
// relay database and serves on `port` (0: the system's choice) on `executor`.
// Starts are serialised, so at most one relay runs. On failure the error is
// "Failed to start embedded relay on port {}: {}" and no relay runs. Emits
// no page event and leaves the client transports alone.
std::expected<EmbeddedRelayUrls, std::string> start_embedded_relay_server(
    AppState& state, const boost::asio::any_io_executor& executor, std::uint16_t port,
    std::optional<std::string> access_token, const EmbeddedRelaySettings& settings = {});

}  // namespace quorvane::app
