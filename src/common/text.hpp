#pragma once
// Unicode-aware text helpers on UTF-8 strings, backed by ICU. Inputs that are
// not valid UTF-8 are read the lossy way: each maximal invalid subpart counts
// as one U+FFFD (the same rule `decode_utf8_lossy` applies).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorvane::text {

// Removes leading and trailing code points with the Unicode White_Space
// property (U+0020, U+00A0, U+3000, line and paragraph separators, ...).
// Everything between stays byte for byte, invalid sequences included.
std::string trim(std::string_view utf8);

// Number of Unicode scalar values (code points), not bytes.
std::size_t scalar_count(std::string_view utf8);

// The longest prefix of at most `max_scalars` scalar values; never splits a
// code point. Invalid input is made valid first (see above).
std::string truncate_scalars(std::string_view utf8, std::size_t max_scalars);

// Full Unicode lower-case mapping with the root locale, so a mapping may
// change the length ("İ" becomes "i̇", two code points). Texts over 64 MiB
// are outside its contract (the process aborts rather than return them unchanged).
std::string to_lower(std::string_view utf8);

// UTF-8 text from arbitrary bytes: valid sequences are kept, each maximal
// invalid subpart becomes one U+FFFD.
std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes);
std::string decode_utf8_lossy(std::string_view bytes);

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// code points past U+10FFFF).
bool is_valid_utf8(std::span<const std::uint8_t> bytes);
bool is_valid_utf8(std::string_view bytes);

}  // namespace quorvane::text
