/*
 * Builds the wording of reader errors. The functions in unexpected render the value that was
 * found, and the message builders join that rendering with what was expected. The builders leave
 * the position empty; a source that knows its place in the text fills it in later, and to_string
 * then appends it. Doubles are laid out by hand from their shortest digits, so that they stay
 * distinguishable from integers.
 */
#include "common/json/read_error.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace quorvane::json {

std::string ReadError::to_string() const {
  if (!position) {
    return message;
  }
  return fmt::format("{} at line {} column {}", message, position->line, position->column);
}

namespace unexpected {

std::string null_value() { return "null"; }
std::string boolean(bool value) { return fmt::format("boolean `{}`", value ? "true" : "false"); }
std::string unsigned_integer(std::uint64_t value) { return fmt::format("integer `{}`", value); }
std::string signed_integer(std::int64_t value) { return fmt::format("integer `{}`", value); }
// A double of value 1 shows as `1.0`, which tells it apart from the integer `1`.
std::string floating(double value) { return fmt::format("floating point `{}`", format_double(value)); }
std::string sequence() { return "sequence"; }
std::string map() { return "map"; }

// Debug-style quoting: quotes and backslashes escaped, control characters as \u{..}.
std::string string(std::string_view value) {
  std::string out = "string \"";
  for (const char c : value) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could compare as negative and
    // be taken for control characters.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", byte);
        } else {
          out.push_back(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace unexpected

ReadError invalid_type(std::string_view found, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", found, expected), std::nullopt};
}
ReadError invalid_value(std::string_view found, std::string_view expected) {
  return {fmt::format("invalid value: {}, expected {}", found, expected), std::nullopt};
}
ReadError invalid_length(std::size_t length, std::string_view expected) {
  return {fmt::format("invalid length {}, expected {}", length, expected), std::nullopt};
}
ReadError missing_field(std::string_view name) { return {fmt::format("missing field `{}`", name), std::nullopt}; }
ReadError duplicate_field(std::string_view name) {
  return {fmt::format("duplicate field `{}`", name), std::nullopt};
}
// The expected part must bring its own "expected", as the result of one_of does: "unknown variant
// `x`, expected `a` or `b`".
ReadError unknown_variant(std::string_view name, std::string_view expected) {
  return {fmt::format("unknown variant `{}`, {}", name, expected), std::nullopt};
}
ReadError custom_error(std::string message) { return {std::move(message), std::nullopt}; }

std::string one_of(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0: return "there are no variants";
    case 1: return fmt::format("expected `{}`", names[0]);
    case 2: return fmt::format("expected `{}` or `{}`", names[0], names[1]);
    default: break;
  }
  // Three names give "expected one of `a`, `b`, `c`".
  std::string out = "expected one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) {
      out += ", ";
    }
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string format_double(double value) {
  if (std::isnan(value)) {
    return "NaN";
  }
  if (std::isinf(value)) {
    return value < 0 ? "-inf" : "inf";
  }
  // Zero compares equal to negative zero, so the sign has to come from signbit.
  if (value == 0.0) {
    return std::signbit(value) ? "-0.0" : "0.0";
  }
  // Shortest digits and decimal exponent, then laid out by the rules of the
  // message format: plain decimals for moderate exponents, else d.ddde±x.
  char buffer[64];
  // The sign is added separately below. The shortest scientific form of a double has at most 17
  // digits, so the buffer cannot run out and the error code needs no check.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, std::abs(value), std::chars_format::scientific);
  const std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  // Drops the point: "1.5e-07" leaves the digits "15" and the exponent -7.
  for (const char c : sci.substr(0, e_pos)) {
    if (c != '.') {
      digits.push_back(c);
    }
  }
  int exponent = 0;
  // from_chars accepts a minus sign but not a plus, so a plus is stepped over.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits × 10^(point − length)
  std::string out = value < 0 ? "-" : "";
  // point counts the digits before the decimal point. 1e15 has point 16 and is padded with zeros
  // to 1000000000000000.0, while 1e16 has point 17 and falls through to 1e16.
  if (point >= length && point <= 16) {
    out += digits + std::string(static_cast<std::size_t>(point - length), '0') + ".0";
  } else if (point > 0 && point <= 16) {
    // 12.5 has digits "125" and point 2, so the split falls after "12".
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    // 0.001 has point -2, giving two zeros after "0." and then the digit. The smallest exponent
    // laid out this way is -5; 1e-6 stays in exponent form.
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (length == 1) {
    out += fmt::format("{}e{}", digits, point - 1);
  } else {
    out += fmt::format("{}.{}e{}", digits.substr(0, 1), digits.substr(1), point - 1);
  }
  return out;
}

}  // namespace quorvane::json
