#pragma once
// The page object of the window, installed by a user script before any page
// script runs. User scripts are not subject to the page's policy.

#include <string_view>

namespace quorvane::shell {

inline constexpr std::string_view kCommandHandler = "quorvane";      // application commands
inline constexpr std::string_view kFacilityHandler = "quorvane_shell";  // title, dialogs, links
inline constexpr std::string_view kEventFunction = "__QUORVANE_EVENT__";

std::string_view window_page_object_script();

}  // namespace quorvane::shell
