/*
 * Builds the texts to be signed, each with a single fmt::format call on its arguments. The
 * functions share no state and check nothing, so equal arguments give equal bytes on the signing
 * and the verifying side. Field order and separators live only in the format strings.
 */
#include "net/signed_text.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace quorvane::net {

std::string ws_auth_text(std::string_view nonce_b64, std::string_view peer_id) {
  return fmt::format("Quorvane-WS-Auth-v1:{}:{}", nonce_b64, peer_id);
}

// The ids are joined in the order given, so both sides must list them alike: "e1,e2" and "e2,e1"
// are different texts.
std::string ack_text(std::string_view peer_id, std::int64_t timestamp_ms,
                     std::span<const std::string> envelope_ids) {
  return fmt::format("Quorvane-Ack-v1:{}:{}:{}", peer_id, timestamp_ms, fmt::join(envelope_ids, ","));
}

std::string poll_text(std::string_view peer_id, std::int64_t timestamp_ms) {
  return fmt::format("Quorvane-Poll-v1:{}:{}", peer_id, timestamp_ms);
}

std::string envelope_submission_text(std::string_view id, std::string_view from_peer_id,
                                     std::string_view to_peer_id, std::int64_t sent_at_ms,
                                     std::string_view payload_b64) {
  return fmt::format("Quorvane-Envelope-v1:{}:{}:{}:{}:{}", id, from_peer_id, to_peer_id, sent_at_ms,
                     payload_b64);
}

std::string bundle_registration_text(std::string_view nonce_b64, std::string_view peer_id,
                                     std::uint32_t spk_id) {
  return fmt::format("Quorvane-Relay-Register-v1:{}:{}:{}", nonce_b64, peer_id, spk_id);
}

std::string http_typing_text(std::string_view peer_id, std::string_view to_peer_id, bool is_typing,
                             std::int64_t timestamp_ms) {
  // fmt writes a bool under a plain {} as "true" or "false", not as 1 or 0.
  return fmt::format("Quorvane-Typing-v1:{}:{}:{}:{}", peer_id, to_peer_id, is_typing, timestamp_ms);
}

std::string lan_beacon_text(std::string_view peer_id, std::string_view display_name, std::uint16_t http_port,
                            std::int64_t timestamp_ms) {
  return fmt::format("Quorvane-LAN-Beacon-v1:{}:{}:{}:{}", peer_id, display_name, http_port, timestamp_ms);
}

}  // namespace quorvane::net
