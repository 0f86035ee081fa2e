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
#include "relay/address_rate_limit.hpp"
#include "relay/database_thread.hpp"
#include "relay/relay_state.hpp"

namespace quorvane::relay {

inline constexpr std::string_view kTokenRefusal = "invalid or missing server access token";
inline constexpr std::string_view kChallengeRefusal = "expired or invalid challenge";
inline constexpr std::string_view kBundleNotFound = "peer bundle not found";
inline constexpr std::string_view kInvalidPeerId = "invalid peer identifier";
inline constexpr std::string_view kInvalidRecipient = "invalid recipient peer identifier";
// An envelope whose payload is past what any relay takes: it never goes,
// however often it is sent, so it is named apart from a bad signature.
inline constexpr std::string_view kPayloadTooLarge = "payload too large";
inline constexpr std::string_view kRateLimited = "too many requests from this address; try again later";

// What every handler and WebSocket session of one running relay shares.
struct RelayServices {
  BlindRelayState state;
  std::shared_ptr<DatabaseThread> database;  // never null
  // Budgets of the routes that need no signature of the caller (challenge,
  // bundles, directory); none: unlimited.
  std::shared_ptr<AddressRateLimit> rate_limit;
};

// Queues the envelope on the database thread and, once that is committed and
// the envelope is stored, hands it to the recipient's live session.
boost::asio::awaitable<sqlite::Result<DeliveryOutcome>> enqueue_committed(const RelayServices& services,
                                                                         std::shared_ptr<crypto::WireEnvelope> envelope);

// Passes when the relay has no token, or when the first "x-quor-server-token"
// header is exactly the token (not trimmed; a value with a byte other than
// visible ASCII or tab counts as absent). Otherwise the 401 answer to send.
std::expected<void, net::HttpResponse> check_http_token(const BlindRelayState& state,
                                                        const net::HttpRequest& request);

// GET "/health": the relay's self-description; no token asked, always 200.
boost::asio::awaitable<net::HttpResponse> handle_health(RelayServices services, net::HttpRequest& request);

// The handlers below marked "budgeted" first take one request from the
// caller's address budget; an exhausted budget answers 429 and changes nothing.

// POST "/v1/challenge" (budgeted): a fresh registration challenge for the given peer id;
// 400 "invalid peer identifier" when it does not have the form of one, since
// no registration could use it and the relay keeps it for a minute.
net::HttpResponse handle_challenge(const RelayServices& services, net::HttpRequest& request);

// POST "/v1/bundles" (budgeted): uses up the challenge, checks the bundle and the
// registration signature (401 with the crypto error's text), stores the
// bundle and its one-time pre-keys; 200 with an empty body.
boost::asio::awaitable<net::HttpResponse> handle_register_bundle(RelayServices services, net::HttpRequest& request);

// GET "/v1/bundles/{peer_id}" (budgeted): the bundle with one one-time
// pre-key, which no later fetch receives again; 404 when none is stored. A
// HEAD request, which never sees the body, uses no key up.
boost::asio::awaitable<net::HttpResponse> handle_fetch_bundle(RelayServices services, net::HttpRequest& request);

// GET "/v1/directory?q=" (budgeted): discoverable peers matching `q` (all when absent);
// 400 when the query string cannot be read.
boost::asio::awaitable<net::HttpResponse> handle_directory(RelayServices services, net::HttpRequest& request);

// POST "/v1/envelopes": checks the sender's signature (401 with the crypto
// error's text) and the recipient's form (400), queues the envelope and,
// once that is committed, hands it to a live session of the recipient.
// `queued_offline` says whether the queue really holds it; a sender over
// its fairness limits, or to a recipient whose queue is full, gets 429
// with the reason.
boost::asio::awaitable<net::HttpResponse> handle_send_envelope(RelayServices services, net::HttpRequest& request);

}  // namespace quorvane::relay
