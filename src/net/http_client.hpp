#pragma once
// An HTTP/1.1 client for the relay and LAN clients: http and https (TLS
// verified against the system store, with SNI and a host-name check), an
// optional HTTP proxy, redirects followed up to a limit, one total time-out
// per request, whole bodies read into memory. Cheap to copy and safe to
// share between tasks: copies share one immutable configuration. The socket,
// TLS and parser details stay in http_client.cpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "net/net_error.hpp"
#include "net/proxy_settings.hpp"

namespace quorvane::net {

// The largest answer a relay gives: a poll or replay of a full queue, 500
// envelopes of the largest payload, each with its ids and JSON around it.
inline constexpr std::size_t kLargestRelayAnswerBytes = 500 * (262'144 + 1'024) + 64 * 1024;

struct HttpClientSettings {
  // From the start of connecting until the whole body is read, redirects
  // included (see `body_min_bytes_per_second`).
  std::chrono::milliseconds total_timeout{12'000};
  // For each connection attempt, within the total time-out.
  std::optional<std::chrono::milliseconds> connect_timeout;
  ProxySettings proxies;  // none unless the caller reads them from the environment
  std::size_t max_redirects = 10;
  // A response body longer than this is not read (`body_error` says so and
  // `body_too_large` is set).
  std::size_t max_response_body_bytes = kLargestRelayAnswerBytes;
  // When set, a response body may take, beyond the total time-out, one more
  // second for every this many bytes it announces (or may have, when it
  // announces no length). None: the total time-out bounds it.
  std::optional<std::size_t> body_min_bytes_per_second{};
  // PEM certificates trusted beside the system store (a test's own CA).
  std::string extra_root_certificates_pem;
};

enum class HttpVerb { Get, Post };

struct HttpHeader {
  std::string name;
  std::string value;
};

struct ClientRequest {
  HttpVerb verb = HttpVerb::Get;
  std::string url;
  std::vector<HttpHeader> headers;
  // Headers that carry a secret: sent only to the origin (scheme, host, port)
  // of `url`, so never across a redirect to another origin, and never over
  // http after a redirect from https.
  std::vector<HttpHeader> credentials;
  std::optional<std::string> body;  // sent with Content-Length; headers set its type
};

struct ClientResponse {
  std::uint16_t status = 0;
  std::string body;
  // Set when the head arrived but the body could not be read whole; `body`
  // is then empty. Callers decide whether the body mattered.
  std::optional<std::string> body_error;
  bool body_too_large = false;  // the body passed max_response_body_bytes
};

class HttpClient {
 public:
  // Builds nothing heavy: TLS is set up by the first https request, which
  // fails with `NetError::Http` when the trust store cannot be loaded.
  static NetResult<HttpClient> create(HttpClientSettings settings = {});

  // Sends `request` and reads the answer. Every failure before the answer's
  // head is read (invalid URL or header, name lookup, connect, TLS, proxy,
  // too many redirects, time-out) is `NetError::Http`. Statuses are not
  // judged here. Cancelling the await abandons the request.
  boost::asio::awaitable<NetResult<ClientResponse>> send(ClientRequest request) const;

  const HttpClientSettings& settings() const;

  struct Impl;  // defined in http_client.cpp

 private:
  explicit HttpClient(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace quorvane::net
