#pragma once
// The page object of the loopback bridge, served as a same-origin script that
// the page document loads before anything else (the policy allows no inline
// script).

#include <string_view>

namespace quorvane::shell {

inline constexpr std::string_view kBridgeScriptPath = "/__quorvane/bridge.js";
inline constexpr std::string_view kBridgeSocketPath = "/__quorvane/ws";
// The name of the session secret in the page document the token exchange
// answers with (a meta element's), and in the page's session storage.
inline constexpr std::string_view kBridgeSessionKey = "quorvane-session";
// The request header in which the page's fetches of its own origin prove the
// session secret (the socket proves it in its first message instead).
inline constexpr std::string_view kBridgeSessionHeader = "X-Quorvane-Session";

std::string_view bridge_script();

}  // namespace quorvane::shell
