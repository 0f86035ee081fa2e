/*
 * Runs sodium_init through a function-local static, so later calls only test the stored result.
 */
#include "crypto/sodium_init.hpp"

#include <cstdlib>

#include <sodium.h>

namespace quorvane::crypto {

void ensure_sodium() {
  // sodium_init returns 1 when libsodium was already initialised, so only a negative result is a
  // failure.
  static const bool ready = sodium_init() >= 0;
  if (!ready) {
    std::abort();
  }
}

}  // namespace quorvane::crypto
