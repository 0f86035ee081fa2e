#pragma once
// Lowercase hexadecimal text for bytes (digests, key fingerprints, identifiers).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::hex {

// Why a text is not hex: an odd number of digits, or a non-digit at `offset`.
struct DecodeError {
  enum class Kind { OddLength, InvalidDigit };
  Kind kind;
  std::size_t offset = 0;  // InvalidDigit: offset of the first offending byte
  std::string to_string() const;
  bool operator==(const DecodeError&) const = default;
};

// Two lowercase digits per byte, high nibble first.
std::string encode(std::span<const std::uint8_t> bytes);

// Accepts only an even number of hex digits (either case); nothing else,
// not even white space or a "0x" prefix.
std::expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text);

}  // namespace quorvane::hex
