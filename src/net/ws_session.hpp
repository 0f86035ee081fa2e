#pragma once
// One WebSocket session with a relay: open the connection, answer the
// relay's challenge, then report frames as events, pass the owner's answers
// to delivered envelopes on (a release ends the session: a relay delivers
// again only to a new one), ping while accepted and write the owner's queued items, until
// the connection fails or a stop is requested.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "net/relay_connection.hpp"
#include "net/relay_timing.hpp"

namespace quorvane::net {

// `ws_url` begins "ws://" or "wss://"; `token` is the owner's access token
// as given (trimmed here); `service` is the health answer's service name.
// A stop requested while connecting or waiting for the challenge ends the
// attempt at once with success. Needs a strand-like executor: the session's
// parts run concurrently on it.
boost::asio::awaitable<SessionResult> run_single_ws_session(std::string ws_url, std::optional<std::string> token,
                                                            std::string service, RelaySessionIo io,
                                                            RelayClientConfig config);

}  // namespace quorvane::net
