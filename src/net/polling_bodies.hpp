#pragma once
// Bodies of a relay reached by HTTP polling ("http-sync"), JSON rules as in
// relay_bodies.hpp. This program only writes the three requests; each
// carries the sender's keys and a signature over its own signed text.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json/codec.hpp"
#include "crypto/envelope.hpp"

namespace quorvane::net {

// Body of POST "/v1/poll"; built by `sign_poll_request`.
struct PollInboxRequest {
  std::string peer_id;
  std::string ik_sign_pub_b64;
  std::string ik_dh_pub_b64;
  std::int64_t timestamp_ms = 0;
  std::string signature_b64;

  static constexpr std::string_view json_name = "PollInboxRequest";
  static constexpr auto json_fields() {
    return std::tuple{json::field("peer_id", &PollInboxRequest::peer_id),
                      json::field("ik_sign_pub_b64", &PollInboxRequest::ik_sign_pub_b64),
                      json::field("ik_dh_pub_b64", &PollInboxRequest::ik_dh_pub_b64),
                      json::field("timestamp_ms", &PollInboxRequest::timestamp_ms),
                      json::field("signature_b64", &PollInboxRequest::signature_b64)};
  }
};

// Body of POST "/v1/ack"; built by `sign_ack_request`, ids in the order signed.
struct AckEnvelopesRequest {
  std::string peer_id;
  std::string ik_sign_pub_b64;
  std::string ik_dh_pub_b64;
  std::int64_t timestamp_ms = 0;
  std::vector<std::string> envelope_ids;
  std::string signature_b64;

  static constexpr std::string_view json_name = "AckEnvelopesRequest";
  static constexpr auto json_fields() {
    return std::tuple{json::field("peer_id", &AckEnvelopesRequest::peer_id),
                      json::field("ik_sign_pub_b64", &AckEnvelopesRequest::ik_sign_pub_b64),
                      json::field("ik_dh_pub_b64", &AckEnvelopesRequest::ik_dh_pub_b64),
                      json::field("timestamp_ms", &AckEnvelopesRequest::timestamp_ms),
                      json::field("envelope_ids", &AckEnvelopesRequest::envelope_ids),
                      json::field("signature_b64", &AckEnvelopesRequest::signature_b64)};
  }
};

// Body of POST "/v1/typing"; built by `sign_http_typing_request`.
struct HttpTypingRequest {
  std::string peer_id;
  std::string ik_sign_pub_b64;
  std::string ik_dh_pub_b64;
  std::string to_peer_id;
  bool is_typing = false;
  std::int64_t timestamp_ms = 0;
  std::string signature_b64;

  static constexpr std::string_view json_name = "HttpTypingRequest";
  static constexpr auto json_fields() {
    return std::tuple{json::field("peer_id", &HttpTypingRequest::peer_id),
                      json::field("ik_sign_pub_b64", &HttpTypingRequest::ik_sign_pub_b64),
                      json::field("ik_dh_pub_b64", &HttpTypingRequest::ik_dh_pub_b64),
                      json::field("to_peer_id", &HttpTypingRequest::to_peer_id),
                      json::field("is_typing", &HttpTypingRequest::is_typing),
                      json::field("timestamp_ms", &HttpTypingRequest::timestamp_ms),
                      json::field("signature_b64", &HttpTypingRequest::signature_b64)};
  }
};

// Answer of POST "/v1/poll".
struct PollInboxResponse {
  std::vector<crypto::WireEnvelope> envelopes;  // required, may be empty
  std::vector<std::string> online_peers;        // missing reads as empty
  std::vector<std::string> typing_peers;        // peers typing to the poller; missing reads as empty

  static constexpr std::string_view json_name = "PollInboxResponse";
  static constexpr auto json_fields() {
    return std::tuple{json::field("envelopes", &PollInboxResponse::envelopes),
                      json::field("online_peers", &PollInboxResponse::online_peers, json::defaulted),
                      json::field("typing_peers", &PollInboxResponse::typing_peers, json::defaulted)};
  }
};

}  // namespace quorvane::net
