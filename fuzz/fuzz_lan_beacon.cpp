// LAN discovery beacons as the receiver reads a datagram: each must read or
// give an error, whatever reads must survive a round trip, and checking the
// beacon (keys, peer id, signature) must answer with a value or an error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/lan_bodies.hpp"
#include "net/request_checks.hpp"
#include "round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > quorvane::net::LanBeacon::kMaxDatagramBytes) {
    return -1;  // the receiver never reads more of a datagram
  }
  const std::string_view text = quorvane::fuzz::as_text(data, size);
  if (auto beacon = quorvane::fuzz::json_round_trip<quorvane::net::LanBeacon>(text)) {
    quorvane::fuzz::show_refusal(quorvane::net::verify_lan_beacon(*beacon));
  }
  return 0;
}
