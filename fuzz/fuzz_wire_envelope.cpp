// The wire envelope as a relay or LAN peer hands it over, and the encrypted
// payload inside, decoded before any key is touched: each must read or give
// an error, and whatever reads must survive a round trip.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "crypto/envelope.hpp"
#include "crypto/ratchet.hpp"
#include "round_trip.hpp"

namespace {

using quorvane::crypto::EncryptedPayload;
using quorvane::crypto::WireEnvelope;
using quorvane::fuzz::require;

void check_envelope(std::string_view text) {
  const auto envelope = quorvane::fuzz::read_round_trip(
      text, [](std::string_view t) { return WireEnvelope::from_json(t); },
      [](const WireEnvelope& e) { return e.to_json(); });
  if (!envelope) {
    return;
  }
  auto payload = envelope->decode_payload();
  if (!payload) {
    quorvane::fuzz::show_refusal(payload);
    return;
  }
  // Wrapping the payload again must carry the same payload.
  auto rewrapped = WireEnvelope::from_payload(envelope->id, envelope->from_peer_id, envelope->to_peer_id,
                                              envelope->sent_at_ms, *payload);
  require(rewrapped.has_value());
  auto again = rewrapped->decode_payload();
  require(again.has_value() && *again == *payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = quorvane::fuzz::as_text(data, size);
  check_envelope(text);
  (void)quorvane::fuzz::json_round_trip<EncryptedPayload>(text);
  return 0;
}
