#pragma once
// Symmetric primitives and the key-derivation steps that X3DH, the ratchet,
// the group protocol and sealed records are built from. Pure functions: no
// I/O, no randomness; every temporary copy of key material is wiped.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/secret.hpp"
#include "crypto/error.hpp"

namespace quorvane::crypto {

inline constexpr std::size_t kKeyBytes = 32;    // keys, chain keys, message keys, DH outputs, public keys
inline constexpr std::size_t kNonceBytes = 12;  // ChaCha20-Poly1305 IETF nonce
inline constexpr std::size_t kTagBytes = 16;    // Poly1305 tag
// RFC 8439's limit on one ChaCha20-Poly1305 message.
inline constexpr std::uint64_t kAeadMaxPlaintextBytes = 274'877'906'880ULL;

// A 32-byte secret: root, chain, message and AEAD keys, DH outputs, shared secrets.
using Key32 = SecretBytes<kKeyBytes>;
// A 12-byte AEAD nonce. Not secret, but never reused under one key.
using Nonce12 = std::array<std::uint8_t, kNonceBytes>;
// A SHA-256 digest.
using Digest32 = std::array<std::uint8_t, 32>;
// A public key (Ed25519 or X25519); public, so not wiped.
using PublicKey32 = std::array<std::uint8_t, kKeyBytes>;

// ---- AEAD: ChaCha20-Poly1305 (IETF, combined mode) ----

// Seals `plaintext`: returns ciphertext followed by the 16-byte tag, nothing
// else. Fails (as DecryptionFailed) only for a plaintext beyond the cipher's limit.
CryptoResult<std::vector<std::uint8_t>> aead_encrypt(const Key32& key, const Nonce12& nonce,
                                                     std::span<const std::uint8_t> plaintext,
                                                     std::span<const std::uint8_t> associated_data);

// Opens ciphertext‖tag. Any failure (short input, wrong key/nonce/data, tampering)
// is DecryptionFailed, and no plaintext is produced then.
CryptoResult<SecretVector> aead_decrypt(const Key32& key, const Nonce12& nonce,
                                        std::span<const std::uint8_t> ciphertext_and_tag,
                                        std::span<const std::uint8_t> associated_data);

// ---- hashes and MACs ----

Digest32 sha256(std::span<const std::uint8_t> data);

// HMAC-SHA-256 of `data` under `key`.
Key32 hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// HKDF-SHA-256 (extract and expand) filling all of `out`; fails only when `out`
// is longer than 255 × 32 bytes. `out` is left zeroed on failure.
CryptoResult<void> hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> input_key_material,
                               std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

// ---- the protocol's derivation steps ----

// The peer identifier of a pair of identity keys: "quor_" and 24 lowercase hex
// digits. The order of the keys matters.
std::string derive_peer_id(const PublicKey32& ik_sign_pub, const PublicKey32& ik_dh_pub);

// The X3DH shared secret from DH1‖DH2‖DH3[‖DH4] (96 or 128 bytes).
CryptoResult<Key32> kdf_x3dh(std::span<const std::uint8_t> dh_outputs);

struct RootStep {
  Key32 root_key;
  Key32 chain_key;
};
// The ratchet's root-key step: new root key and chain key from a DH output.
CryptoResult<RootStep> kdf_rk(const Key32& root_key, const Key32& dh_output);

struct ChainStep {
  Key32 message_key;
  Key32 next_chain_key;
};
// The symmetric chain step; deterministic and infallible.
ChainStep kdf_ck(const Key32& chain_key);

struct AeadMaterial {
  Key32 key;
  Nonce12 nonce{};
};
// The AEAD key and nonce a message key stands for.
CryptoResult<AeadMaterial> derive_msg_aead_material(const Key32& message_key);

}  // namespace quorvane::crypto
