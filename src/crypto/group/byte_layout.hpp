#pragma once
// Builds the exact byte strings that are hashed, authenticated or signed:
// a fixed ASCII label, raw UTF-8 texts, single zero bytes as separators and
// big-endian integers of fixed width. Some layouts hold the text of an epoch
// secret, so the bytes live in a buffer that is wiped when released.

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/secret.hpp"
#include "crypto/error.hpp"

namespace quorvane::crypto::group {

// The UTF-8 bytes of a text, for hashing and key derivation.
inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class ByteLayout {
 public:
  explicit ByteLayout(std::string_view label) { raw(label); }

  // The text's bytes as they are.
  ByteLayout& raw(std::string_view text) {
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    return *this;
  }

  // A text in a layout that zero bytes delimit. A zero byte inside it would
  // let the bytes of two neighbouring fields shift under one signature, so
  // it is refused (the first such field is reported by `finish`).
  ByteLayout& delimited(std::string_view field, std::string_view text) {
    if (!failure_ && text.find('\0') != std::string_view::npos) {
      failure_ = CryptoError::Serialization{fmt::format("field `{}` must not contain a zero byte", field)};
    }
    return raw(text);
  }

  ByteLayout& zero() { return byte(0); }
  ByteLayout& flag(bool value) { return byte(value ? 1 : 0); }
  ByteLayout& byte(std::uint8_t value) {
    bytes_.push_back(value);
    return *this;
  }
  ByteLayout& bytes(std::span<const std::uint8_t> data) {
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return *this;
  }

  // An integer in big-endian order at its full width (two's complement when signed).
  template <std::integral T>
  ByteLayout& big_endian(T value) {
    using U = std::make_unsigned_t<T>;
    const auto bits = static_cast<U>(value);
    for (int shift = static_cast<int>(sizeof(T) * 8) - 8; shift >= 0; shift -= 8) {
      bytes_.push_back(static_cast<std::uint8_t>(bits >> shift));
    }
    return *this;
  }

  // The bytes (moved out), or the first refusal of `delimited`.
  CryptoResult<SecretVector> finish() {
    if (failure_) {
      return std::unexpected(std::move(*failure_));
    }
    return std::move(bytes_);
  }

  // The bytes (moved out) of a layout that refuses nothing.
  SecretVector take() { return std::move(bytes_); }

 private:
  SecretVector bytes_;
  std::optional<CryptoError> failure_;
};

}  // namespace quorvane::crypto::group
