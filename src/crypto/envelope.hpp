#pragma once
// The unit every transport carries: sender and recipient in clear text and
// one ratchet output, an `EncryptedPayload`, as Base64 of its compact JSON.
// Signing for a hop and size limits belong to the transports.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "common/json/codec.hpp"
#include "crypto/error.hpp"

namespace quorvane::crypto {

struct EncryptedPayload;  // crypto/ratchet.hpp

// Longest `payload_b64` the relay and the LAN node take (exactly this many
// passes); a sender checks it too, before a change that only a delivered
// envelope makes whole.
inline constexpr std::size_t kMaxEnvelopePayloadB64Bytes = 262'144;

struct WireEnvelope {
  std::string id;  // fresh UUID v4 per envelope; receivers refuse one seen before
  std::string from_peer_id;
  std::string to_peer_id;
  std::int64_t sent_at_ms = 0;  // the sender's clock
  std::string payload_b64;      // standard Base64 of the payload's compact JSON

  bool operator==(const WireEnvelope&) const = default;

  // Wraps a payload; the texts go into the envelope unchanged.
  static CryptoResult<WireEnvelope> from_payload(std::string id, std::string from_peer_id, std::string to_peer_id,
                                                 std::int64_t sent_at_ms, const EncryptedPayload& payload);

  // The payload this envelope carries; Serialization with the Base64
  // decoder's or the JSON reader's message when it cannot be read.
  CryptoResult<EncryptedPayload> decode_payload() const;

  // Compact JSON, and the strict reader (the array of five values accepted too).
  std::string to_json() const;
  static json::ReadResult<WireEnvelope> from_json(std::string_view text);

  static constexpr std::string_view json_name = "WireEnvelope";
  static constexpr auto json_fields() {
    return std::tuple{json::field("id", &WireEnvelope::id), json::field("from_peer_id", &WireEnvelope::from_peer_id),
                      json::field("to_peer_id", &WireEnvelope::to_peer_id),
                      json::field("sent_at_ms", &WireEnvelope::sent_at_ms),
                      json::field("payload_b64", &WireEnvelope::payload_b64)};
  }
};

}  // namespace quorvane::crypto
