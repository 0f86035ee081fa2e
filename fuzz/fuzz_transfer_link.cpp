// Device-transfer links a person is handed: each must read or give an error,
// and a link that reads must be written back to one that reads the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/transfer_link.hpp"
#include "round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)quorvane::fuzz::read_round_trip(
      quorvane::fuzz::as_text(data, size), [](std::string_view t) { return quorvane::net::parse_transfer_link(t); },
      [](const quorvane::net::TransferUriPayload& p) { return quorvane::net::build_transfer_link(p); });
  return 0;
}
