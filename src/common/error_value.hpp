#pragma once
// What every error type of the libraries shares. Each holds one variant of
// its alternatives (its `Kind` lists them in the same order) and exposes it
// as `variant()`; this base asks it by kind and by alternative. The
// formatter shows the display text for `{}` and the diagnostic form
// (`debug_string()`) for `{:?}`.

#include <string>
#include <variant>

#include <fmt/format.h>

namespace quorvane {

template <class Error>
class ErrorVariantAccess {
 public:
  // The alternative's place, as the error type's `Kind`.
  auto kind() const noexcept { return static_cast<typename Error::Kind>(self().variant().index()); }

  // The alternative as `V`, or null when it is another one.
  template <class V>
  const V* get_if() const noexcept {
    return std::get_if<V>(&self().variant());
  }
  template <class V>
  bool is() const noexcept {
    return std::holds_alternative<V>(self().variant());
  }

  bool operator==(const ErrorVariantAccess&) const = default;

 private:
  const Error& self() const noexcept { return static_cast<const Error&>(*this); }
};

template <class Error>
struct ErrorFormatter {
  bool debug = false;

  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') {
      debug = true;
      ++it;
    }
    if (it != ctx.end() && *it != '}') {
      throw fmt::format_error("invalid format for an error value");
    }
    return it;
  }

  auto format(const Error& error, fmt::format_context& ctx) const {
    const std::string text = debug ? error.debug_string() : error.to_string();
    return fmt::format_to(ctx.out(), "{}", text);
  }
};

}  // namespace quorvane
