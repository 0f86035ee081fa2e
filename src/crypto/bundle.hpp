#pragma once
// The pre-key bundle: the public key material a peer needs to open a
// conversation with X3DH, and the invite link that carries it. One JSON form
// everywhere (vault, relays, LAN, links); reading never verifies, so every
// consumer calls `verify` before trusting a bundle.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/json/codec.hpp"
#include "crypto/error.hpp"
#include "crypto/identity.hpp"
#include "crypto/kdf.hpp"

namespace quorvane::crypto {

inline constexpr std::string_view kInviteUriPrefix = "quorvane://invite/";

struct PreKeyBundle {
  std::string peer_id;
  std::string display_name;  // not bound to the keys
  PublicKey32 ik_sign_pub{};
  PublicKey32 ik_dh_pub{};
  std::uint32_t spk_id = 0;
  PublicKey32 spk_pub{};
  std::string spk_signature_b64;         // URL-safe Base64 without padding of 64 bytes
  std::optional<PublicOneTimePreKey> opk;  // not bound to the keys
  std::optional<std::string> relay_url;    // not bound to the keys

  bool operator==(const PreKeyBundle&) const = default;

  // The bundle of a local identity and signed pre-key; never fails.
  static PreKeyBundle build(const IdentityKeyPair& identity, std::string display_name,
                            const SignedPreKeyPair& signed_prekey, std::optional<PublicOneTimePreKey> opk,
                            std::optional<std::string> relay_url);

  // Checks that `peer_id` belongs to the two keys (PeerIdMismatch) and that the
  // signed pre-key is signed by `ik_sign_pub` (InvalidSignature), in that order.
  // The display name, `opk` and `relay_url` are not examined.
  CryptoResult<void> verify() const;

  // "quorvane://invite/" and the URL-safe Base64 (no padding) of the compact JSON.
  CryptoResult<std::string> to_invite_uri() const;

  // Reads and verifies a link; surrounding Unicode white space is ignored.
  // Prefix, Base64 and JSON faults are InvalidInviteBundle with the reason;
  // verification faults come back unchanged.
  static CryptoResult<PreKeyBundle> from_invite_uri(std::string_view uri);

  static constexpr std::string_view json_name = "PreKeyBundle";
  static constexpr auto json_fields() {
    // `opk` and `relay_url` are left out when absent and may be left off the
    // end of the array form.
    return std::tuple{json::field("peer_id", &PreKeyBundle::peer_id),
                      json::field("display_name", &PreKeyBundle::display_name),
                      json::field("ik_sign_pub", &PreKeyBundle::ik_sign_pub),
                      json::field("ik_dh_pub", &PreKeyBundle::ik_dh_pub),
                      json::field("spk_id", &PreKeyBundle::spk_id),
                      json::field("spk_pub", &PreKeyBundle::spk_pub),
                      json::field("spk_signature_b64", &PreKeyBundle::spk_signature_b64),
                      json::field("opk", &PreKeyBundle::opk, json::omit_absent, json::defaulted),
                      json::field("relay_url", &PreKeyBundle::relay_url, json::omit_absent, json::defaulted)};
  }
};

}  // namespace quorvane::crypto
