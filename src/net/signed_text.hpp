#pragma once
// The texts that relay and LAN signatures cover. Each is a versioned label
// followed by the field values joined by ":", inserted exactly as they stand
// (no escaping, so a value holding ":" goes in unchanged); integers are
// decimal, booleans "true"/"false". Signatures are made over these bytes with
// no terminator, so a single changed byte here breaks every peer.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorvane::net {

// "Quorvane-WS-Auth-v1:{nonce_b64}:{peer_id}", the answer to a relay's challenge.
std::string ws_auth_text(std::string_view nonce_b64, std::string_view peer_id);

// "Quorvane-Ack-v1:{peer_id}:{timestamp_ms}:{ids joined by ","}"; no ids
// leave the last field empty.
std::string ack_text(std::string_view peer_id, std::int64_t timestamp_ms,
                     std::span<const std::string> envelope_ids);

// "Quorvane-Poll-v1:{peer_id}:{timestamp_ms}".
std::string poll_text(std::string_view peer_id, std::int64_t timestamp_ms);

// "Quorvane-Envelope-v1:{id}:{from_peer_id}:{to_peer_id}:{sent_at_ms}:{payload_b64}";
// the payload goes in as its Base64 text, never decoded.
std::string envelope_submission_text(std::string_view id, std::string_view from_peer_id,
                                     std::string_view to_peer_id, std::int64_t sent_at_ms,
                                     std::string_view payload_b64);

// "Quorvane-Relay-Register-v1:{nonce_b64}:{peer_id}:{spk_id}".
std::string bundle_registration_text(std::string_view nonce_b64, std::string_view peer_id,
                                     std::uint32_t spk_id);

// "Quorvane-Typing-v1:{peer_id}:{to_peer_id}:{true|false}:{timestamp_ms}".
std::string http_typing_text(std::string_view peer_id, std::string_view to_peer_id, bool is_typing,
                             std::int64_t timestamp_ms);

// "Quorvane-LAN-Beacon-v1:{peer_id}:{display_name}:{http_port}:{timestamp_ms}".
std::string lan_beacon_text(std::string_view peer_id, std::string_view display_name, std::uint16_t http_port,
                            std::int64_t timestamp_ms);

}  // namespace quorvane::net
