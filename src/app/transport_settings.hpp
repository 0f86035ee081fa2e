#pragma once
// What the client transports are built with besides the profile's
// settings: the relay client's timings and the LAN node's addresses and
// discovery port, the LAN client's time-outs. The product uses the defaults; tests bind loopback only
// and scale the timings down.

#include <chrono>

#include "app/space_resend_runs.hpp"
#include "net/lan_client.hpp"
#include "net/lan_node.hpp"
#include "net/relay_timing.hpp"

namespace quorvane::app {

struct TransportSettings {
  net::RelayClientConfig relay_client{};
  net::LanNodeOptions lan_node{};
  net::LanClientTiming lan_client{};
  // How often the LAN loop looks at the discovery table for peers that came
  // (back), and how often it tries again for peers something waits for.
  std::chrono::milliseconds lan_watch_period{2'000};
  std::chrono::milliseconds lan_retry_period{30'000};
  // How long kept workspace copies that did not go wait to be tried again.
  SpaceResendTiming space_resend{};
  // How long what the main relay refused waits for a sign of room there
  // before the auto-flush tries again anyway: first, and at most after
  // doubling while nothing else came.
  std::chrono::milliseconds relay_room_retry_first{2'000};
  std::chrono::milliseconds relay_room_retry_last{120'000};
};

}  // namespace quorvane::app
