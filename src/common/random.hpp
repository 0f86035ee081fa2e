#pragma once
// Where random bytes come from. Code that needs randomness takes a
// `RandomSource&` so tests can supply predictable bytes; production code
// passes `system_random()`.

#include <cstdint>
#include <span>

namespace quorvane {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills every byte of `out`; never fails.
  virtual void fill(std::span<std::uint8_t> out) = 0;
};

// The operating system's cryptographic random source (libsodium `randombytes_buf`).
class SystemRandom final : public RandomSource {
 public:
  // Initialises libsodium; aborts when it cannot, since nothing secure can run then.
  SystemRandom();
  void fill(std::span<std::uint8_t> out) override;
};

// A shared, stateless `SystemRandom`, safe to use from any thread.
RandomSource& system_random();

}  // namespace quorvane
