#include "net/http_client.hpp"

#include <algorithm>
#include <mutex>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "common/text.hpp"
#include "net/tls_client.hpp"

namespace quorvane::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct HttpClient::Impl {
  explicit Impl(HttpClientSettings s) : settings(std::move(s)) {}

  HttpClientSettings settings;

  // Loading the system's trust store takes a while, so it happens on the
  // first https request, once per client; plain-http clients never pay.
  std::expected<std::shared_ptr<asio::ssl::context>, std::string> tls_context() const {
    std::call_once(tls_once, [this] { tls = make_tls_client_context(settings.extra_root_certificates_pem); });
    return tls;
  }

 private:
  mutable std::once_flag tls_once;
  mutable std::expected<std::shared_ptr<asio::ssl::context>, std::string> tls;
};

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Where one hop of a request goes.
struct Target {
  urls::url url;
  std::string scheme;  // "http" or "https"
  std::string host;    // without IPv6 brackets
  std::string port;
  std::string host_header;  // host[:port] as the URL gives it
  std::string origin_form;  // path and query

  bool same_origin(const Target& other) const {
    return scheme == other.scheme && host == other.host && port == other.port;
  }
};


std::expected<Target, std::string> make_target(urls::url url) {
  Target target;
  target.scheme = text::to_lower(url.scheme());
  if (target.scheme != "http" && target.scheme != "https") {
    return std::unexpected("unsupported URL scheme \"" + std::string(url.scheme()) + "\"");
  }
  if (!url.has_authority() || url.encoded_host().empty()) {
    return std::unexpected(std::string("URL has no host"));
  }
  target.host = url.host_type() == urls::host_type::ipv6 ? url.host_ipv6_address().to_string()
                                                         : text::to_lower(url.host_address());
  target.port = url.has_port() ? std::string(url.port()) : std::string(target.scheme == "https" ? "443" : "80");
  target.host_header = std::string(url.encoded_host_and_port());
  target.origin_form = url.encoded_path().empty() ? std::string("/") : std::string(url.encoded_path());
  if (url.has_query()) {
    target.origin_form += "?" + std::string(url.encoded_query());
  }
  url.remove_fragment();
  target.url = std::move(url);
  return target;
}

std::expected<Target, std::string> parse_target(std::string_view text) {
  auto parsed = urls::parse_uri(text);
  if (!parsed) {
    return std::unexpected("invalid URL: " + parsed.error().message());
  }
  return make_target(urls::url(*parsed));
}

// Header names are tokens; values are visible ASCII, blanks and bytes of 128
// and above. Anything else could split the request, so it is refused.
bool valid_header(const HttpHeader& header) {
  if (header.name.empty()) {
    return false;
  }
  constexpr std::string_view kTokenSymbols = "!#$%&'*+-.^_`|~";
  for (const char c : header.name) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && kTokenSymbols.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return std::all_of(header.value.begin(), header.value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte != 0x7f);
  });
}

std::string describe(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) {
    return "operation timed out";
  }
  return ec.message();
}

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one hop brought back: the answer and, for a redirect, where to.
struct HopResult {
  ClientResponse response;
  std::optional<std::string> location;
};

// What one hop sends.
struct Hop {
  http::verb verb = http::verb::get;
  std::vector<HttpHeader> headers;
  std::optional<std::string> body;
};

// A CONNECT tunnel through an HTTP proxy to the target's host and port.
asio::awaitable<std::expected<void, std::string>> open_tunnel(beast::tcp_stream& stream, const Target& target,
                                                              const ProxyEndpoint& proxy) {
  const std::string authority =
      target.host.find(':') != std::string::npos ? "[" + target.host + "]:" + target.port : target.host + ":" + target.port;
  http::request<http::empty_body> connect{http::verb::connect, authority, 11};
  connect.set(http::field::host, authority);
  if (!proxy.basic_credentials.empty()) {
    connect.set(http::field::proxy_authorization, "Basic " + proxy.basic_credentials);
  }
  if (auto [ec, n] = co_await http::async_write(stream, connect, use_tuple); ec) {
    co_return std::unexpected("proxy write failed: " + describe(ec));
  }
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a CONNECT answer has no body; the tunnel follows
  if (auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple); ec) {
    co_return std::unexpected("proxy read failed: " + describe(ec));
  }
  const unsigned status = parser.get().result_int();
  if (status < 200 || status > 299) {
    co_return std::unexpected("proxy refused the tunnel (" + std::to_string(status) + ")");
  }
  co_return std::expected<void, std::string>{};
}

template <class Stream>
asio::awaitable<std::expected<HopResult, std::string>> write_and_read(Stream& stream, beast::tcp_stream& lowest,
                                                                           http::request<http::string_body>& request,
                                                                           Clock::time_point deadline,
                                                                           const HttpClientSettings& settings) {
  const std::size_t body_limit = settings.max_response_body_bytes;
  lowest.expires_at(deadline);
  if (auto [ec, n] = co_await http::async_write(stream, request, use_tuple); ec) {
    co_return std::unexpected("sending request failed: " + describe(ec));
  }
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(body_limit);
  HopResult result;
  if (auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple); ec) {
    // A declared length over the limit is refused with the head already read.
    if (ec != http::error::body_limit) {
      co_return std::unexpected("reading response failed: " + describe(ec));
    }
    result.response.status = static_cast<std::uint16_t>(parser.get().result_int());
    result.response.body_error = "reading response body failed: " + describe(ec);
    result.response.body_too_large = true;
    co_return result;
  }
  result.response.status = static_cast<std::uint16_t>(parser.get().result_int());
  if (const auto location = parser.get().find(http::field::location); location != parser.get().end()) {
    result.location = std::string(location->value());
  }
  if (settings.body_min_bytes_per_second) {
    // A large body may come slowly, but steadily: it gets its share of time
    // at the least rate beyond the request's own deadline.
    const std::uint64_t most = parser.content_length().value_or(body_limit);
    const auto rate = std::max<std::size_t>(*settings.body_min_bytes_per_second, 1);
    lowest.expires_at(deadline + std::chrono::milliseconds(most * 1000 / rate));
  }
  if (auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple); ec) {
    result.response.body_error = "reading response body failed: " + describe(ec);
    result.response.body_too_large = ec == http::error::body_limit;
    co_return result;
  }
  result.response.body = std::move(parser.get().body());
  co_return result;
}

asio::awaitable<std::expected<HopResult, std::string>> exchange(const HttpClient::Impl& impl, const Target& target,
                                                                 const Hop& hop, Clock::time_point deadline) {
  const HttpClientSettings& settings = impl.settings;
  const auto executor = co_await asio::this_coro::executor;
  std::optional<ProxyEndpoint> proxy;
  if (auto chosen = settings.proxies.proxy_for(target.scheme, target.host)) {
    if (!*chosen) {
      co_return std::unexpected(chosen->error());
    }
    proxy = std::move(**chosen);
  }
  const std::string& connect_host = proxy ? proxy->host : target.host;
  const std::string& connect_port = proxy ? proxy->port : target.port;

  tcp::resolver resolver(executor);
  auto [resolve_ec, endpoints] = co_await resolver.async_resolve(connect_host, connect_port, use_tuple);
  if (resolve_ec) {
    co_return std::unexpected("name lookup for " + connect_host + " failed: " + describe(resolve_ec));
  }
  if (Clock::now() >= deadline) {
    co_return std::unexpected(std::string("operation timed out"));
  }
  beast::tcp_stream stream(executor);
  auto connect_deadline = deadline;
  if (settings.connect_timeout) {
    connect_deadline = std::min(deadline, Clock::now() + *settings.connect_timeout);
  }
  stream.expires_at(connect_deadline);
  if (auto [ec, endpoint] = co_await stream.async_connect(endpoints, use_tuple); ec) {
    co_return std::unexpected("connecting to " + connect_host + ":" + connect_port + " failed: " + describe(ec));
  }
  stream.expires_at(deadline);

  const bool tunnel = proxy && target.scheme == "https";
  if (tunnel) {
    if (auto opened = co_await open_tunnel(stream, target, *proxy); !opened) {
      co_return std::unexpected(opened.error());
    }
  }

  // Through a proxy without a tunnel the request names the whole URL.
  const std::string request_target = (proxy && !tunnel) ? std::string(target.url.buffer()) : target.origin_form;
  http::request<http::string_body> request{hop.verb, request_target, 11};
  request.set(http::field::host, target.host_header);
  for (const auto& header : hop.headers) {
    request.insert(header.name, header.value);
  }
  if (proxy && !tunnel && !proxy->basic_credentials.empty()) {
    request.set(http::field::proxy_authorization, "Basic " + proxy->basic_credentials);
  }
  if (hop.body) {
    request.body() = *hop.body;
  }
  if (hop.body || hop.verb == http::verb::post) {
    request.prepare_payload();
  }

  if (target.scheme == "http") {
    co_return co_await write_and_read(stream, stream, request, deadline, settings);
  }
  const auto tls_context = impl.tls_context();
  if (!tls_context) {
    co_return std::unexpected(tls_context.error());
  }
  beast::ssl_stream<beast::tcp_stream> tls(std::move(stream), **tls_context);
  if (auto prepared = set_tls_peer_name(tls.native_handle(), target.host); !prepared) {
    co_return std::unexpected(prepared.error());
  }
  if (auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, use_tuple); ec) {
    co_return std::unexpected("tls handshake with " + target.host + " failed: " + describe(ec));
  }
  co_return co_await write_and_read(tls, beast::get_lowest_layer(tls), request, deadline, settings);
}

// The target of a redirect: the Location resolved against the current URL.
std::expected<Target, std::string> follow(const Target& current, std::string_view location) {
  auto reference = urls::parse_uri_reference(location);
  if (!reference) {
    return std::unexpected("invalid redirect location: " + reference.error().message());
  }
  urls::url next;
  if (auto resolved = urls::resolve(current.url, *reference, next); !resolved) {
    return std::unexpected("invalid redirect location: " + resolved.error().message());
  }
  auto target = make_target(std::move(next));
  if (!target) {
    return std::unexpected("invalid redirect: " + target.error());
  }
  return target;
}

}  // namespace

NetResult<HttpClient> HttpClient::create(HttpClientSettings settings) {
  return HttpClient(std::make_shared<const Impl>(std::move(settings)));
}

const HttpClientSettings& HttpClient::settings() const { return impl_->settings; }

asio::awaitable<NetResult<ClientResponse>> HttpClient::send(ClientRequest request) const {
  const auto impl = impl_;  // the configuration outlives this request even if the client does not
  const auto deadline = Clock::now() + impl->settings.total_timeout;
  const auto fail = [](std::string message) { return std::unexpected(NetError::Http{std::move(message)}); };

  for (const auto* list : {&request.headers, &request.credentials}) {
    for (const auto& header : *list) {
      if (!valid_header(header)) {
        // The value may be a secret; only the name is shown.
        co_return fail("invalid value for header \"" + header.name + "\"");
      }
    }
  }
  auto origin = parse_target(request.url);
  if (!origin) {
    co_return fail(origin.error());
  }
  Target current = *origin;
  Hop hop{request.verb == HttpVerb::Post ? http::verb::post : http::verb::get, request.headers, request.body};

  for (std::size_t redirects = 0;; ++redirects) {
    Hop sent = hop;
    if (current.same_origin(*origin)) {
      sent.headers.insert(sent.headers.end(), request.credentials.begin(), request.credentials.end());
    }
    auto response = co_await exchange(*impl, current, sent, deadline);
    if (!response) {
      co_return fail(response.error());
    }
    if (!is_redirect(response->response.status) || !response->location) {
      co_return std::move(response->response);
    }
    if (redirects == impl->settings.max_redirects) {
      co_return fail("too many redirects");
    }
    auto next = follow(current, *response->location);
    if (!next) {
      co_return fail(next.error());
    }
    current = std::move(*next);
    const unsigned status = response->response.status;
    if (status == 303 || ((status == 301 || status == 302) && hop.verb == http::verb::post)) {
      // Like browsers: these answers turn a POST into a GET without its body.
      hop.verb = http::verb::get;
      hop.body.reset();
      std::erase_if(hop.headers, [](const HttpHeader& h) { return text::to_lower(h.name) == "content-type"; });
    }
  }
}

}  // namespace quorvane::net
