#pragma once
// X3DH: the key agreement that opens a pairwise conversation. The initiator
// runs it against the peer's pre-key bundle; the responder repeats it from the
// header the first messages carry. Both end with the same shared secret and
// the same 128-byte associated data, which seed the ratchet session.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/json/codec.hpp"
#include "common/random.hpp"
#include "crypto/error.hpp"
#include "crypto/bundle.hpp"
#include "crypto/identity.hpp"
#include "crypto/kdf.hpp"

namespace quorvane::crypto {

// Sent with the initiator's messages until the responder answers. Not
// signed: the peer-id check and the first message's tag authenticate it.
struct X3dhInitHeader {
  std::string sender_peer_id;
  PublicKey32 sender_ik_sign_pub{};
  PublicKey32 sender_ik_dh_pub{};
  PublicKey32 sender_ek_pub{};  // the initiator's ephemeral key for this agreement
  std::uint32_t spk_id = 0;
  std::optional<std::uint32_t> opk_id;  // absent when the bundle carried no one-time pre-key

  bool operator==(const X3dhInitHeader&) const = default;

  static constexpr std::string_view json_name = "X3dhInitHeader";
  static constexpr auto json_fields() {
    return std::tuple{json::field("sender_peer_id", &X3dhInitHeader::sender_peer_id),
                      json::field("sender_ik_sign_pub", &X3dhInitHeader::sender_ik_sign_pub),
                      json::field("sender_ik_dh_pub", &X3dhInitHeader::sender_ik_dh_pub),
                      json::field("sender_ek_pub", &X3dhInitHeader::sender_ek_pub),
                      json::field("spk_id", &X3dhInitHeader::spk_id),
                      json::field("opk_id", &X3dhInitHeader::opk_id, json::omit_absent, json::defaulted)};
  }
};

inline constexpr std::size_t kX3dhAssociatedDataBytes = 128;
// Initiator's Ed25519 and X25519 identity keys, then the responder's.
using X3dhAssociatedData = std::array<std::uint8_t, kX3dhAssociatedDataBytes>;

X3dhAssociatedData build_associated_data(const PublicKey32& initiator_ik_sign_pub,
                                         const PublicKey32& initiator_ik_dh_pub,
                                         const PublicKey32& responder_ik_sign_pub,
                                         const PublicKey32& responder_ik_dh_pub);

struct X3dhInitiation {
  X3dhAssociatedData associated_data{};
  X3dhInitHeader header;
  Key32 shared_secret;
};

// Verifies the bundle, then agrees on a secret with a fresh ephemeral key.
// Fails with the bundle's verification error (nothing generated) or
// NonContributoryDh for a low-order key in the bundle.
CryptoResult<X3dhInitiation> x3dh_initiate(const IdentityKeyPair& identity, const PreKeyBundle& bundle,
                                           RandomSource& random = system_random());

struct X3dhResponse {
  X3dhAssociatedData associated_data{};
  Key32 shared_secret;
};

// The responder's half. Pass the one-time pre-key the header's `opk_id`
// names when it is still held; consuming it is the caller's step, after the
// first message decrypted. Fails with PeerIdMismatch, UnknownSignedPreKey,
// NonContributoryDh or UnknownOneTimePreKey, in that order of checking.
CryptoResult<X3dhResponse> x3dh_respond(const IdentityKeyPair& identity, const SignedPreKeyPair& signed_prekey,
                                        const OneTimePreKeyPair* one_time_prekey, const X3dhInitHeader& header);

}  // namespace quorvane::crypto
