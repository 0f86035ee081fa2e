#pragma once
// Builders of the signed requests and texts that act for the local identity.
// Each takes the identity's peer identifier and public keys from the
// identity itself, signs the matching signed text (signed_text.hpp) and
// carries the signature as URL-safe Base64 without padding. Pure: the caller
// supplies every time stamp; none of them fails.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/envelope.hpp"
#include "crypto/identity.hpp"
#include "net/envelope_request.hpp"
#include "net/lan_bodies.hpp"
#include "net/polling_bodies.hpp"

namespace quorvane::net {

// The signature of the WebSocket authentication text over a challenge's nonce.
std::string sign_ws_auth(const crypto::IdentityKeyPair& identity, std::string_view nonce_b64);

// The signature for `RegisterBundleRequest::signature_b64`, over the
// challenge's nonce, the identity's peer id and the bundle's signed pre-key id.
std::string sign_bundle_registration(const crypto::IdentityKeyPair& identity, std::string_view nonce_b64,
                                     std::uint32_t spk_id);

// The envelope with the sender's keys and a signature over all five of its fields.
SendEnvelopeRequest sign_envelope_request(const crypto::IdentityKeyPair& identity, crypto::WireEnvelope envelope);

PollInboxRequest sign_poll_request(const crypto::IdentityKeyPair& identity, std::int64_t timestamp_ms);

// The ids are signed and sent in the order given.
AckEnvelopesRequest sign_ack_request(const crypto::IdentityKeyPair& identity, std::int64_t timestamp_ms,
                                     std::vector<std::string> envelope_ids);

HttpTypingRequest sign_http_typing_request(const crypto::IdentityKeyPair& identity, std::string to_peer_id,
                                           bool is_typing, std::int64_t timestamp_ms);

// A beacon of version 1 announcing the node's LAN HTTP port.
LanBeacon build_signed_lan_beacon(const crypto::IdentityKeyPair& identity, std::string display_name,
                                  std::uint16_t http_port, std::int64_t timestamp_ms);

}  // namespace quorvane::net
