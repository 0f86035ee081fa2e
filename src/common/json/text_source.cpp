/*
 * Reads one JSON value directly from text, moving a single cursor, index_, forward as the caller
 * pulls keys, elements and scalars. Small flags carry the grammar between calls: next_key leaves
 * its colon for the following read to consume, and the first-member and first-element flags decide
 * whether a comma is due. Opening a container takes a nesting level and closing it ends that
 * level. parse_value combines the same steps recursively for skipping and buffering. Call finish
 * after the root value to refuse anything that follows it.
 */
#include "common/json/text_source.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "common/json/content.hpp"
#include "common/json/plain_run.hpp"
#include "common/json/utf8.hpp"

namespace quorvane::json {
namespace {

bool is_whitespace(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether a well-formed number literal is at least 1 in magnitude, judged by
// the decimal place of its first non-zero digit. Only asked for numbers too
// large or too small for a double, which lie far from 1 either way.
bool exceeds_one(std::string_view literal) {
  const std::size_t exponent_at = literal.find_first_of("eE");
  const std::string_view mantissa = literal.substr(0, exponent_at);
  const std::size_t digits_from = mantissa.starts_with('-') ? 1 : 0;
  // Without a point, the position is taken as just behind the last digit.
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t first = mantissa.find_first_of("123456789", digits_from);
  if (first == std::string_view::npos) {
    return false;  // zero
  }
  // The units digit has place 0. In "123.4" the first digit has place 2; in "0.05" the point is at
  // 1 and the 5 at 3, which gives -2.
  long long place = first < point ? static_cast<long long>(point - first) - 1 : -static_cast<long long>(first - point);
  if (exponent_at != std::string_view::npos) {
    std::string_view exponent = literal.substr(exponent_at + 1);
    const bool negative = exponent.starts_with('-');
    if (exponent.starts_with('-') || exponent.starts_with('+')) {
      exponent.remove_prefix(1);
    }
    long long value = 0;
    if (std::from_chars(exponent.data(), exponent.data() + exponent.size(), value).ec != std::errc{}) {
      return !negative;  // an exponent beyond 64 bits outweighs any mantissa
    }
    value = std::min(value, 1'000'000'000LL);  // keeps the sum in range
    // "1e400" ends at place 400 and exceeds one; "0.01e-400" ends at -402 and does not.
    place += negative ? -value : value;
  }
  return place >= 0;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Picks the shortest encoding by range: U+20AC takes three bytes, E2 82 AC. The caller has already
// refused lone surrogates and joined pairs, so the value is at most 0x10FFFF.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

Position TextSource::position_of(std::size_t index) const {
  Position position;
  const std::size_t end = std::min(index, text_.size());
  for (std::size_t i = 0; i < end; ++i) {
    if (text_[i] == '\n') {
      ++position.line;
      position.column = 0;
    } else {
      ++position.column;
    }
  }
  return position;
}

ReadError TextSource::error_here(std::string message) const { return {std::move(message), position_of(index_)}; }

// Errors found by looking at the next byte point at that byte.
ReadError TextSource::error_at_peek(std::string message) const {
  // The bad byte has not been consumed yet, hence the extra one; at the end of the text the cap
  // keeps the position on the last byte.
  return {std::move(message), position_of(std::min(text_.size(), index_ + 1))};
}

void TextSource::skip_whitespace() {
  while (!at_end() && is_whitespace(current())) {
    ++index_;
  }
}

// Must succeed before a value is looked at: it guarantees that current() is the first byte of
// something. A repeated call is harmless, because the colon flag is cleared once the colon has
// been consumed.
ReadResult<void> TextSource::expect_value_start() {
  // A missing colon is therefore reported when the value is read, not by next_key.
  if (pending_colon_) {
    skip_whitespace();
    if (at_end()) {
      return std::unexpected(error_at_peek("EOF while parsing an object"));
    }
    if (current() != ':') {
      return std::unexpected(error_at_peek("expected `:`"));
    }
    ++index_;
    pending_colon_ = false;
  }
  skip_whitespace();
  if (at_end()) {
    return std::unexpected(error_at_peek("EOF while parsing a value"));
  }
  return {};
}

ReadResult<void> TextSource::enter() {
  // The limit is reached when the count would drop to zero, so with 1 remaining the next container
  // is refused. The count is put back because no container was opened.
  if (--remaining_depth_ == 0) {
    ++remaining_depth_;
    return std::unexpected(error_at_peek("recursion limit exceeded"));
  }
  return {};
}

// Judges by the first byte alone, so "nope" answers Null and fails only when it is read.
// Whitespace and a pending colon may be consumed, but the value stays.
ReadResult<Kind> TextSource::peek() {
  if (auto ok = expect_value_start(); !ok) {
    return std::unexpected(ok.error());
  }
  switch (current()) {
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    default:
      if (current() == '-' || is_digit(current())) {
        return Kind::Number;
      }
      return std::unexpected(error_at_peek("expected value"));
  }
}

// The caller has consumed the first letter. Each byte is consumed before it is compared, so the
// error position includes the wrong one: "nulx" fails at column 4. What follows the word is left
// to the next separator check.
ReadResult<void> TextSource::parse_literal(std::string_view rest) {
  for (const char expected : rest) {
    if (at_end()) {
      return std::unexpected(error_here("EOF while parsing a value"));
    }
    const char c = current();
    ++index_;
    if (c != expected) {
      return std::unexpected(error_here("expected ident"));
    }
  }
  return {};
}

std::size_t TextSource::plain_run_end(std::size_t from) const {
  return from + plain_run_length(text_.substr(from));
}

ReadResult<std::string> TextSource::parse_string_body() {
  // The opening quote is consumed by the caller.
  const std::size_t start = index_;
  // A text without escapes is taken in one piece, so no growing buffer
  // leaves copies of it behind (it may be key material).
  const std::size_t plain_end = plain_run_end(start);
  // When the plain run stops at anything but a quote, the loop below starts again from the opening
  // of the string and handles escapes, control characters and a missing end.
  if (plain_end < text_.size() && text_[plain_end] == '"') {
    index_ = plain_end + 1;
    const std::string_view body = text_.substr(start, plain_end - start);
    if (!valid_utf8(body)) {
      return std::unexpected(error_here("invalid unicode code point"));
    }
    return std::string(body);
  }
  std::string out;
  while (true) {
    if (at_end()) {
      return std::unexpected(error_here("EOF while parsing a string"));
    }
    const char c = current();
    // Consumed before the checks, so the errors below point at the offending byte.
    ++index_;
    if (c == '"') {
      break;
    }
    if (static_cast<unsigned char>(c) < 0x20) {
      return std::unexpected(error_here("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c != '\\') {
      // The current byte is known to be plain; the run after it is appended in one go instead of
      // byte by byte.
      const std::size_t run_end = plain_run_end(index_);
      out.push_back(c);
      out.append(text_.substr(index_, run_end - index_));
      index_ = run_end;
      continue;
    }
    if (at_end()) {
      return std::unexpected(error_here("EOF while parsing a string"));
    }
    const char escape = current();
    ++index_;
    switch (escape) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        // Reads exactly four digits, four bits each: "00e9" gives 0xE9. A bad digit is consumed
        // first so that the error points at it.
        const auto read_hex4 = [this]() -> ReadResult<std::uint32_t> {
          std::uint32_t value = 0;
          for (int k = 0; k < 4; ++k) {
            if (at_end()) {
              return std::unexpected(error_here("EOF while parsing a string"));
            }
            const int digit = hex_value(current());
            ++index_;
            if (digit < 0) {
              return std::unexpected(error_here("invalid escape"));
            }
            value = (value << 4) | static_cast<std::uint32_t>(digit);
          }
          return value;
        };
        auto first = read_hex4();
        if (!first) {
          return std::unexpected(first.error());
        }
        std::uint32_t cp = *first;
        // A low surrogate may appear only as the second half of a pair, which is read further
        // down.
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return std::unexpected(error_here("lone leading surrogate in hex escape"));
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (index_ + 1 >= text_.size() + 1 || at_end()) {
            return std::unexpected(error_here("unexpected end of hex escape"));
          }
          if (current() != '\\' || index_ + 1 >= text_.size() || text_[index_ + 1] != 'u') {
            return std::unexpected(error_here("lone leading surrogate in hex escape"));
          }
          index_ += 2;
          auto second = read_hex4();
          if (!second) {
            return std::unexpected(second.error());
          }
          if (*second < 0xDC00 || *second > 0xDFFF) {
            return std::unexpected(error_here("lone leading surrogate in hex escape"));
          }
          // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        return std::unexpected(error_here("invalid escape"));
    }
  }
  // Checking the raw text is enough, since escapes are written in ASCII and append_utf8 adds only
  // well-formed sequences.
  if (!valid_utf8(text_.substr(start, index_ - start))) {
    return std::unexpected(error_here("invalid unicode code point"));
  }
  return out;
}

// The caller has seen a minus or a digit. The literal is first walked by the JSON grammar and only
// then converted, because from_chars alone would accept forms that JSON forbids, such as "01".
ReadResult<Number> TextSource::parse_number() {
  const std::size_t start = index_;
  const bool negative = current() == '-';
  if (negative) {
    ++index_;
  }
  if (at_end()) {
    return std::unexpected(error_here("EOF while parsing a value"));
  }
  if (current() == '0') {
    ++index_;
    // A leading zero must stand alone in the integer part: "0.5" passes and "05" is refused.
    if (!at_end() && is_digit(current())) {
      return std::unexpected(error_at_peek("invalid number"));
    }
  } else if (is_digit(current())) {
    while (!at_end() && is_digit(current())) {
      ++index_;
    }
  } else {
    ++index_;
    return std::unexpected(error_here("invalid number"));
  }
  bool is_float = false;
  if (!at_end() && current() == '.') {
    is_float = true;
    ++index_;
    if (at_end()) {
      return std::unexpected(error_at_peek("EOF while parsing a value"));
    }
    if (!is_digit(current())) {
      return std::unexpected(error_at_peek("invalid number"));
    }
    while (!at_end() && is_digit(current())) {
      ++index_;
    }
  }
  if (!at_end() && (current() == 'e' || current() == 'E')) {
    is_float = true;
    ++index_;
    if (!at_end() && (current() == '+' || current() == '-')) {
      ++index_;
    }
    if (at_end()) {
      return std::unexpected(error_here("EOF while parsing a value"));
    }
    if (!is_digit(current())) {
      ++index_;
      return std::unexpected(error_here("invalid number"));
    }
    while (!at_end() && is_digit(current())) {
      ++index_;
    }
  }
  const std::string_view literal = text_.substr(start, index_ - start);
  // An integer that does not fit falls through to the double conversion: 18446744073709551615
  // stays unsigned, and one more becomes a double.
  if (!is_float) {
    if (negative) {
      std::int64_t value = 0;
      const auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
      if (ec == std::errc{} && ptr == literal.data() + literal.size()) {
        // A negative zero has no integer form: it is the floating number -0.0.
        return value == 0 ? Number{-0.0} : Number{value};
      }
    } else {
      std::uint64_t value = 0;
      const auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
      if (ec == std::errc{} && ptr == literal.data() + literal.size()) {
        return Number{value};
      }
    }
  }
  // Fractions, exponents and integers beyond 64 bits read as doubles.
  double value = 0;
  const auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  // from_chars reports too large and too small with the same code, so the literal itself has to
  // decide: 1e-400 reads as 0.0 and 1e400 is an error.
  if (ec == std::errc::result_out_of_range && !exceeds_one(literal)) {
    return Number{negative ? -0.0 : 0.0};  // too small to hold: it underflows to zero
  }
  if (ec != std::errc{} || std::isinf(value)) {
    return std::unexpected(error_here("number out of range"));
  }
  return Number{value};
}

// Prepares an "invalid type" message for a read that met the wrong kind. Scalars are parsed in
// full, so a malformed one reports its own syntax error instead of the mismatch, and the position
// lies behind the value. Arrays and objects are named without being entered, which leaves the
// cursor at their bracket. Needs expect_value_start to have succeeded.
ReadResult<std::string> TextSource::describe_and_consume_scalar() {
  switch (current()) {
    case 'n':
      ++index_;
      if (auto ok = parse_literal("ull"); !ok) return std::unexpected(ok.error());
      return unexpected::null_value();
    case 't':
      ++index_;
      if (auto ok = parse_literal("rue"); !ok) return std::unexpected(ok.error());
      return unexpected::boolean(true);
    case 'f':
      ++index_;
      if (auto ok = parse_literal("alse"); !ok) return std::unexpected(ok.error());
      return unexpected::boolean(false);
    case '"': {
      ++index_;
      auto s = parse_string_body();
      if (!s) return std::unexpected(s.error());
      return unexpected::string(*s);
    }
    case '[': return unexpected::sequence();
    case '{': return unexpected::map();
    default:
      if (current() == '-' || is_digit(current())) {
        auto n = parse_number();
        if (!n) return std::unexpected(n.error());
        return describe_number(*n);
      }
      return std::unexpected(error_at_peek("expected value"));
  }
}

ReadResult<std::string> TextSource::read_string(std::string_view expected) {
  if (auto ok = expect_value_start(); !ok) return std::unexpected(ok.error());
  if (current() == '"') {
    ++index_;
    return parse_string_body();
  }
  auto found = describe_and_consume_scalar();
  if (!found) return std::unexpected(found.error());
  return std::unexpected(fail(invalid_type(*found, expected)));
}

ReadResult<bool> TextSource::read_bool(std::string_view expected) {
  if (auto ok = expect_value_start(); !ok) return std::unexpected(ok.error());
  if (current() == 't' || current() == 'f') {
    // The first letter settles the value, and the rest of the word only has to match it.
    const bool value = current() == 't';
    ++index_;
    if (auto ok = parse_literal(value ? "rue" : "alse"); !ok) return std::unexpected(ok.error());
    return value;
  }
  auto found = describe_and_consume_scalar();
  if (!found) return std::unexpected(found.error());
  return std::unexpected(fail(invalid_type(*found, expected)));
}

ReadResult<Number> TextSource::read_number(std::string_view expected) {
  if (auto ok = expect_value_start(); !ok) return std::unexpected(ok.error());
  if (current() == '-' || is_digit(current())) {
    return parse_number();
  }
  auto found = describe_and_consume_scalar();
  if (!found) return std::unexpected(found.error());
  return std::unexpected(fail(invalid_type(*found, expected)));
}

// Accepts 0 to 255 in plain digits. "256" is out of range, "07" stops after its zero with a digit
// left over, and "1000" has a digit left after three; all of these give none. The cursor may have
// moved by then, so the caller has to restore it.
std::optional<std::uint8_t> TextSource::parse_plain_byte() {
  if (at_end() || !is_digit(current())) {
    return std::nullopt;
  }
  unsigned value = static_cast<unsigned>(current() - '0');
  ++index_;
  // A leading zero stands alone; a fourth digit is out of range anyway.
  for (int digits = 1; value != 0 && digits < 3 && !at_end() && is_digit(current()); ++digits) {
    value = value * 10 + static_cast<unsigned>(current() - '0');
    ++index_;
  }
  if (value > 255 || (!at_end() && is_digit(current()))) {
    return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

// Tries the whole array in one pass and rewinds on any surprise, leaving error reporting to the
// element-wise path. After a refusal the start of out may already be overwritten, so its contents
// count only when a number is returned.
std::optional<std::size_t> TextSource::take_byte_array(std::span<std::uint8_t> out, std::size_t at_least) {
  const std::size_t start = index_;
  const bool colon_was_pending = pending_colon_;
  // The cursor and the colon flag are the only state changed before success; the nesting count is
  // not touched, as the array is opened and closed within this call.
  const auto untouched = [&]() -> std::optional<std::size_t> {
    index_ = start;
    pending_colon_ = colon_was_pending;
    return std::nullopt;
  };
  // An array one level too deep is refused by the general path.
  if (remaining_depth_ <= 1 || !expect_value_start() || current() != '[') {
    return untouched();
  }
  ++index_;
  skip_whitespace();
  std::size_t count = 0;
  // When elements are required, an empty array fails at the first parse_plain_byte instead.
  if (!at_end() && current() == ']' && at_least == 0) {
    ++index_;
    first_element_ = false;
    return count;
  }
  for (;;) {
    const auto value = parse_plain_byte();
    // The room is checked before the write, so one value too many is refused without running past
    // out.
    if (!value || count == out.size()) {
      return untouched();
    }
    out[count++] = *value;
    skip_whitespace();
    if (at_end()) {
      return untouched();
    }
    if (current() == ']') {
      if (count < at_least) {
        return untouched();
      }
      ++index_;
      first_element_ = false;
      return count;
    }
    if (current() != ',') {
      return untouched();
    }
    // A trailing comma needs no check of its own: the bracket behind it is not a digit and causes
    // the rewind.
    ++index_;
    skip_whitespace();
  }
}

ReadResult<bool> TextSource::take_null() {
  if (auto ok = expect_value_start(); !ok) return std::unexpected(ok.error());
  // On false the value is still in place, although whitespace and a pending colon before it are
  // gone.
  if (current() != 'n') {
    return false;
  }
  ++index_;
  if (auto ok = parse_literal("ull"); !ok) return std::unexpected(ok.error());
  return true;
}

ReadResult<void> TextSource::begin_object(std::string_view expected) {
  if (auto ok = expect_value_start(); !ok) return std::unexpected(ok.error());
  if (current() != '{') {
    auto found = describe_and_consume_scalar();
    if (!found) return std::unexpected(found.error());
    return std::unexpected(fail(invalid_type(*found, expected)));
  }
  // Comes before the bracket is consumed, so a refusal for depth points at the bracket itself.
  if (auto ok = enter(); !ok) return ok;
  ++index_;
  first_member_ = true;
  return {};
}

// Consumes the separator before a key, the key itself, or the closing brace, which also ends the
// nesting level. The value of the previous key must have been read or skipped, since the cursor
// has to stand behind it.
ReadResult<std::optional<std::string>> TextSource::next_key() {
  skip_whitespace();
  if (at_end()) {
    return std::unexpected(error_at_peek("EOF while parsing an object"));
  }
  if (current() == '}') {
    ++index_;
    // One flag serves all nesting levels. In {"a":{},"b":1} the empty inner object would otherwise
    // leave it set, and the outer object would not expect the comma before "b".
    first_member_ = false;
    leave();
    return std::optional<std::string>{};
  }
  if (!first_member_) {
    if (current() != ',') {
      return std::unexpected(error_at_peek("expected `,` or `}`"));
    }
    ++index_;
    skip_whitespace();
    if (at_end()) {
      return std::unexpected(error_at_peek("EOF while parsing a value"));
    }
    if (current() == '}') {
      return std::unexpected(error_at_peek("trailing comma"));
    }
  }
  first_member_ = false;
  if (current() != '"') {
    return std::unexpected(error_at_peek("key must be a string"));
  }
  ++index_;
  auto key = parse_string_body();
  if (!key) return std::unexpected(key.error());
  // The colon stays unread until expect_value_start consumes it.
  pending_colon_ = true;
  return std::optional<std::string>{std::move(*key)};
}

ReadResult<void> TextSource::begin_array(std::string_view expected) {
  if (auto ok = expect_value_start(); !ok) return std::unexpected(ok.error());
  if (current() != '[') {
    auto found = describe_and_consume_scalar();
    if (!found) return std::unexpected(found.error());
    return std::unexpected(fail(invalid_type(*found, expected)));
  }
  if (auto ok = enter(); !ok) return ok;
  ++index_;
  first_element_ = true;
  return {};
}

// A true answer may have consumed a comma, so call this once per element and read the element
// before calling again. A false answer leaves the bracket for end_array.
ReadResult<bool> TextSource::has_next() {
  skip_whitespace();
  if (at_end()) {
    return std::unexpected(error_at_peek("EOF while parsing a list"));
  }
  if (current() == ']') {
    return false;
  }
  // The first element has no comma before it. For "[,1]" this answers true, and reading the
  // element then reports the stray comma.
  if (first_element_) {
    first_element_ = false;
    return true;
  }
  if (current() != ',') {
    return std::unexpected(error_at_peek("expected `,` or `]`"));
  }
  ++index_;
  skip_whitespace();
  // Text that ends after the comma still answers true; the read that follows reports the end.
  if (!at_end() && current() == ']') {
    return std::unexpected(error_at_peek("trailing comma"));
  }
  return true;
}

// The count is not needed here, because the cursor shows whether anything is left over.
ReadResult<void> TextSource::end_array(std::size_t /*elements_read*/) {
  skip_whitespace();
  if (at_end()) {
    return std::unexpected(error_at_peek("EOF while parsing a list"));
  }
  if (current() == ']') {
    ++index_;
    // Resets the shared flag for the enclosing array: in [[],1] the inner array was closed without
    // an element, and the outer one must still expect its comma.
    first_element_ = false;
    leave();
    return {};
  }
  // Steps over the comma so that the error points at the first leftover element: "[1,2]" with one
  // element read reports the 2. A comma with nothing behind it is named as such.
  if (current() == ',') {
    ++index_;
    skip_whitespace();
    if (!at_end() && current() == ']') {
      return std::unexpected(error_at_peek("trailing comma"));
    }
  }
  return std::unexpected(error_at_peek("trailing characters"));
}

// Builds the value under the cursor as a tree, using the same begin, next and end calls as outside
// callers, so the syntax checks are shared. The recursion is bounded by the depth that enter()
// allows.
ReadResult<Content> TextSource::parse_value() {
  if (auto ok = expect_value_start(); !ok) return std::unexpected(ok.error());
  switch (current()) {
    case 'n':
      ++index_;
      if (auto ok = parse_literal("ull"); !ok) return std::unexpected(ok.error());
      return Content{};
    case 't':
    case 'f': {
      // This call repeats expect_value_start, which finds nothing more to consume.
      auto b = read_bool("a boolean");
      if (!b) return std::unexpected(b.error());
      return Content{*b};
    }
    case '"': {
      ++index_;
      auto s = parse_string_body();
      if (!s) return std::unexpected(s.error());
      return Content{std::move(*s)};
    }
    case '[': {
      if (auto ok = begin_array("a sequence"); !ok) return std::unexpected(ok.error());
      ContentArray items;
      while (true) {
        auto more = has_next();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        auto item = parse_value();
        if (!item) return std::unexpected(item.error());
        items.push_back(std::move(*item));
      }
      if (auto ok = end_array(items.size()); !ok) return std::unexpected(ok.error());
      return Content{std::move(items)};
    }
    case '{': {
      if (auto ok = begin_object("a map"); !ok) return std::unexpected(ok.error());
      ContentObject members;
      while (true) {
        auto key = next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        auto value = parse_value();
        if (!value) return std::unexpected(value.error());
        // Repeated keys are all kept, in the order of the text; refusing them is left to whoever
        // reads the result.
        members.emplace_back(std::move(**key), std::move(*value));
      }
      return Content{std::move(members)};
    }
    default:
      if (current() == '-' || is_digit(current())) {
        auto n = parse_number();
        if (!n) return std::unexpected(n.error());
        // Keeps the number form chosen by parse_number, so a buffered number reads back just as it
        // would from text.
        return std::visit([](auto v) { return Content{v}; }, *n);
      }
      return std::unexpected(error_at_peek("expected value"));
  }
}

ReadResult<void> TextSource::skip() {
  // Parses the value in full and drops it, so malformed JSON in a skipped value is still reported.
  auto value = parse_value();
  if (!value) return std::unexpected(value.error());
  return {};
}

ReadResult<Content> TextSource::buffer() { return parse_value(); }

// Call it once the root value has been read; trailing whitespace is allowed and any other byte is
// refused.
ReadResult<void> TextSource::finish() {
  skip_whitespace();
  if (!at_end()) {
    return std::unexpected(error_at_peek("trailing characters"));
  }
  return {};
}

}  // namespace quorvane::json
