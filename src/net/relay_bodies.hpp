#pragma once
// JSON bodies exchanged with a relay over HTTP. Each is written compact with
// its members in declaration order (`json::to_compact`) and read strictly
// (`json::from_text`): members in any order, unknown members ignored, a
// repeated or missing required member or a wrong type refused, integer
// widths enforced. Members marked `defaulted` take their initial value when
// missing. Keys and signatures are URL-safe Base64 without padding.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "common/json/codec.hpp"

namespace quorvane::net {

// The live transport a relay offers when its health answer does not say.
inline constexpr std::string_view default_transport_kind() { return "websocket"; }

// Body of POST "/v1/challenge".
struct ChallengeRequest {
  std::string peer_id;

  static constexpr std::string_view json_name = "ChallengeRequest";
  static constexpr auto json_fields() { return std::tuple{json::field("peer_id", &ChallengeRequest::peer_id)}; }
};

// Answer of POST "/v1/challenge"; the nonce is signed as text, never decoded.
struct ChallengeResponse {
  std::string challenge_id;
  std::string nonce_b64;
  std::int64_t expires_at_ms = 0;

  static constexpr std::string_view json_name = "ChallengeResponse";
  static constexpr auto json_fields() {
    return std::tuple{json::field("challenge_id", &ChallengeResponse::challenge_id),
                      json::field("nonce_b64", &ChallengeResponse::nonce_b64),
                      json::field("expires_at_ms", &ChallengeResponse::expires_at_ms)};
  }
};

// Answer of POST "/v1/envelopes", also the body of the "send_result" frame.
struct SendEnvelopeResponse {
  std::string envelope_id;
  bool delivered_live = false;  // handed at once to a live session of the recipient
  bool queued_offline = false;  // stored by the relay for later delivery

  static constexpr std::string_view json_name = "SendEnvelopeResponse";
  static constexpr auto json_fields() {
    return std::tuple{json::field("envelope_id", &SendEnvelopeResponse::envelope_id),
                      json::field("delivered_live", &SendEnvelopeResponse::delivered_live),
                      json::field("queued_offline", &SendEnvelopeResponse::queued_offline)};
  }
};

// One element of the JSON array that GET "/v1/directory" answers.
struct DirectoryPeerEntry {
  std::string peer_id;
  std::string display_name;
  bool online = false;
  std::int64_t updated_at_ms = 0;

  static constexpr std::string_view json_name = "DirectoryPeerEntry";
  static constexpr auto json_fields() {
    return std::tuple{json::field("peer_id", &DirectoryPeerEntry::peer_id),
                      json::field("display_name", &DirectoryPeerEntry::display_name),
                      json::field("online", &DirectoryPeerEntry::online),
                      json::field("updated_at_ms", &DirectoryPeerEntry::updated_at_ms)};
  }
};

// Answer of GET "/health".
struct RelayHealthResponse {
  std::string service;
  std::string version;
  bool zero_knowledge = false;
  std::string transport = std::string(default_transport_kind());  // "websocket" or "http-sync"
  bool token_required = false;
  std::uint64_t registered_peers = 0;
  std::uint64_t online_connections = 0;
  std::uint64_t queued_envelopes = 0;

  static constexpr std::string_view json_name = "RelayHealthResponse";
  static constexpr auto json_fields() {
    return std::tuple{json::field("service", &RelayHealthResponse::service),
                      json::field("version", &RelayHealthResponse::version),
                      json::field("zero_knowledge", &RelayHealthResponse::zero_knowledge),
                      json::field("transport", &RelayHealthResponse::transport, json::defaulted),
                      json::field("token_required", &RelayHealthResponse::token_required, json::defaulted),
                      json::field("registered_peers", &RelayHealthResponse::registered_peers),
                      json::field("online_connections", &RelayHealthResponse::online_connections),
                      json::field("queued_envelopes", &RelayHealthResponse::queued_envelopes)};
  }
};

}  // namespace quorvane::net
