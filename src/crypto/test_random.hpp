#pragma once
// A predictable random source for crypto tests: bytes count up from a seed,
// so every draw differs from the one before and runs are repeatable.

#include <cstdint>
#include <span>

#include "common/random.hpp"

namespace quorvane::crypto::testing {

class CountingRandom final : public RandomSource {
 public:
  explicit CountingRandom(std::uint8_t seed = 1) : next_(seed) {}
  void fill(std::span<std::uint8_t> out) override {
    for (auto& byte : out) {
      byte = next_++;
    }
  }

 private:
  std::uint8_t next_;
};

}  // namespace quorvane::crypto::testing
