/*
 * Converts bytes to lowercase hex and back. Encoding looks up each nibble in a digit table;
 * decoding checks the length, then reads digits in pairs and stops at the first bad one. Failures
 * are returned as values whose text is built only on request.
 */
#include "common/hex.hpp"

#include <fmt/format.h>

namespace quorvane::hex {
namespace {

constexpr std::string_view kDigits = "0123456789abcdef";

// Value of a hex digit, or -1 for any other byte.
int digit_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

}  // namespace

std::string DecodeError::to_string() const {
  switch (kind) {
    case Kind::OddLength:
      return "odd number of hex digits";
    case Kind::InvalidDigit:
      return fmt::format("invalid hex digit at offset {}", offset);
  }
  // Reached only when `kind` holds a value outside the enumeration.
  return "invalid hex";
}

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0F]);
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text) {
  // An odd length is reported before any digit is looked at, so "0x1" fails for its length and not
  // for the `x`. It also guarantees that `text[i + 1]` below is in range.
  if (text.size() % 2 != 0) {
    return std::unexpected(DecodeError{.kind = DecodeError::Kind::OddLength});
  }
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = digit_value(text[i]);
    if (high < 0) {
      return std::unexpected(DecodeError{.kind = DecodeError::Kind::InvalidDigit, .offset = i});
    }
    // Looked at only after the high digit has passed, so the offset names the earliest bad byte.
    const int low = digit_value(text[i + 1]);
    if (low < 0) {
      return std::unexpected(DecodeError{.kind = DecodeError::Kind::InvalidDigit, .offset = i + 1});
    }
    out.push_back(static_cast<std::uint8_t>((high << 4) | low));
  }
  return out;
}

}  // namespace quorvane::hex
