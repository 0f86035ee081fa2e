#pragma once
// The machine's address on the local network, as the relay shows it to the
// user: the local IPv4 address the system would use to reach an outside
// address. Nothing is sent to find it.

#include <cstdint>
#include <optional>
#include <string>

namespace quorvane::relay {

// Dotted IPv4 text, or none when the chosen address is unspecified or a
// loopback address (127.0.0.0/8), or when it cannot be determined.
std::optional<std::string> detect_lan_ipv4();

// "http://{address}:{port}" with the LAN address, or none without one.
std::optional<std::string> lan_url_for_port(std::uint16_t port);

}  // namespace quorvane::relay
