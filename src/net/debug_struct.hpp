#pragma once
// The struct-form debug rendering used in error texts that show a received
// value: `Name { field: value, other: value }`, or `Name` alone for a value
// without fields. Texts are quoted with backslash escapes, so what a peer
// sent cannot break the line it is shown in.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorvane::net {

// `text` between double quotes; `"` and `\` get a backslash, line feed,
// carriage return and tab become \n \r \t, other control characters \u{hex}.
std::string debug_quote(std::string_view text);

// Collects the fields of one value in declaration order.
class DebugStruct {
 public:
  explicit DebugStruct(std::string_view name);

  DebugStruct& text(std::string_view name, std::string_view value);
  DebugStruct& signed_integer(std::string_view name, std::int64_t value);
  DebugStruct& unsigned_integer(std::string_view name, std::uint64_t value);
  DebugStruct& boolean(std::string_view name, bool value);
  // `["a", "b"]`, each element quoted.
  DebugStruct& text_list(std::string_view name, std::span<const std::string> values);
  // A value already rendered (a nested struct).
  DebugStruct& rendered(std::string_view name, std::string_view value);

  std::string finish() const;

 private:
  void begin_field(std::string_view name);

  std::string out_;     // the name, then ` { ` and the fields written so far
  bool has_fields_ = false;
};

}  // namespace quorvane::net
