#include "common/random.hpp"

#include <cstdlib>

#include <sodium.h>

namespace quorvane {

SystemRandom::SystemRandom() {
  if (sodium_init() < 0) {
    std::abort();
  }
}

void SystemRandom::fill(std::span<std::uint8_t> out) {
  randombytes_buf(out.data(), out.size());
}

RandomSource& system_random() {
  // Holds no state of its own; libsodium's generator is thread-safe.
  static SystemRandom source;
  return source;
}

}  // namespace quorvane
