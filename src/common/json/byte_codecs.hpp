#pragma once
// Codecs for byte fields written as text.

#include <cstdint>
#include <vector>

#include "common/base64.hpp"
#include "common/json/codec.hpp"

namespace quorvane::json {

// Standard Base64 with padding when written; read from that text or from the
// legacy array of byte integers.
struct CompactBytes {
  static std::string expected() { return "a base64 string or a legacy byte array"; }
  static ReadResult<std::vector<std::uint8_t>> read(Source& src);
  static void write(Writer& out, const std::vector<std::uint8_t>& bytes) {
    out.base64(bytes, base64::Alphabet::Standard);
  }
};

// Strict Base64 text only (standard or URL-safe without padding); a decoding
// failure is the decoder's message.
template <base64::Alphabet A>
struct Base64Bytes {
  static std::string expected() { return "a string"; }
  static ReadResult<std::vector<std::uint8_t>> read(Source& src) {
    auto text = src.read_string(expected());
    if (!text) {
      return std::unexpected(text.error());
    }
    auto bytes = base64::decode(*text, A);
    if (!bytes) {
      return std::unexpected(at(src, custom_error(bytes.error().to_string())));
    }
    return std::move(*bytes);
  }
  static void write(Writer& out, const std::vector<std::uint8_t>& bytes) { out.base64(bytes, A); }
};

using StandardBase64 = Base64Bytes<base64::Alphabet::Standard>;
using UrlBase64 = Base64Bytes<base64::Alphabet::UrlSafeNoPad>;

}  // namespace quorvane::json
