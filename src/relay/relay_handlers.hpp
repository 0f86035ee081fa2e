#pragma once
// The in-app relay's HTTP handlers. Each one reads its request first (JSON
// body, path or query) and only then checks the access token, so a malformed
// request gets the reader's refusal whatever token it carries. Errors are
// plain-text answers, successes JSON. Database work runs on the relay's
// database thread; the I/O thread serving the request only waits for it.

#include <expected>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "net/http_server.hpp"
#include "relay/database_thread.hpp"
#include "relay/relay_state.hpp"

namespace quorvane::relay {

inline constexpr std::string_view kTokenRefusal = "invalid or missing server access token";
inline constexpr std::string_view kChallengeRefusal = "expired or invalid challenge";
inline constexpr std::string_view kBundleNotFound = "peer bundle not found";

// What every handler and WebSocket session of one running relay shares.
struct RelayServices {
  BlindRelayState state;
  std::shared_ptr<DatabaseThread> database;  // never null
};

// Passes when the relay has no token, or when the first "x-quor-server-token"
// header is exactly the token (not trimmed; a value with a byte other than
// visible ASCII or tab counts as absent). Otherwise the 401 answer to send.
std::expected<void, net::HttpResponse> check_http_token(const BlindRelayState& state,
                                                        const net::HttpRequest& request);

// GET "/health": the relay's self-description; no token asked, always 200.
boost::asio::awaitable<net::HttpResponse> handle_health(RelayServices services, net::HttpRequest& request);

// POST "/v1/challenge": a fresh registration challenge for the given peer id.
net::HttpResponse handle_challenge(BlindRelayState state, net::HttpRequest& request);

// POST "/v1/bundles": uses up the challenge, checks the bundle and the
// registration signature (401 with the crypto error's text), stores the
// bundle and its one-time pre-keys; 200 with an empty body.
boost::asio::awaitable<net::HttpResponse> handle_register_bundle(RelayServices services, net::HttpRequest& request);

// GET "/v1/bundles/{peer_id}": the bundle with one one-time pre-key, which
// no later fetch receives again; 404 when none is stored.
boost::asio::awaitable<net::HttpResponse> handle_fetch_bundle(RelayServices services, net::HttpRequest& request);

// GET "/v1/directory?q=": discoverable peers matching `q` (all when absent);
// 400 when the query string cannot be read.
boost::asio::awaitable<net::HttpResponse> handle_directory(RelayServices services, net::HttpRequest& request);

// POST "/v1/envelopes": checks the sender's signature (401 with the crypto
// error's text), queues the envelope and hands it to a live session of the
// recipient. `queued_offline` says whether the queue really holds it.
boost::asio::awaitable<net::HttpResponse> handle_send_envelope(RelayServices services, net::HttpRequest& request);

}  // namespace quorvane::relay
