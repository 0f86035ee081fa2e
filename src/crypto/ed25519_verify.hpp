#pragma once
// The two Ed25519 verifiers behind `verify_ed25519`.
//
// The acceptance rule is OpenSSL's: RFC 8032's cofactorless equation with
// S < L, on any key that decodes to a curve point, small-order keys and R
// included. libsodium checks the same equation, about twice as fast, but also
// refuses small-order and non-canonical keys and small-order R. Whatever it
// accepts OpenSSL accepts too (same decoded key, same hash, same S, and R is
// compared byte for byte with the canonical encoding of [S]B - [h]A in both),
// so libsodium answers first and OpenSSL judges only what libsodium refuses.

#include <cstdint>
#include <span>

namespace quorvane::crypto::ed25519 {

// libsodium's strict verifier.
bool sodium_accepts(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 64> signature);

// OpenSSL's verifier: the rule identities are held to.
bool openssl_accepts(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                     std::span<const std::uint8_t, 64> signature);

// The rule, fast where libsodium can decide.
inline bool accepts(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 64> signature) {
  return sodium_accepts(public_key, message, signature) || openssl_accepts(public_key, message, signature);
}

}  // namespace quorvane::crypto::ed25519
