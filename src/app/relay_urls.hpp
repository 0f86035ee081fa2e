#pragma once
// Relay URLs as the application compares and advertises them.

#include <string>
#include <string_view>

namespace quorvane::app {

// Surrounding white space removed, then every trailing "/".
std::string normalised_relay_url(std::string_view url);

// The name one relay goes by however its address is spelled: scheme and
// host in lower case, no default port, no trailing "/", and without the
// "/api/quorvane" path the client falls back to on its own (the two forms
// reach the same relay). Connections are kept and looked up by it, so one
// relay is one session. An unreadable URL is known by its normalised text.
std::string relay_identity(std::string_view url);

// True when the URL's host is a loopback address (127.0.0.0/8, ::1) or
// "localhost" (any letter case, with or without a final dot). Such a relay
// is reachable only from this machine, so peers must never be told of it.
// An unreadable URL is not loopback.
bool is_loopback_relay_url(std::string_view url);

}  // namespace quorvane::app
