/*
 * Builds signed requests by composing a text with a function from signed_text.hpp, signing its
 * bytes and placing the encoded signature beside the fields it covers. Builders that return a
 * whole body first collect the identifier and encoded keys in a Signer, sign, and then move the
 * pieces into the result. That order matters, because the text is made from the same strings that
 * are moved out afterwards.
 */
#include "net/request_signing.hpp"

#include <utility>

#include "common/base64.hpp"
#include "net/signed_text.hpp"

namespace quorvane::net {
namespace {

// Signs the UTF-8 bytes of `text` exactly as built.
std::string sign_text(const crypto::IdentityKeyPair& identity, std::string_view text) {
  // The span borrows the text for the length of this call, so callers may pass a temporary string.
  const auto signature = identity.sign(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  // The 64 signature bytes become 86 symbols without padding.
  return base64::encode_url(signature);
}

// What every signed body carries about its signer.
struct Signer {
  std::string peer_id;
  std::string ik_sign_pub_b64;
  std::string ik_dh_pub_b64;

  // Holds its own copies of the strings, so a builder can move them into a request without
  // touching the identity.
  explicit Signer(const crypto::IdentityKeyPair& identity)
      : peer_id(identity.peer_id()),
        ik_sign_pub_b64(base64::encode_url(identity.ik_sign_pub())),
        ik_dh_pub_b64(base64::encode_url(identity.ik_dh_pub())) {}
};

}  // namespace

std::string sign_ws_auth(const crypto::IdentityKeyPair& identity, std::string_view nonce_b64) {
  return sign_text(identity, ws_auth_text(nonce_b64, identity.peer_id()));
}

// spk_id must be the signed pre-key id of the bundle sent along, because the receiver rebuilds the
// text from that bundle.
std::string sign_bundle_registration(const crypto::IdentityKeyPair& identity, std::string_view nonce_b64,
                                     std::uint32_t spk_id) {
  return sign_text(identity, bundle_registration_text(nonce_b64, identity.peer_id(), spk_id));
}

SendEnvelopeRequest sign_envelope_request(const crypto::IdentityKeyPair& identity, crypto::WireEnvelope envelope) {
  Signer signer(identity);
  // The sender in the signed text comes from the envelope, not from the identity. The caller must
  // have set from_peer_id to this identity's identifier, or verify_envelope_request answers with a
  // mismatch.
  std::string signature = sign_text(identity, envelope_submission_text(envelope.id, envelope.from_peer_id,
                                                                      envelope.to_peer_id, envelope.sent_at_ms,
                                                                      envelope.payload_b64));
  return {std::move(envelope), std::move(signer.ik_sign_pub_b64), std::move(signer.ik_dh_pub_b64),
          std::move(signature)};
}

PollInboxRequest sign_poll_request(const crypto::IdentityKeyPair& identity, std::int64_t timestamp_ms) {
  Signer signer(identity);
  std::string signature = sign_text(identity, poll_text(signer.peer_id, timestamp_ms));
  return {std::move(signer.peer_id), std::move(signer.ik_sign_pub_b64), std::move(signer.ik_dh_pub_b64),
          timestamp_ms, std::move(signature)};
}

AckEnvelopesRequest sign_ack_request(const crypto::IdentityKeyPair& identity, std::int64_t timestamp_ms,
                                     std::vector<std::string> envelope_ids) {
  Signer signer(identity);
  // The ids are joined with commas, so e1 and e2 at time 5 end the text with ":5:e1,e2". An empty
  // list is allowed and ends it with ":5:".
  std::string signature = sign_text(identity, ack_text(signer.peer_id, timestamp_ms, envelope_ids));
  return {std::move(signer.peer_id), std::move(signer.ik_sign_pub_b64), std::move(signer.ik_dh_pub_b64),
          timestamp_ms, std::move(envelope_ids), std::move(signature)};
}

HttpTypingRequest sign_http_typing_request(const crypto::IdentityKeyPair& identity, std::string to_peer_id,
                                           bool is_typing, std::int64_t timestamp_ms) {
  Signer signer(identity);
  std::string signature =
      sign_text(identity, http_typing_text(signer.peer_id, to_peer_id, is_typing, timestamp_ms));
  // The values are matched to fields by position and several neighbours are strings, so a swapped
  // pair would still compile.
  return {std::move(signer.peer_id), std::move(signer.ik_sign_pub_b64), std::move(signer.ik_dh_pub_b64),
          std::move(to_peer_id), is_typing, timestamp_ms, std::move(signature)};
}

LanBeacon build_signed_lan_beacon(const crypto::IdentityKeyPair& identity, std::string display_name,
                                  std::uint16_t http_port, std::int64_t timestamp_ms) {
  Signer signer(identity);
  // The version is not passed to the text, and the display name goes in unescaped, colons
  // included.
  std::string signature =
      sign_text(identity, lan_beacon_text(signer.peer_id, display_name, http_port, timestamp_ms));
  // Here the display name sits between the identifier and the keys, unlike in the other bodies.
  return {LanBeacon::kVersion, std::move(signer.peer_id), std::move(display_name),
          std::move(signer.ik_sign_pub_b64), std::move(signer.ik_dh_pub_b64), http_port, timestamp_ms,
          std::move(signature)};
}

}  // namespace quorvane::net
