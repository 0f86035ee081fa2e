/*
 * Starts from the default application settings and overrides the key derivation cost and the
 * network options, taking the discovery port from a short-lived UDP socket.
 */
#pragma once
// Settings for a program a bench starts: a cheap vault key derivation and
// its network on loopback only.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "app/running_application.hpp"

namespace quorvane::bench {

inline std::uint16_t free_udp_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The port stays zero, which makes bind pick an unused one; getsockname then reads back which.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

inline app::ApplicationSettings loopback_settings() {
  app::ApplicationSettings settings;
  // Argon2 needs at least 8 KiB per lane, so this is its smallest memory cost for one lane.
  settings.vault.kdf_cost = store::VaultKdfCost{.mem_kib = 8, .iterations = 1, .parallelism = 1};
  settings.transports.relay_client.use_environment_proxies = false;
  settings.transports.lan_node.discovery_port = free_udp_port();
  settings.transports.lan_node.beacon_destinations = {"127.0.0.1"};
  settings.transports.lan_node.http_bind_address = "127.0.0.1:0";
  return settings;
}

}  // namespace quorvane::bench
