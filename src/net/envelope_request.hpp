#pragma once
// The signed submission of one envelope: body of POST "/v1/envelopes" on a
// relay and POST "/lan/envelope" on a LAN peer, and the members of the
// WebSocket "send" frame. JSON rules as in relay_bodies.hpp.

#include <string>
#include <string_view>
#include <tuple>

#include "common/json/codec.hpp"
#include "crypto/envelope.hpp"

namespace quorvane::net {

// Built by `sign_envelope_request`, checked by `verify_envelope_request`.
struct SendEnvelopeRequest {
  crypto::WireEnvelope envelope;
  std::string sender_ik_sign_pub_b64;
  std::string sender_ik_dh_pub_b64;
  std::string signature_b64;  // over the envelope submission text of all five envelope fields

  static constexpr std::string_view json_name = "SendEnvelopeRequest";
  static constexpr auto json_fields() {
    return std::tuple{json::field("envelope", &SendEnvelopeRequest::envelope),
                      json::field("sender_ik_sign_pub_b64", &SendEnvelopeRequest::sender_ik_sign_pub_b64),
                      json::field("sender_ik_dh_pub_b64", &SendEnvelopeRequest::sender_ik_dh_pub_b64),
                      json::field("signature_b64", &SendEnvelopeRequest::signature_b64)};
  }
};

}  // namespace quorvane::net
