// Feeds arbitrary message text to both relay frame readers: each must answer
// with a frame or an error, never crash, and a frame it accepts must be
// written back to a text that reads as the same frame. The debug rendering
// of whatever the server reader gives must always be producible.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/relay_frames.hpp"

namespace {

template <class Read, class Write>
void check_round_trip(std::string_view text, Read read, Write write) {
  auto frame = read(text);
  if (!frame) {
    (void)frame.error().to_string();
    return;
  }
  const std::string written = write(*frame);
  auto again = read(written);
  if (!again || write(*again) != written) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_round_trip(text, quorvane::net::read_client_frame,
                   [](const auto& f) { return quorvane::net::write_client_frame(f); });
  check_round_trip(text, quorvane::net::read_server_frame,
                   [](const auto& f) { return quorvane::net::write_server_frame(f); });
  (void)quorvane::net::debug_render(quorvane::net::read_server_frame(text));
  return 0;
}
