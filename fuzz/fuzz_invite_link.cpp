// Invite links a person is handed and pre-key bundles from relays and LAN
// peers: each must read or give an error, a link that reads must be written
// back to one that reads as the same bundle, and checking a bundle's keys
// must answer with a value or an error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "crypto/bundle.hpp"
#include "round_trip.hpp"

using quorvane::crypto::PreKeyBundle;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = quorvane::fuzz::as_text(data, size);
  (void)quorvane::fuzz::read_round_trip(
      text, [](std::string_view t) { return PreKeyBundle::from_invite_uri(t); },
      [](const PreKeyBundle& bundle) {
        auto uri = bundle.to_invite_uri();
        quorvane::fuzz::require(uri.has_value());
        return *uri;
      });
  if (auto bundle = quorvane::fuzz::json_round_trip<PreKeyBundle>(text)) {
    quorvane::fuzz::show_refusal(bundle->verify());
  }
  return 0;
}
