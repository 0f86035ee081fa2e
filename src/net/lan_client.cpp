/*
 * Turns a LAN endpoint text into a request URL, sends one request through an HTTP client made for
 * that call, and sorts the outcome into a value or a `NetError`. Both coroutines test in the same
 * order: client creation, transport error, then status. The fetch goes on to parse and verify the
 * bundle before handing it out. Comparing endpoints is separate from this path and does no I/O.
 */
#include "net/lan_client.hpp"

#include <optional>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "common/text.hpp"
#include "net/http_client.hpp"
#include "net/request_signing.hpp"

namespace quorvane::net {

namespace {

NetResult<HttpClient> lan_http_client(const LanClientTiming& timing) {
  HttpClientSettings settings;
  settings.total_timeout = timing.total_timeout;
  settings.connect_timeout = timing.connect_timeout;
  settings.proxies = ProxySettings{};  // straight to the peer, whatever the environment says
  return HttpClient::create(std::move(settings));
}

// Takes the response as an rvalue so the body can be moved into the error; callers must not read
// the response afterwards.
NetError rejection(ClientResponse&& response) {
  // An unreadable body counts as empty text.
  return NetError::RelayRejected{response.status, response.body_error ? std::string{} : std::move(response.body)};
}

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// "scheme://host:port" in lower case, or nothing for a text that is no URL.
std::optional<std::string> endpoint_key(std::string_view endpoint) {
  // Kept in a local because the parsed view points into this text.
  const std::string trimmed = normalize_lan_endpoint(endpoint);
  auto parsed = boost::urls::parse_uri(trimmed);
  // "host:5000" can parse with "host" as its scheme, so an authority is required too.
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  const std::string scheme = text::to_lower(parsed->scheme());
  const unsigned port = parsed->has_port() ? parsed->port_number() : (scheme == "http" ? 80u : 0u);
  // Path and query stay out of the key, so they never make two endpoints differ.
  return fmt::format("{}://{}:{}", scheme, text::to_lower(parsed->encoded_host().decode()), port);
}

}  // namespace

std::string normalize_lan_endpoint(std::string_view endpoint) {
  std::string out = text::trim(endpoint);
  // Trimming is not repeated here, so a blank uncovered by removing a slash stays.
  while (!out.empty() && out.back() == '/') {
    out.pop_back();
  }
  return out;
}

bool same_lan_endpoint(std::string_view a, std::string_view b) {
  const auto key_a = endpoint_key(a);
  const auto key_b = endpoint_key(b);
  if (key_a && key_b) return *key_a == *key_b;
  return normalize_lan_endpoint(a) == normalize_lan_endpoint(b);
}

boost::asio::awaitable<NetResult<crypto::PreKeyBundle>> fetch_lan_peer_bundle(std::string endpoint,
                                                                               LanClientTiming timing) {
  const std::string base = normalize_lan_endpoint(endpoint);
  auto client = lan_http_client(timing);
  if (!client) co_return std::unexpected(client.error());

  ClientRequest request;
  request.verb = HttpVerb::Get;
  request.url = base + "/lan/bundle";
  auto response = co_await client->send(std::move(request));
  if (!response) co_return std::unexpected(response.error());
  // Tested before `body_error`, so a 503 with an unreadable body is still reported as a rejection.
  if (!is_success(response->status)) co_return std::unexpected(rejection(std::move(*response)));
  if (response->body_error) co_return std::unexpected(NetError::Http{*response->body_error});

  auto bundle = json::from_text<crypto::PreKeyBundle>(response->body);
  if (!bundle) {
    co_return std::unexpected(NetError::Http{"error decoding response body: " + bundle.error().to_string()});
  }
  if (auto verified = bundle->verify(); !verified) {
    co_return std::unexpected(NetError(verified.error()));
  }
  co_return std::move(*bundle);
}

// `identity` is a reference and is first read once the awaitable runs, so the key pair must
// outlive the call.
boost::asio::awaitable<NetResult<void>> send_direct_lan_envelope(std::string endpoint,
                                                                  const crypto::IdentityKeyPair& identity,
                                                                  crypto::WireEnvelope envelope,
                                                                  LanClientTiming timing) {
  const std::string base = normalize_lan_endpoint(endpoint);
  auto client = lan_http_client(timing);
  if (!client) co_return std::unexpected(client.error());

  const auto submission = sign_envelope_request(identity, std::move(envelope));
  ClientRequest request;
  request.verb = HttpVerb::Post;
  request.url = base + "/lan/envelope";
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = json::to_compact(submission);
  auto response = co_await client->send(std::move(request));
  if (!response) co_return std::unexpected(response.error());
  if (!is_success(response->status)) co_return std::unexpected(rejection(std::move(*response)));
  co_return NetResult<void>{};
}

}  // namespace quorvane::net
