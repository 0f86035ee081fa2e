#pragma once
// Strict Base64 in the two forms the system speaks: the standard alphabet with
// canonical `=` padding, and the URL-safe alphabet without padding. Decoding
// refuses white space, stray padding and non-zero bits beyond the data.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::base64 {

enum class Alphabet { Standard, UrlSafeNoPad };

// Why a text is not Base64. `to_string()` gives the decoder's message, e.g.
// "Invalid symbol 61, offset 1." or "Invalid padding".
struct DecodeError {
  enum class Kind { InvalidSymbol, InvalidLength, InvalidLastSymbol, InvalidPadding };
  Kind kind;
  std::size_t offset = 0;   // InvalidSymbol, InvalidLastSymbol
  std::uint8_t symbol = 0;  // InvalidSymbol, InvalidLastSymbol
  std::size_t length = 0;   // InvalidLength
  std::string to_string() const;
  bool operator==(const DecodeError&) const = default;
};

std::string encode(std::span<const std::uint8_t> bytes, Alphabet alphabet = Alphabet::Standard);
// The length of the text `encode` gives for `byte_count` bytes.
constexpr std::size_t encoded_length(std::size_t byte_count, Alphabet alphabet) {
  return alphabet == Alphabet::Standard ? (byte_count + 2) / 3 * 4 : byte_count / 3 * 4 + (byte_count % 3 * 4 + 2) / 3;
}
// Writes the text `encode` gives to `out`, which has room for
// `encoded_length(bytes.size(), alphabet)` characters.
void encode_to(std::span<const std::uint8_t> bytes, Alphabet alphabet, char* out);
std::expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text,
                                                             Alphabet alphabet = Alphabet::Standard);

inline std::string encode_url(std::span<const std::uint8_t> bytes) {
  return encode(bytes, Alphabet::UrlSafeNoPad);
}
inline std::expected<std::vector<std::uint8_t>, DecodeError> decode_url(std::string_view text) {
  return decode(text, Alphabet::UrlSafeNoPad);
}

}  // namespace quorvane::base64
