#pragma once
// The form of a peer identifier: "quor_" followed by 24 lowercase hex digits.
// Identifiers that come from outside are checked against it before they are
// put into a URL path, so a crafted one cannot reach another route.

#include <cstddef>
#include <string_view>

namespace quorvane::net {

inline constexpr std::string_view kPeerIdPrefix = "quor_";
inline constexpr std::size_t kPeerIdHexDigits = 24;
inline constexpr std::size_t kPeerIdLength = kPeerIdPrefix.size() + kPeerIdHexDigits;

// True when `text` is exactly "quor_" and 24 digits from 0-9a-f; says nothing
// about whether any identity derives it.
bool is_peer_id_form(std::string_view text) noexcept;

}  // namespace quorvane::net
