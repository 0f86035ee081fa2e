/*
 * Derives key bytes with Argon2id by filling a libargon2 context from the caller's spans and
 * running it on the calling thread. Sizes are checked first, since the library takes 32-bit
 * lengths; its own error codes are reused for these checks, so both kinds of failure leave through
 * one path that wipes the output and returns a key derivation error.
 */
#include "crypto/argon2id.hpp"

#include <cctype>
#include <limits>
#include <string>

#include <argon2.h>

#include "common/secret.hpp"

namespace quorvane::crypto {
namespace {

// Lowers the first letter of the library's message; the cast to unsigned char is needed because
// `tolower` is undefined for negative values other than EOF.
CryptoError argon2_failure(int code) {
  std::string message = argon2_error_message(code);
  if (!message.empty()) {
    message[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(message[0])));
  }
  return CryptoError::KeyDerivation{std::move(message)};
}

bool fits_u32(std::size_t size) { return size <= std::numeric_limits<std::uint32_t>::max(); }

// libargon2 takes mutable pointers for inputs it only reads.
std::uint8_t* input(std::span<const std::uint8_t> bytes) {
  // An empty span becomes null, which libargon2 accepts only together with a length of zero.
  return bytes.empty() ? nullptr : const_cast<std::uint8_t*>(bytes.data());
}

}  // namespace

CryptoResult<void> argon2id(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                            std::span<const std::uint8_t> secret, std::span<const std::uint8_t> associated_data,
                            const Argon2Cost& cost, std::span<std::uint8_t> out) {
  int code = ARGON2_OK;
  // Guards the narrowing casts below: where `size_t` has 64 bits, a length of 2^32 + 16 would
  // otherwise be passed on as 16. The first size that fails decides the error.
  if (!fits_u32(out.size())) code = ARGON2_OUTPUT_TOO_LONG;
  else if (!fits_u32(password.size())) code = ARGON2_PWD_TOO_LONG;
  else if (!fits_u32(salt.size())) code = ARGON2_SALT_TOO_LONG;
  else if (!fits_u32(secret.size())) code = ARGON2_SECRET_TOO_LONG;
  else if (!fits_u32(associated_data.size())) code = ARGON2_AD_TOO_LONG;
  if (code == ARGON2_OK) {
    // Value-initialised so that the allocation callbacks are null and the library uses its default
    // allocator.
    argon2_context context{};
    context.out = out.data();
    context.outlen = static_cast<std::uint32_t>(out.size());
    context.pwd = input(password);
    context.pwdlen = static_cast<std::uint32_t>(password.size());
    context.salt = input(salt);
    context.saltlen = static_cast<std::uint32_t>(salt.size());
    context.secret = input(secret);
    context.secretlen = static_cast<std::uint32_t>(secret.size());
    context.ad = input(associated_data);
    context.adlen = static_cast<std::uint32_t>(associated_data.size());
    context.t_cost = cost.iterations;
    context.m_cost = cost.mem_kib;
    context.lanes = cost.parallelism;
    context.threads = 1;  // lanes change the result, threads do not; crypto starts no threads
    context.version = ARGON2_VERSION_13;
    // Leaves the caller's buffers alone; libargon2 wipes its working memory by default.
    context.flags = ARGON2_DEFAULT_FLAGS;
    // The library checks the remaining limits itself, such as minimum lengths and cost ranges, and
    // reports them through the code.
    code = argon2_ctx(&context, Argon2_id);
  }
  if (code != ARGON2_OK) {
    secure_wipe(out.data(), out.size());
    return std::unexpected(argon2_failure(code));
  }
  return {};
}

}  // namespace quorvane::crypto
