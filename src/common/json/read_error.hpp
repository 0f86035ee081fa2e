#pragma once
// The error of every JSON read: the reader's description and, when the text
// position is known, where it stopped.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <span>
#include <string_view>

namespace quorvane::json {

// Line from 1; column in bytes, counted like the reader counts them (the
// number of bytes of the line it had consumed when it stopped).
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
  bool operator==(const Position&) const = default;
};

struct ReadError {
  std::string message;
  std::optional<Position> position;

  // The message, followed by " at line {} column {}" when the position is known.
  std::string to_string() const;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;

// Renderings of a value that did not fit, as they appear in reader messages.
namespace unexpected {
std::string null_value();
std::string boolean(bool value);
std::string unsigned_integer(std::uint64_t value);
std::string signed_integer(std::int64_t value);
std::string floating(double value);
std::string string(std::string_view value);
std::string sequence();
std::string map();
}  // namespace unexpected

// Message builders shared by every reader.
ReadError invalid_type(std::string_view found, std::string_view expected);
ReadError invalid_value(std::string_view found, std::string_view expected);
ReadError invalid_length(std::size_t length, std::string_view expected);
ReadError missing_field(std::string_view name);
ReadError duplicate_field(std::string_view name);
ReadError unknown_variant(std::string_view name, std::string_view expected);
ReadError custom_error(std::string message);

// "one of `a`, `b`, `c`" as the expectation of an unknown-variant message
// ("`a`" for one name, "`a` or `b`" for two).
std::string one_of(std::span<const std::string_view> names);

// Shortest round-trip rendering of a double with the decimal-point rules the
// reader's messages use ("1.0", "0.001", "1e30", "1.5e-7").
std::string format_double(double value);

}  // namespace quorvane::json
