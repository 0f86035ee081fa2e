#include "common/base64.hpp"

#include <array>

#include <fmt/format.h>

namespace quorvane::base64 {
namespace {

constexpr std::uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';
constexpr std::string_view kStandardSymbols =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSymbols =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::uint8_t, 256> make_table(std::string_view symbols) {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    table[static_cast<std::uint8_t>(symbols[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr auto kStandardTable = make_table(kStandardSymbols);
constexpr auto kUrlTable = make_table(kUrlSymbols);

DecodeError invalid_symbol(std::size_t offset, std::uint8_t symbol) {
  return {.kind = DecodeError::Kind::InvalidSymbol, .offset = offset, .symbol = symbol};
}

}  // namespace

std::string DecodeError::to_string() const {
  switch (kind) {
    case Kind::InvalidSymbol:
      return fmt::format("Invalid symbol {}, offset {}.", symbol, offset);
    case Kind::InvalidLength:
      return fmt::format("Invalid input length: {}", length);
    case Kind::InvalidLastSymbol:
      return fmt::format("Invalid last symbol {}, offset {}.", symbol, offset);
    case Kind::InvalidPadding:
      return "Invalid padding";
  }
  return "Invalid padding";
}

std::string encode(std::span<const std::uint8_t> bytes, Alphabet alphabet) {
  const std::string_view symbols = alphabet == Alphabet::Standard ? kStandardSymbols : kUrlSymbols;
  const bool pad = alphabet == Alphabet::Standard;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(symbols[(n >> 18) & 63]);
    out.push_back(symbols[(n >> 12) & 63]);
    out.push_back(symbols[(n >> 6) & 63]);
    out.push_back(symbols[n & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    out.push_back(symbols[(n >> 18) & 63]);
    out.push_back(symbols[(n >> 12) & 63]);
    if (pad) {
      out.append("==");
    }
  } else if (rest == 2) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out.push_back(symbols[(n >> 18) & 63]);
    out.push_back(symbols[(n >> 12) & 63]);
    out.push_back(symbols[(n >> 6) & 63]);
    if (pad) {
      out.push_back(kPad);
    }
  }
  return out;
}

// The last quad (or the final one to three symbols) is decoded apart from the
// rest because only there may padding stand; errors are reported at the first
// offending symbol in text order.
std::expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text, Alphabet alphabet) {
  const auto& table = alphabet == Alphabet::Standard ? kStandardTable : kUrlTable;
  const bool canonical_padding = alphabet == Alphabet::Standard;
  const auto byte_at = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };

  std::vector<std::uint8_t> out;
  if (text.empty()) {
    return out;
  }
  const std::size_t remainder = text.size() % 4;
  if (remainder == 1) {
    const std::uint8_t last = byte_at(text.size() - 1);
    if (last != kPad && table[last] == kInvalid) {
      return std::unexpected(invalid_symbol(text.size() - 1, last));
    }
  }
  const std::size_t body_len = remainder == 0 ? text.size() - 4 : text.size() - remainder;
  out.reserve(text.size() / 4 * 3 + 3);
  for (std::size_t i = 0; i < body_len; i += 4) {
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const std::uint8_t symbol = byte_at(i + k);
      const std::uint8_t value = table[symbol];
      if (value == kInvalid) {
        return std::unexpected(invalid_symbol(i + k, symbol));
      }
      n = (n << 6) | value;
    }
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  }

  std::size_t morsel_count = 0;
  std::size_t padding_count = 0;
  std::size_t first_padding = 0;
  std::uint8_t last_symbol = 0;
  std::array<std::uint8_t, 4> morsels{};
  for (std::size_t k = 0; body_len + k < text.size(); ++k) {
    const std::size_t offset = body_len + k;
    const std::uint8_t symbol = byte_at(offset);
    if (symbol == kPad) {
      if (k < 2) {
        return std::unexpected(invalid_symbol(offset, symbol));
      }
      if (padding_count == 0) {
        first_padding = offset;
      }
      ++padding_count;
      continue;
    }
    if (padding_count > 0) {
      return std::unexpected(invalid_symbol(first_padding, static_cast<std::uint8_t>(kPad)));
    }
    last_symbol = symbol;
    const std::uint8_t value = table[symbol];
    if (value == kInvalid) {
      return std::unexpected(invalid_symbol(offset, symbol));
    }
    morsels[morsel_count++] = value;
  }
  if (morsel_count < 2) {
    return std::unexpected(DecodeError{.kind = DecodeError::Kind::InvalidLength, .length = body_len + morsel_count});
  }
  if (canonical_padding ? (padding_count + morsel_count) % 4 != 0 : padding_count > 0) {
    return std::unexpected(DecodeError{.kind = DecodeError::Kind::InvalidPadding});
  }
  const std::size_t tail_bytes = morsel_count * 6 / 8;
  const std::uint32_t tail = (std::uint32_t{morsels[0]} << 26) | (std::uint32_t{morsels[1]} << 20) |
                             (std::uint32_t{morsels[2]} << 14) | (std::uint32_t{morsels[3]} << 8);
  const std::uint32_t unused_bits = ~std::uint32_t{0} >> (tail_bytes * 8);
  if ((tail & unused_bits) != 0) {
    return std::unexpected(DecodeError{.kind = DecodeError::Kind::InvalidLastSymbol,
                                       .offset = body_len + morsel_count - 1,
                                       .symbol = last_symbol});
  }
  for (std::size_t b = 0; b < tail_bytes; ++b) {
    out.push_back(static_cast<std::uint8_t>(tail >> (24 - 8 * b)));
  }
  return out;
}

}  // namespace quorvane::base64
