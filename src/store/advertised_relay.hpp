#pragma once
// Which relay URL the public bundle may carry. A relay on this machine's
// loopback (the in-app relay, reached at 127.0.0.1) means nothing to a peer:
// their client would try its own machine instead, so such a URL is kept
// for the profile's own connection and never handed out.

#include <string_view>

namespace quorvane::store {

// True when `url` parses as a URL whose host is a loopback address
// (127.0.0.0/8, ::1, an IPv4-mapped loopback) or the name "localhost" or
// a name below it.
bool names_loopback_host(std::string_view url);

}  // namespace quorvane::store
