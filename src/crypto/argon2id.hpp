#pragma once
// Argon2id (RFC 9106, version 0x13) through libargon2, which computes any
// number of lanes. Runs on the calling thread only. Used by the vault key.

#include <cstdint>
#include <span>

#include "crypto/error.hpp"

namespace quorvane::crypto {

struct Argon2Cost {
  std::uint32_t mem_kib = 0;
  std::uint32_t iterations = 0;
  std::uint32_t parallelism = 0;
};

// Fills `out` with the Argon2id tag. `secret` and `associated_data` may be
// empty. libargon2's own failures become KeyDerivation with its message in
// lower case (e.g. "password is too long"); `out` is zeroed then.
CryptoResult<void> argon2id(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                            std::span<const std::uint8_t> secret, std::span<const std::uint8_t> associated_data,
                            const Argon2Cost& cost, std::span<std::uint8_t> out);

}  // namespace quorvane::crypto
