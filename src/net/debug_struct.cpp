/*
 * Builds a text such as `Name { a: 1, b: "x" }` by appending to one string. Each value method has
 * begin_field write the separator and name, adds its value and returns the object, so calls chain.
 * Strings pass through debug_quote; finish adds the closing brace.
 */
#include "net/debug_struct.hpp"

#include <fmt/format.h>

namespace quorvane::net {
namespace {

// True when a C1 control character (U+0080..U+009F, UTF-8 C2 80..C2 9F)
// starts at `i`.
bool is_c1_control_at(std::string_view text, std::size_t i) {
  // The casts matter where char is signed: 0xC2 would compare as negative.
  return i + 1 < text.size() && static_cast<unsigned char>(text[i]) == 0xC2 &&
         static_cast<unsigned char>(text[i + 1]) >= 0x80 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      // `continue` moves the for loop on, past the checks below.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (is_c1_control_at(text, i)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      // Other bytes, multi-byte UTF-8 included, are copied unchanged.
      out.push_back(text[i]);
    }
  }
  out.push_back('"');
  return out;
}

DebugStruct::DebugStruct(std::string_view name) : out_(name) {}

void DebugStruct::begin_field(std::string_view name) {
  out_ += has_fields_ ? ", " : " { ";
  has_fields_ = true;
  out_ += name;
  out_ += ": ";
}

DebugStruct& DebugStruct::text(std::string_view name, std::string_view value) {
  begin_field(name);
  out_ += debug_quote(value);
  return *this;
}

DebugStruct& DebugStruct::signed_integer(std::string_view name, std::int64_t value) {
  begin_field(name);
  out_ += fmt::format("{}", value);
  return *this;
}

DebugStruct& DebugStruct::unsigned_integer(std::string_view name, std::uint64_t value) {
  begin_field(name);
  out_ += fmt::format("{}", value);
  return *this;
}

DebugStruct& DebugStruct::boolean(std::string_view name, bool value) {
  begin_field(name);
  out_ += value ? "true" : "false";
  return *this;
}

DebugStruct& DebugStruct::text_list(std::string_view name, std::span<const std::string> values) {
  begin_field(name);
  out_ += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) {
      out_ += ", ";
    }
    out_ += debug_quote(values[i]);
  }
  out_ += ']';
  return *this;
}

// Adds the value unquoted and unescaped, which suits nested output already formatted.
DebugStruct& DebugStruct::rendered(std::string_view name, std::string_view value) {
  begin_field(name);
  out_ += value;
  return *this;
}

// Leaves out_ unclosed, so fields can still be added afterwards. Without fields the result is the
// bare name.
std::string DebugStruct::finish() const { return has_fields_ ? out_ + " }" : out_; }

}  // namespace quorvane::net
