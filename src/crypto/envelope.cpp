/*
 * Packs a ratchet payload into an envelope as JSON inside Base64, and unpacks it in the reverse
 * order. The envelope itself is then written and read as JSON by the same codec, which works from
 * its field table.
 */
#include "crypto/envelope.hpp"

#include <utility>

#include "common/base64.hpp"
#include "crypto/ratchet.hpp"

namespace quorvane::crypto {

CryptoResult<WireEnvelope> WireEnvelope::from_payload(std::string id, std::string from_peer_id,
                                                      std::string to_peer_id, std::int64_t sent_at_ms,
                                                      const EncryptedPayload& payload) {
  const std::string payload_json = json::to_compact(payload);
  return WireEnvelope{std::move(id), std::move(from_peer_id), std::move(to_peer_id), sent_at_ms,
                      base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(payload_json.data()),
                                               payload_json.size()))};
}

CryptoResult<EncryptedPayload> WireEnvelope::decode_payload() const {
  auto bytes = base64::decode(payload_b64);
  if (!bytes) {
    // Both decoding stages end in the same error kind, so only the message text tells a Base64
    // fault from a JSON one.
    return std::unexpected(CryptoError::Serialization{bytes.error().to_string()});
  }
  // The view borrows from `bytes`, which must outlive the parse.
  auto payload = json::from_text<EncryptedPayload>(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!payload) {
    return std::unexpected(CryptoError::Serialization{payload.error().to_string()});
  }
  return std::move(*payload);
}

std::string WireEnvelope::to_json() const { return json::to_compact(*this); }

json::ReadResult<WireEnvelope> WireEnvelope::from_json(std::string_view text) {
  return json::from_text<WireEnvelope>(text);
}

}  // namespace quorvane::crypto
