#pragma once
// The relay a profile uses when the user names none: the maker's hosted
// relay. Set-up and workspace routing share this one value.

#include <string_view>

namespace quorvane::app {

inline constexpr std::string_view kDefaultHostedRelayUrl = "https://relay.zinthoral.example/api/quorvane";

}  // namespace quorvane::app
