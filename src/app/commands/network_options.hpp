#pragma once
// What the set-up, network and contact commands take from their
// surroundings: how the in-app relay binds, the port set-up starts it on,
// and the timing of the relay and LAN clients. Tests bind loopback, let
// the system choose ports and shorten the waits.

#include <cstdint>
#include <string>

#include "app/embedded_relay.hpp"
#include "app/relay_defaults.hpp"
#include "net/lan_client.hpp"
#include "net/relay_timing.hpp"

namespace quorvane::app::commands {

// The in-app relay's port when set-up starts it.
inline constexpr std::uint16_t kSetupEmbeddedRelayPort = 49160;

struct NetworkCommandOptions {
  EmbeddedRelaySettings embedded_relay{};
  std::uint16_t setup_relay_port = kSetupEmbeddedRelayPort;
  // The relay a new identity gets when the user names none.
  std::string default_relay_url = std::string(kDefaultHostedRelayUrl);
  net::RelayClientConfig relay_client{};
  net::LanClientTiming lan_client{};
};

}  // namespace quorvane::app::commands
