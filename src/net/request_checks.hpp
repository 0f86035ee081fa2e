#pragma once
// Checkers for signed requests received from relay clients and LAN peers.
// A peer identifier named in a body is never trusted by itself: it must be
// the one the body's two public keys derive. Failures come in a fixed order
// (keys, then identifier, then signature) and the first one ends the check.
// Time stamps, nonce age and the recipient are the caller's concern.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "crypto/bundle.hpp"
#include "crypto/envelope.hpp"
#include "crypto/error.hpp"
#include "crypto/identity.hpp"
#include "crypto/kdf.hpp"
#include "net/envelope_request.hpp"
#include "net/lan_bodies.hpp"

namespace quorvane::net {

// Longest `payload_b64` an envelope submission may carry (exactly this many passes).
inline constexpr std::size_t kMaxEnvelopePayloadB64Bytes = crypto::kMaxEnvelopePayloadB64Bytes;

// Checks a URL-safe Base64 signature over `message` with `public_key`.
// Undecodable text, a length other than 64 bytes or a failed verification
// are all InvalidSignature.
crypto::CryptoResult<void> verify_b64_signature(const crypto::PublicKey32& public_key,
                                                std::span<const std::uint8_t> message,
                                                std::string_view signature_b64);

// Checks a WebSocket authentication against the relay's nonce; gives the
// client's Ed25519 key. Undecodable key text is InvalidSignature, a key of
// other than 32 bytes InvalidKeyLength (the Ed25519 key is looked at first).
crypto::CryptoResult<crypto::PublicKey32> verify_ws_auth(std::string_view claimed_peer_id,
                                                         std::string_view ik_sign_pub_b64,
                                                         std::string_view ik_dh_pub_b64, std::string_view nonce_b64,
                                                         std::string_view signature_b64);

// Checks an envelope submission: a payload over the size limit fails first
// with Serialization("envelope exceeds size limit") before anything is
// decoded; the keys must derive `from_peer_id`; `to_peer_id` is not looked at.
crypto::CryptoResult<void> verify_envelope_request(const SendEnvelopeRequest& request);

// Checks a bundle registration: the bundle itself first (`PreKeyBundle::verify`,
// its error unchanged), then the signature by the bundle's Ed25519 key over
// the challenge's nonce, the bundle's peer id and its signed pre-key id.
crypto::CryptoResult<void> verify_bundle_registration(const crypto::PreKeyBundle& bundle, std::string_view nonce_b64,
                                                      std::string_view signature_b64);

// Checks a LAN beacon: a version other than 1 is InvalidSignature; the keys
// must derive `peer_id`.
crypto::CryptoResult<void> verify_lan_beacon(const LanBeacon& beacon);

}  // namespace quorvane::net
