#pragma once
// The maker's hosted relay: the relay URL a new profile gets when none is
// given (outside LAN-only mode), and the server of workspaces that use the
// hosted relay or fall back to it. Its domain is reserved and never
// resolves, so tests and unconfigured profiles never reach anything.

#include <string_view>

namespace quorvane::app {

inline constexpr std::string_view kDefaultHostedRelayUrl = "https://relay.zinthoral.example/api/quorvane";

}  // namespace quorvane::app
