#pragma once
// The relay's optional access token: how a configured token is normalised and
// how a presented one is compared. A relay without a token is open to every
// client; with one, only an exact byte-for-byte match passes.

#include <optional>
#include <string>
#include <string_view>

namespace quorvane::relay {

// The token as configured: surrounding Unicode white space removed; a token
// that is empty after trimming means "no token".
std::optional<std::string> normalize_access_token(std::optional<std::string_view> configured);

// True when no token is configured, or when `presented` has exactly the
// configured bytes. `presented` is not trimmed. The comparison time depends
// only on the lengths, never on where the first difference lies.
bool access_token_matches(const std::optional<std::string>& configured, std::optional<std::string_view> presented);

// True when every byte of a header value is visible ASCII (32..126) or a
// horizontal tab; other values count as absent.
bool is_visible_header_value(std::string_view value) noexcept;

}  // namespace quorvane::relay
