/*
 * Passes wiping and comparing of secret bytes to libsodium, handling empty input itself.
 */
#include "common/secret.hpp"

#include <sodium.h>

namespace quorvane {

void secure_wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) {
    sodium_memzero(data, size);
  }
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  // sodium_memcmp takes one length, so unequal sizes must stop here.
  if (a.size() != b.size()) {
    return false;
  }
  if (a.empty()) {
    return true;
  }
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quorvane
