/*
 * Checks what peers have signed: WebSocket log-ins, envelope submissions, bundle registrations and
 * LAN beacons. Apart from registrations, which take the key from a verified bundle, a check first
 * ties the two public keys to the claimed peer id. It then rebuilds the signed text from the
 * received fields and verifies the signature over it. The functions keep no state and stop at the
 * first failure, which they return as an error.
 */
#include "net/request_checks.hpp"

#include <algorithm>

#include "common/base64.hpp"
#include "net/signed_text.hpp"

namespace quorvane::net {
namespace {

// A view without a copy, so the text must outlive its use; the callers hold it in a named string
// for that reason.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Text that isn't valid base64 gives InvalidSignature, while a key of the wrong length gives
// InvalidKeyLength with the expected size first: 31 decoded bytes report 32 and 31.
crypto::CryptoResult<crypto::PublicKey32> decode_public_key(std::string_view key_b64) {
  auto bytes = base64::decode_url(key_b64);
  if (!bytes) {
    return std::unexpected(crypto::CryptoError::InvalidSignature{});
  }
  crypto::PublicKey32 key{};
  if (bytes->size() != key.size()) {
    return std::unexpected(crypto::CryptoError::InvalidKeyLength{key.size(), bytes->size()});
  }
  // `std::copy` doesn't check the size of its target, so the length test above has to come first.
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// Decodes both keys and requires that they derive `claimed_peer_id`; gives the
// Ed25519 key to check the signature with.
crypto::CryptoResult<crypto::PublicKey32> signer_key(std::string_view claimed_peer_id,
                                                     std::string_view ik_sign_pub_b64,
                                                     std::string_view ik_dh_pub_b64) {
  auto sign_pub = decode_public_key(ik_sign_pub_b64);
  if (!sign_pub) {
    return sign_pub;
  }
  auto dh_pub = decode_public_key(ik_dh_pub_b64);
  if (!dh_pub) {
    return dh_pub;
  }
  // A signature alone proves only that the sender holds some key. This comparison ties the key to
  // the id; without it, anyone could sign with their own keys under another peer's id.
  if (crypto::derive_peer_id(*sign_pub, *dh_pub) != claimed_peer_id) {
    return std::unexpected(crypto::CryptoError::PeerIdMismatch{});
  }
  return sign_pub;
}

}  // namespace

crypto::CryptoResult<void> verify_b64_signature(const crypto::PublicKey32& public_key,
                                                std::span<const std::uint8_t> message,
                                                std::string_view signature_b64) {
  auto bytes = base64::decode_url(signature_b64);
  crypto::Signature64 signature{};
  // The decode result is tested before its size is read. Bad base64 and a wrong length give the
  // same error as a signature that doesn't match.
  if (!bytes || bytes->size() != signature.size()) {
    return std::unexpected(crypto::CryptoError::InvalidSignature{});
  }
  std::copy(bytes->begin(), bytes->end(), signature.begin());
  return crypto::verify_ed25519(public_key, message, signature);
}

// Returns the signing key on success, so the caller knows which key the peer has proved to hold.
// The nonce must be the one the caller issued, as a signature made over another one then fails.
crypto::CryptoResult<crypto::PublicKey32> verify_ws_auth(std::string_view claimed_peer_id,
                                                         std::string_view ik_sign_pub_b64,
                                                         std::string_view ik_dh_pub_b64, std::string_view nonce_b64,
                                                         std::string_view signature_b64) {
  auto key = signer_key(claimed_peer_id, ik_sign_pub_b64, ik_dh_pub_b64);
  if (!key) {
    return key;
  }
  const std::string text = ws_auth_text(nonce_b64, claimed_peer_id);
  if (auto ok = verify_b64_signature(*key, bytes_of(text), signature_b64); !ok) {
    return std::unexpected(ok.error());
  }
  return key;
}

crypto::CryptoResult<void> verify_envelope_request(const SendEnvelopeRequest& request) {
  const auto& envelope = request.envelope;
  // The size is tested first, before any decoding or signature work is spent on the request. The
  // limit applies to the base64 text, not the decoded bytes, and a payload of exactly that size
  // passes.
  if (envelope.payload_b64.size() > kMaxEnvelopePayloadB64Bytes) {
    return std::unexpected(crypto::CryptoError::Serialization{"envelope exceeds size limit"});
  }
  auto key = signer_key(envelope.from_peer_id, request.sender_ik_sign_pub_b64, request.sender_ik_dh_pub_b64);
  if (!key) {
    return std::unexpected(key.error());
  }
  // Both ids, the time and the payload are part of the text, so changing one of them after signing
  // makes the check fail.
  const std::string text = envelope_submission_text(envelope.id, envelope.from_peer_id, envelope.to_peer_id,
                                                    envelope.sent_at_ms, envelope.payload_b64);
  return verify_b64_signature(*key, bytes_of(text), request.signature_b64);
}

crypto::CryptoResult<void> verify_bundle_registration(const crypto::PreKeyBundle& bundle, std::string_view nonce_b64,
                                                      std::string_view signature_b64) {
  // The bundle must pass first, because the key that checks the registration's signature is taken
  // from it.
  if (auto ok = bundle.verify(); !ok) {
    return ok;
  }
  const std::string text = bundle_registration_text(nonce_b64, bundle.peer_id, bundle.spk_id);
  return verify_b64_signature(bundle.ik_sign_pub, bytes_of(text), signature_b64);
}

crypto::CryptoResult<void> verify_lan_beacon(const LanBeacon& beacon) {
  // The version decides how the rest is read, so a beacon of another version is refused before its
  // keys are decoded.
  if (beacon.version != LanBeacon::kVersion) {
    return std::unexpected(crypto::CryptoError::InvalidSignature{});
  }
  auto key = signer_key(beacon.peer_id, beacon.ik_sign_pub_b64, beacon.ik_dh_pub_b64);
  if (!key) {
    return std::unexpected(key.error());
  }
  const std::string text = lan_beacon_text(beacon.peer_id, beacon.display_name, beacon.http_port, beacon.timestamp_ms);
  return verify_b64_signature(*key, bytes_of(text), beacon.signature_b64);
}

}  // namespace quorvane::net
