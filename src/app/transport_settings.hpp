#pragma once
// What the client transports are built with besides the profile's
// settings: the relay client's timings and the LAN node's addresses and
// discovery port. The product uses the defaults; tests bind loopback only
// and scale the timings down.

#include "net/lan_node.hpp"
#include "net/relay_timing.hpp"

namespace quorvane::app {

struct TransportSettings {
  net::RelayClientConfig relay_client{};
  net::LanNodeOptions lan_node{};
};

}  // namespace quorvane::app
