/*
 * Converts between bytes and Base64 text with tables built at compile time. Encoding looks up two
 * symbols for twelve bits at a time, six input bytes per step while it can, then three, then the
 * remaining one or two. Decoding ORs four table entries into 24 bits, where one extra bit reveals
 * a bad symbol, and treats the end of the text separately to check padding and leftover bits. The
 * fast loops touch eight bytes for six of data, so their bounds and the spare room in the output
 * belong together.
 */
#include "common/base64.hpp"

#include <array>
#include <bit>
#include <cstring>

#include <fmt/format.h>

namespace quorvane::base64 {
namespace {

// Symbol values run from 0 to 63, so this cannot be mistaken for one.
constexpr std::uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';
constexpr std::string_view kStandardSymbols =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSymbols =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverts an alphabet: 'A' gives 0 and the last symbol 63, while bytes outside it, the padding
// sign among them, keep kInvalid.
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

// Two symbols for each twelve bits.
using PairTable = std::array<std::array<char, 2>, 4096>;

// The upper six bits of the index choose the first symbol and the lower six the second: 65 is 1
// and 1, hence "BB".
constexpr PairTable make_pair_table(std::string_view symbols) {
  PairTable pairs{};
  for (std::size_t v = 0; v < pairs.size(); ++v) {
    pairs[v] = {symbols[v >> 6], symbols[v & 63]};
  }
  return pairs;
}

constexpr auto kStandardPairs = make_pair_table(kStandardSymbols);
constexpr auto kUrlPairs = make_pair_table(kUrlSymbols);

// The first byte becomes the most significant one on either byte order, and memcpy allows an
// address of any alignment.
std::uint64_t load_big_endian64(const std::uint8_t* at) {
  std::uint64_t word = 0;
  std::memcpy(&word, at, sizeof word);
  if constexpr (std::endian::native == std::endian::little) {
    word = std::byteswap(word);
  }
  return word;
}

// Writes eight bytes even where the caller has only six that count, so there must be room for the
// other two.
void store_big_endian64(std::uint8_t* at, std::uint64_t word) {
  if constexpr (std::endian::native == std::endian::little) {
    word = std::byteswap(word);
  }
  std::memcpy(at, &word, sizeof word);
}

// Per position in a quad: the symbol's value shifted to its place in the
// 24 bits, or kQuadInvalid.
constexpr std::uint32_t kQuadInvalid = 1U << 24;
using QuadTables = std::array<std::array<std::uint32_t, 256>, 4>;

// 'B', value 1, becomes 1 << 18 in the first place and plain 1 in the fourth. Valid entries stay
// below bit 24, so an OR of four keeps the invalid mark apart from the data.
constexpr QuadTables make_quad_tables(const std::array<std::uint8_t, 256>& table) {
  QuadTables quad{};
  for (std::size_t position = 0; position < 4; ++position) {
    for (std::size_t symbol = 0; symbol < 256; ++symbol) {
      quad[position][symbol] = table[symbol] == kInvalid
                                   ? kQuadInvalid
                                   : std::uint32_t{table[symbol]} << (6 * (3 - position));
    }
  }
  return quad;
}

constexpr auto kStandardQuad = make_quad_tables(kStandardTable);
constexpr auto kUrlQuad = make_quad_tables(kUrlTable);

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

// Writes exactly the encoded length and no terminating zero.
void encode_to(std::span<const std::uint8_t> bytes, Alphabet alphabet, char* out) {
  const char* symbols = alphabet == Alphabet::Standard ? kStandardSymbols.data() : kUrlSymbols.data();
  const auto& pairs = alphabet == Alphabet::Standard ? kStandardPairs : kUrlPairs;
  const std::uint8_t* in = bytes.data();
  const std::size_t whole = bytes.size() / 3 * 3;
  std::size_t i = 0;
  // Six bytes to eight symbols per step, read as one word (two bytes beyond
  // them must exist).
  for (; i + 8 <= bytes.size(); i += 6) {
    // The shift drops the two bytes read in excess and leaves 48 bits, cut into four indexes of
    // twelve.
    const std::uint64_t n = load_big_endian64(in + i) >> 16;
    std::memcpy(out, pairs[(n >> 36) & 0xFFF].data(), 2);
    std::memcpy(out + 2, pairs[(n >> 24) & 0xFFF].data(), 2);
    std::memcpy(out + 4, pairs[(n >> 12) & 0xFFF].data(), 2);
    std::memcpy(out + 6, pairs[n & 0xFFF].data(), 2);
    out += 8;
  }
  // Takes the whole groups the fast loop had to leave: six bytes of input are too few for its read
  // of eight and make two steps here.
  for (; i < whole; i += 3) {
    const std::uint32_t n = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    std::memcpy(out, pairs[n >> 12].data(), 2);
    std::memcpy(out + 2, pairs[n & 0xFFF].data(), 2);
    out += 4;
  }
  const std::size_t rest = bytes.size() - whole;
  if (rest == 0) {
    return;
  }
  // Absent bytes count as zero, which gives the zero leftover bits that decode insists on. The
  // single byte 0x4D yields values 19 and 16, so "TQ", followed by "==" in the standard form.
  const std::uint32_t n = (std::uint32_t{in[whole]} << 16) | (rest == 2 ? std::uint32_t{in[whole + 1]} << 8 : 0);
  *out++ = symbols[n >> 18];
  *out++ = symbols[(n >> 12) & 63];
  if (rest == 2) {
    *out++ = symbols[(n >> 6) & 63];
  }
  if (alphabet == Alphabet::Standard) {
    *out++ = kPad;
    if (rest == 1) {
      *out = kPad;
    }
  }
}

std::string encode(std::span<const std::uint8_t> bytes, Alphabet alphabet) {
  std::string out(encoded_length(bytes.size(), alphabet), '\0');
  encode_to(bytes, alphabet, out.data());
  return out;
}

// The last quad (or the final one to three symbols) is decoded apart from the
// rest because only there may padding stand; errors are reported at the first
// offending symbol in text order.
std::expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text, Alphabet alphabet) {
  const auto& table = alphabet == Alphabet::Standard ? kStandardTable : kUrlTable;
  const auto& quad = alphabet == Alphabet::Standard ? kStandardQuad : kUrlQuad;
  const bool canonical_padding = alphabet == Alphabet::Standard;
  const auto byte_at = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };

  std::vector<std::uint8_t> out;
  if (text.empty()) {
    return out;
  }
  const std::size_t remainder = text.size() % 4;
  // One symbol beyond whole quads can never be valid. A bad last symbol is reported here, before
  // the body is looked at; a padding sign or a valid symbol is refused further down.
  if (remainder == 1) {
    const std::uint8_t last = byte_at(text.size() - 1);
    if (last != kPad && table[last] == kInvalid) {
      return std::unexpected(invalid_symbol(text.size() - 1, last));
    }
  }
  // Eight characters leave a body of four and a tail of four; six leave a body of four and a tail
  // of two. The text is not empty here, so the subtraction cannot wrap.
  const std::size_t body_len = remainder == 0 ? text.size() - 4 : text.size() - remainder;
  out.resize(body_len / 4 * 3 + 3);
  std::uint8_t* write = out.data();
  const auto* read = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto decode_quad = [&](std::size_t i) {
    return quad[0][read[i]] | quad[1][read[i + 1]] | quad[2][read[i + 2]] | quad[3][read[i + 3]];
  };
  std::size_t i = 0;
  // Two quads per step, stored as one word; the three bytes of room after
  // the body take its two spare bytes. A bad symbol is left to the loop below.
  for (; i + 8 <= body_len; i += 8) {
    const std::uint32_t first = decode_quad(i);
    const std::uint32_t second = decode_quad(i + 4);
    if (((first | second) & kQuadInvalid) != 0) {
      break;
    }
    // The first quad fills the top 24 bits and the second the next 24. The two zero bytes below
    // them are overwritten by later output or cut off by the resize.
    store_big_endian64(write, (std::uint64_t{first} << 40) | (std::uint64_t{second} << 16));
    write += 6;
  }
  for (; i < body_len; i += 4) {
    // Each table holds a symbol's six bits in place, or a bit above them all.
    const std::uint32_t n = decode_quad(i);
    if ((n & kQuadInvalid) != 0) {
      std::size_t k = 0;
      // Stops within the quad, since the mark was set by at least one of its four symbols.
      while (table[read[i + k]] != kInvalid) {
        ++k;
      }
      return std::unexpected(invalid_symbol(i + k, read[i + k]));
    }
    write[0] = static_cast<std::uint8_t>(n >> 16);
    write[1] = static_cast<std::uint8_t>(n >> 8);
    write[2] = static_cast<std::uint8_t>(n);
    write += 3;
  }
  // Drops the spare room but keeps the capacity, so appending the tail needs no new allocation.
  out.resize(body_len / 4 * 3);

  std::size_t morsel_count = 0;
  std::size_t padding_count = 0;
  std::size_t first_padding = 0;
  std::uint8_t last_symbol = 0;
  std::array<std::uint8_t, 4> morsels{};
  for (std::size_t k = 0; body_len + k < text.size(); ++k) {
    const std::size_t offset = body_len + k;
    const std::uint8_t symbol = byte_at(offset);
    if (symbol == kPad) {
      // Two symbols are the least that carry a byte, so padding may stand only in the third or
      // fourth place of the tail.
      if (k < 2) {
        return std::unexpected(invalid_symbol(offset, symbol));
      }
      if (padding_count == 0) {
        first_padding = offset;
      }
      ++padding_count;
      continue;
    }
    // In "QQ=B" the blame falls on the padding at offset 2, not on the symbol after it.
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
  // Reached with a single valid symbol, whose six bits make no byte: "QUJDR" reports length 5.
  if (morsel_count < 2) {
    return std::unexpected(DecodeError{.kind = DecodeError::Kind::InvalidLength, .length = body_len + morsel_count});
  }
  // The standard form takes "QQ==" but neither "QQ" nor "QQ="; the URL form takes "QQ" and no
  // padding at all.
  if (canonical_padding ? (padding_count + morsel_count) % 4 != 0 : padding_count > 0) {
    return std::unexpected(DecodeError{.kind = DecodeError::Kind::InvalidPadding});
  }
  // Two, three or four symbols give one, two or three bytes.
  const std::size_t tail_bytes = morsel_count * 6 / 8;
  const std::uint32_t tail = (std::uint32_t{morsels[0]} << 26) | (std::uint32_t{morsels[1]} << 20) |
                             (std::uint32_t{morsels[2]} << 14) | (std::uint32_t{morsels[3]} << 8);
  // The tail is aligned to the top of the word, so whatever lies below its whole bytes must be
  // zero. "QQ==" decodes to 0x41, while "QR==" has a one left over and is refused at offset 1;
  // otherwise several texts would stand for the same bytes.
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
