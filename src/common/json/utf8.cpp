/*
 * Checks text for strict UTF-8 by skipping ASCII in blocks and decoding each longer sequence in
 * full; the index moves only over accepted bytes, so reaching the end proves the whole text valid.
 */
#include "common/json/utf8.hpp"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvane::json {
namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Moves `i` past the sequence on success and leaves it alone on failure. Stray continuation bytes
// and the leads C0, C1 and F5 to FF match no branch and are refused.
bool valid_sequence_at(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  std::uint32_t cp = 0;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    cp = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    cp = b & 0x07;
  } else {
    return false;
  }
  if (i + len > s.size()) {
    return false;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      return false;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  // Some bad sequences show only once decoded: ED A0 80 gives 0xD800, a surrogate, and E0 80 80
  // gives 0, too small for three bytes.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return false;
  }
  i += len;
  return true;
}

}  // namespace

bool valid_utf8(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of ASCII go sixteen or eight bytes at a time.
#if defined(__SSE2__)
    while (i + 16 <= s.size() &&
           _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i))) == 0) {
      i += 16;
    }
#endif
    while (i + 8 <= s.size()) {
      std::uint64_t word = 0;
      std::memcpy(&word, s.data() + i, sizeof word);
      if ((word & kHighBits) != 0) {
        break;
      }
      i += 8;
    }
    if (i >= s.size()) {
      break;
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else if (!valid_sequence_at(s, i)) {
      return false;
    }
  }
  return true;
}

}  // namespace quorvane::json
