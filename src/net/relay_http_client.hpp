#pragma once
// The client of one relay server's HTTP API: the normalized base URL, the
// optional access token and a shared HTTP client. Immutable once built and
// cheap to copy; any number of operations may run at once on one client.
// Every operation is a coroutine on the caller's executor; the client must
// stay alive until it finishes. Operations neither log nor retry.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/json/codec.hpp"
#include "crypto/bundle.hpp"
#include "crypto/envelope.hpp"
#include "crypto/identity.hpp"
#include "net/http_client.hpp"
#include "net/net_error.hpp"
#include "net/polling_bodies.hpp"
#include "net/relay_bodies.hpp"
#include "net/relay_timing.hpp"

namespace quorvane::net {

// The header that carries the relay access token.
inline constexpr std::string_view kRelayTokenHeader = "x-quor-server-token";
// The path under which a relay may be mounted inside a bigger site.
inline constexpr std::string_view kRelayMountSuffix = "/api/quorvane";

struct AutoConnected;

class RelayHttpClient {
 public:
  // Normalizes the base URL (Unicode white space trimmed, every trailing "/"
  // removed) and requires it to begin with "http://" or "https://" exactly,
  // else `InvalidEndpoint` with the normalized text. A blank token counts as
  // none. `Http` when the HTTP client cannot be built.
  static NetResult<RelayHttpClient> with_token(std::string base_url, std::optional<std::string> token,
                                               const RelayClientConfig& config = {});

  // Probes `base_url`'s health; when that fails, probes it once more with
  // "/api/quorvane" appended (or, when it ends so already, the same URL
  // again) and returns the client whose probe answered, its health answer
  // and the milliseconds of that last probe. Only the last error is returned.
  static boost::asio::awaitable<NetResult<AutoConnected>> connect_auto(std::string_view base_url,
                                                                       std::optional<std::string> token,
                                                                       RelayClientConfig config = {});

  const std::string& base_url() const { return base_url_; }
  const std::optional<std::string>& access_token() const { return access_token_; }
  const RelayClientConfig& config() const { return config_; }

  // Adds the token header to `request` when the client has a token. It goes
  // with the request's credentials, so a redirect never carries it to
  // another origin or from https to http.
  void apply_token(ClientRequest& request) const;

  // "wss://" or "ws://" in place of the base URL's scheme, then "/v1/ws".
  std::string ws_url() const;

  // GET "/health".
  boost::asio::awaitable<NetResult<RelayHealthResponse>> health() const;

  // Challenge, then POST "/v1/bundles" with the bundle, the one-time
  // pre-keys (possibly none) and the directory flag, signed by `identity`.
  // The challenge is asked for the identity's own peer id.
  boost::asio::awaitable<NetResult<void>> register_bundle(const crypto::IdentityKeyPair& identity,
                                                          crypto::PreKeyBundle bundle,
                                                          std::vector<crypto::PublicOneTimePreKey> one_time_prekeys,
                                                          bool discoverable) const;

  // POST "/v1/envelopes" with the envelope signed by `identity`.
  boost::asio::awaitable<NetResult<SendEnvelopeResponse>> send_envelope(const crypto::IdentityKeyPair& identity,
                                                                        crypto::WireEnvelope envelope) const;

  // GET "/v1/bundles/{peer_id}". A peer id not of the "quor_" + 24 hex form
  // is refused before any request (`Http`); the bundle must verify (`Crypto`)
  // and belong to `peer_id` (`Crypto` PeerIdMismatch).
  boost::asio::awaitable<NetResult<crypto::PreKeyBundle>> fetch_bundle(std::string peer_id) const;

  // GET "/v1/directory?q=..." with the query form-encoded, unchanged otherwise.
  boost::asio::awaitable<NetResult<std::vector<DirectoryPeerEntry>>> search_directory(std::string query) const;

  // POST "/v1/poll", signed now.
  boost::asio::awaitable<NetResult<PollInboxResponse>> poll_inbox(const crypto::IdentityKeyPair& identity) const;
  // The same asking for at most `limit` envelopes (POST "/v1/poll?limit=N";
  // a relay that honours it keeps the rest for the next poll). None, rather
  // than an error, when the answer was larger than this client reads, so
  // the caller can ask for less.
  boost::asio::awaitable<NetResult<std::optional<PollInboxResponse>>> poll_inbox_at_most(
      const crypto::IdentityKeyPair& identity, std::optional<std::size_t> limit) const;

  // POST "/v1/ack" with the ids in order; an empty list sends nothing.
  boost::asio::awaitable<NetResult<void>> ack_envelopes(const crypto::IdentityKeyPair& identity,
                                                        std::vector<std::string> envelope_ids) const;

  // POST "/v1/typing".
  boost::asio::awaitable<NetResult<void>> send_typing_http(const crypto::IdentityKeyPair& identity,
                                                           std::string to_peer_id, bool is_typing) const;

 private:
  RelayHttpClient(std::string base_url, std::optional<std::string> token, RelayClientConfig config, HttpClient http)
      : base_url_(std::move(base_url)),
        access_token_(std::move(token)),
        config_(std::move(config)),
        http_(std::move(http)) {}

  // GET or POST of `base_url` + `path`, with the token.
  ClientRequest request(HttpVerb verb, std::string_view path) const;
  template <class Body>
  ClientRequest json_post(std::string_view path, const Body& body) const {
    ClientRequest post = request(HttpVerb::Post, path);
    post.headers.push_back({"Content-Type", "application/json"});
    post.body = json::to_compact(body);
    return post;
  }
  // Sends; a status outside 200..299 becomes `RelayRejected`; the body is not needed.
  boost::asio::awaitable<NetResult<void>> send_expecting_success(ClientRequest request) const;

  std::string base_url_;
  std::optional<std::string> access_token_;
  RelayClientConfig config_;
  HttpClient http_;
};

struct AutoConnected {
  RelayHttpClient client;
  RelayHealthResponse health;
  std::uint64_t elapsed_ms = 0;
};

// The `RelayRejected` error of an answer outside 200..299: its status and its
// body as UTF-8 with invalid sequences replaced (empty when unreadable).
NetError rejection(const ClientResponse& response);

// A 2xx answer decoded as T (`Http` when its body could not be read or
// decoded), anything else as `rejection`.
template <class T>
NetResult<T> parse_json_response(const ClientResponse& response) {
  if (response.status < 200 || response.status > 299) {
    return std::unexpected(rejection(response));
  }
  if (response.body_error) {
    return std::unexpected(NetError::Http{*response.body_error});
  }
  auto value = json::from_text<T>(response.body);
  if (!value) {
    return std::unexpected(NetError::Http{"error decoding response body: " + value.error().to_string()});
  }
  return std::move(*value);
}

}  // namespace quorvane::net
