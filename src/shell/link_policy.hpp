#pragma once
// Which addresses the shell hands to the desktop (the system browser, mail or
// telephone program) and which stay with the page's own origin.

#include <string_view>

namespace quorvane::shell {

// The scheme and host under which the window serves the page files.
inline constexpr std::string_view kPageScheme = "quorvane";
inline constexpr std::string_view kPageOrigin = "quorvane://localhost";

// True for an absolute http, https, mailto or tel address; everything else
// (file, javascript, data, custom schemes, unparsable text) stays closed.
bool opens_outside(std::string_view url);

// True when `url` is a page file of the window's own origin.
bool is_page_origin(std::string_view url);

}  // namespace quorvane::shell
