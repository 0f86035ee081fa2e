#pragma once
// What every reader target checks: a value that reads is written back to a
// text that reads as the same value, and writing that value again gives the
// same text; a refusal is an error value whose text can be shown.

#include <concepts>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/json/codec.hpp"

namespace quorvane::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Aborts (a finding) unless `condition` holds.
inline void require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

// Renders a refusal's text, so that every refusal is checked to have one.
template <class Result>
void show_refusal(const Result& result) {
  if (!result) {
    (void)result.error().to_string();
  }
}

// Reads `text` with `read`; a value must survive `write` then `read` again.
// Returns the value, or nothing after showing the refusal.
template <class Read, class Write>
auto read_round_trip(std::string_view text, Read read, Write write)
    -> std::optional<std::remove_cvref_t<decltype(*read(text))>> {
  auto value = read(text);
  if (!value) {
    show_refusal(value);
    return std::nullopt;
  }
  const std::string written = write(*value);
  auto again = read(written);
  require(again.has_value());
  if constexpr (std::equality_comparable<std::remove_cvref_t<decltype(*value)>>) {
    require(*again == *value);
  }
  require(write(*again) == written);
  return std::move(*value);
}

// The same for a record with the strict reader and the compact writer.
template <class T>
std::optional<T> json_round_trip(std::string_view text) {
  return read_round_trip(
      text, [](std::string_view t) { return json::from_text<T>(t); },
      [](const T& value) { return json::to_compact(value); });
}

}  // namespace quorvane::fuzz
