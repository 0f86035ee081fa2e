/*
 * Builds relay clients, shapes their requests and finds out under which path a relay answers.
 * with_token cleans and checks the base URL, and the rest relies on that form: request appends a
 * path to it and ws_url swaps its scheme. request also adds the token, so what is built through it
 * carries the credential. connect_auto joins these steps: it builds a client, awaits its health
 * answer and, on failure, probes a second time.
 */
#include "net/relay_http_client.hpp"

#include <chrono>

#include "common/text.hpp"

namespace quorvane::net {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kHttps = "https://";
constexpr std::string_view kHttp = "http://";

std::uint64_t elapsed_ms(Clock::time_point start) {
  const auto elapsed = Clock::now() - start;
  if (elapsed.count() < 0) {
    return 0;
  }
  // duration_cast drops the fraction, so 1.9 ms is reported as 1.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace

NetResult<RelayHttpClient> RelayHttpClient::with_token(std::string base_url, std::optional<std::string> token,
                                                       const RelayClientConfig& config) {
  std::string normalized = text::trim(base_url);
  while (!normalized.empty() && normalized.back() == '/') {
    normalized.pop_back();
  }
  if (!normalized.starts_with(kHttp) && !normalized.starts_with(kHttps)) {
    return std::unexpected(NetError::InvalidEndpoint{std::move(normalized)});
  }
  std::optional<std::string> trimmed_token;
  // A token that trims to nothing leaves trimmed_token unset, so apply_token adds no header
  // instead of an empty one.
  if (token) {
    if (std::string trimmed = text::trim(*token); !trimmed.empty()) {
      trimmed_token = std::move(trimmed);
    }
  }
  HttpClientSettings settings;
  settings.total_timeout = config.timing.request_timeout;
  settings.extra_root_certificates_pem = config.extra_root_certificates_pem;
  settings.max_response_body_bytes = config.max_response_body_bytes;
  if (config.use_environment_proxies) {
    settings.proxies = ProxySettings::from_environment();
  }
  auto http = HttpClient::create(std::move(settings));
  if (!http) {
    return std::unexpected(http.error());
  }
  return RelayHttpClient(std::move(normalized), std::move(trimmed_token), config, std::move(*http));
}

void RelayHttpClient::apply_token(ClientRequest& request) const {
  if (access_token_) {
    request.credentials.push_back({std::string(kRelayTokenHeader), *access_token_});
  }
}

std::string RelayHttpClient::ws_url() const {
  if (base_url_.starts_with(kHttps)) {
    return "wss://" + base_url_.substr(kHttps.size()) + "/v1/ws";
  }
  return "ws://" + base_url_.substr(kHttp.size()) + "/v1/ws";
}

ClientRequest RelayHttpClient::request(HttpVerb verb, std::string_view path) const {
  ClientRequest built;
  built.verb = verb;
  built.url = base_url_ + std::string(path);
  apply_token(built);
  return built;
}

asio::awaitable<NetResult<void>> RelayHttpClient::send_expecting_success(ClientRequest request) const {
  auto response = co_await http_.send(std::move(request));
  if (!response) {
    co_return std::unexpected(response.error());
  }
  if (response->status < 200 || response->status > 299) {
    co_return std::unexpected(rejection(*response));
  }
  co_return NetResult<void>{};
}

asio::awaitable<NetResult<RelayHealthResponse>> RelayHttpClient::health() const {
  ClientRequest get = request(HttpVerb::Get, "/health");
  auto response = co_await http_.send(std::move(get));
  if (!response) {
    co_return std::unexpected(response.error());
  }
  co_return parse_json_response<RelayHealthResponse>(*response);
}

asio::awaitable<NetResult<AutoConnected>> RelayHttpClient::connect_auto(std::string_view base_url,
                                                                        std::optional<std::string> token,
                                                                        RelayClientConfig config) {
  // The token is copied here because the fallback client may still need it; the second call can
  // move it.
  auto first = with_token(std::string(base_url), token, config);
  if (!first) {
    co_return std::unexpected(first.error());
  }
  auto start = Clock::now();
  auto health = co_await first->health();
  if (health) {
    co_return AutoConnected{std::move(*first), std::move(*health), elapsed_ms(start)};
  }
  // The suffix is not appended twice. start is not reset on this path, so the reported time covers
  // both probes.
  if (first->base_url().ends_with(kRelayMountSuffix)) {
    health = co_await first->health();
    if (!health) {
      co_return std::unexpected(health.error());
    }
    co_return AutoConnected{std::move(*first), std::move(*health), elapsed_ms(start)};
  }
  auto second = with_token(first->base_url() + std::string(kRelayMountSuffix), std::move(token), config);
  if (!second) {
    co_return std::unexpected(second.error());
  }
  // Restarting the clock leaves the failed first probe, and the building of the second client, out
  // of the reported time.
  start = Clock::now();
  health = co_await second->health();
  if (!health) {
    co_return std::unexpected(health.error());
  }
  co_return AutoConnected{std::move(*second), std::move(*health), elapsed_ms(start)};
}

NetError rejection(const ClientResponse& response) {
  std::string body = response.body_error ? std::string() : text::decode_utf8_lossy(response.body);
  return NetError::RelayRejected{response.status, std::move(body)};
}

}  // namespace quorvane::net
