#pragma once
// Every time-out, period and delay of the relay client in one place, so
// tests can run the same code with the figures scaled down.

#include <chrono>
#include <cstddef>
#include <string>

#include "net/http_client.hpp"

namespace quorvane::net {

struct RelayTiming {
  std::chrono::milliseconds request_timeout{12'000};  // one HTTP request, redirects and body included
  std::chrono::milliseconds challenge_timeout{10'000};  // WebSocket: the relay's first frame
  std::chrono::milliseconds ping_interval{25'000};      // WebSocket: ping frames after acceptance
  // WebSocket: after a ping, the relay must send something (its pong or any
  // other frame) within this; a silent road counts as lost.
  std::chrono::milliseconds answer_timeout{10'000};
  std::chrono::milliseconds ws_close_timeout{2'000};    // WebSocket: waiting for the relay's close reply on a stop
  std::chrono::milliseconds poll_delay_active{1'500};   // polling: fewer than 14 idle polls in a row
  std::chrono::milliseconds poll_delay_idle{3'000};     // polling: fewer than 28
  std::chrono::milliseconds poll_delay_long_idle{6'000};
  std::chrono::milliseconds backoff_unit{1'000};  // listener: waits of 1, 2, 4, 8, then 15 units
};

// What a relay client is built with besides its URL and token.
struct RelayClientConfig {
  RelayTiming timing;
  // PEM certificates trusted beside the system store, for https and wss (a
  // test's own CA); empty in the product.
  std::string extra_root_certificates_pem;
  // Proxies from the standard environment variables, as relay clients use.
  bool use_environment_proxies = true;
  // Largest answer body read; the default holds the largest answer a relay gives.
  std::size_t max_response_body_bytes = kLargestRelayAnswerBytes;
};

}  // namespace quorvane::net
