#include "relay/access_token.hpp"

#include <cstdint>
#include <span>

#include "common/secret.hpp"
#include "common/text.hpp"

namespace quorvane::relay {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::optional<std::string> normalize_access_token(std::optional<std::string_view> configured) {
  if (!configured) {
    return std::nullopt;
  }
  std::string trimmed = text::trim(*configured);
  if (trimmed.empty()) {
    return std::nullopt;
  }
  return trimmed;
}

bool access_token_matches(const std::optional<std::string>& configured, std::optional<std::string_view> presented) {
  if (!configured) {
    return true;
  }
  if (!presented) {
    return false;
  }
  return constant_time_equal(bytes_of(*configured), bytes_of(*presented));
}

bool is_visible_header_value(std::string_view value) noexcept {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 32 || byte > 126)) {
      return false;
    }
  }
  return true;
}

}  // namespace quorvane::relay
