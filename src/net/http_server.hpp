#pragma once
// A small HTTP/1.1 server: a router with path parameters, 404/405 answers, GET
// routes that also answer HEAD, a request-body limit, JSON body extraction,
// bounds on connections and a graceful stop. Shared by the LAN node, the
// device transfer, the in-app relay and the loopback bridge. Handlers see
// only the plain records below; the socket and parser details stay in
// http_server.cpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/json/codec.hpp"
#include "net/connection_table.hpp"
#include "net/server_websocket.hpp"

namespace quorvane::net {

enum class HttpMethod : std::uint8_t { Get, Head, Post, Put, Patch, Delete, Options, Other };

// One request as a handler sees it. A GET route that answers a HEAD request
// sees `method` Head, so it can tell the two apart.
struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string path;   // the path as sent, still percent-encoded
  std::string query;  // the text after "?", still encoded; empty when none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::map<std::string, std::string, std::less<>> path_params;  // percent-decoded
  std::string remote_address;                                   // the peer's IP address as text

  // The first header of that name (compared without regard to case).
  std::optional<std::string_view> header(std::string_view name) const;
  // The value captured by "{name}" in the route's pattern; empty when none.
  std::string_view path_param(std::string_view name) const;
};

// One answer. A HEAD request gets the head of the answer its GET would get;
// its Content-Length is the body's size unless the handler set that header.
struct HttpResponse {
  // Told, once, whether the whole answer went out; a body that did not is
  // handed back, so a handler that gave something away once can take it back.
  using WrittenHook = std::function<void(bool written, std::vector<std::uint8_t> unsent_body)>;

  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
  WrittenHook on_written{};

  static HttpResponse empty(std::uint16_t status);
  // Content-Type "text/plain; charset=utf-8".
  static HttpResponse text(std::uint16_t status, std::string_view text);
  // Content-Type "application/json".
  static HttpResponse json(std::uint16_t status, std::string_view json_text);
  // The bytes are moved into the answer, not copied.
  static HttpResponse bytes(std::uint16_t status, std::string_view content_type, std::vector<std::uint8_t> body);

  std::optional<std::string_view> header(std::string_view name) const;
};

using HttpHandler = std::function<HttpResponse(HttpRequest&)>;
// A handler that waits (for example on a database thread) without holding
// an I/O thread; it runs on the connection's strand.
using AsyncHttpHandler = std::function<boost::asio::awaitable<HttpResponse>(HttpRequest&)>;
// Runs an accepted WebSocket connection until it ends; the HTTP connection
// ends with it. It runs on the connection's strand.
using WebSocketHandler = std::function<boost::asio::awaitable<void>(ServerWebSocket)>;
// Looks at every request before routing (WebSocket upgrades included): an
// answer refuses the request as it is, nothing lets it through to the routes.
// It sees the request's head only: it runs before any body byte is read.
using HttpGate = std::function<std::optional<HttpResponse>(const HttpRequest&)>;

// What a waiting route's handler hears when its client hangs up before the
// answer: nothing (it runs to its end), or a terminal cancellation, so that
// what it awaits may end at once and give up its place.
enum class HangUp : std::uint8_t { Finish, Cancel };

// What a route takes as its body. A JSON route refuses another content type
// with 415 on the head, before any body byte is read.
enum class RequestBody : std::uint8_t { Any, Json };

// Bounds of a WebSocket route. Data messages longer than the limit end the
// connection. A route for clients that prove who they are inside the session
// gives them a smaller limit until the handler calls
// `ServerWebSocket::trust`; until then the connection is counted like one
// waiting for a request head, so it may be closed to make room.
struct WebSocketLimits {
  static constexpr std::size_t kDefaultMessageBytes = 1024 * 1024;
  std::size_t max_message_bytes = kDefaultMessageBytes;
  // None: trusted from the upgrade on (the gate decided).
  std::optional<std::size_t> untrusted_message_bytes;
  // Once trusted, a message longer than `max_message_bytes` but at most this
  // long is read past and reported as `TooLarge`, the connection kept; one
  // longer still ends it. None: every message past the limit ends it.
  std::optional<std::size_t> skipped_message_bytes;
};

// Maps method and path to handlers. Pattern segments "{name}" capture one
// non-empty path segment; the others must match exactly.
class HttpRouter {
 public:
  // Without `set_body_limit` a request body may have at most this many bytes.
  static constexpr std::size_t kDefaultBodyLimit = 2 * 1024 * 1024;

  // A request head (request line, header fields, and a chunked body's
  // trailer) may have at most this many bytes unless `set_head_limit` says.
  static constexpr std::size_t kDefaultHeadLimit = 8 * 1024;

  HttpRouter& route(HttpMethod method, std::string_view pattern, HttpHandler handler,
                    RequestBody body = RequestBody::Any);
  HttpRouter& get(std::string_view pattern, HttpHandler handler) {
    return route(HttpMethod::Get, pattern, std::move(handler));
  }
  HttpRouter& post(std::string_view pattern, HttpHandler handler, RequestBody body = RequestBody::Any) {
    return route(HttpMethod::Post, pattern, std::move(handler), body);
  }
  HttpRouter& route_async(HttpMethod method, std::string_view pattern, AsyncHttpHandler handler,
                          RequestBody body = RequestBody::Any, HangUp hang_up = HangUp::Finish);
  // A GET route that accepts WebSocket upgrades (a plain GET gets 400).
  HttpRouter& websocket(std::string_view pattern, WebSocketHandler handler, WebSocketLimits limits);
  HttpRouter& websocket(std::string_view pattern, WebSocketHandler handler,
                        std::size_t max_message_bytes = kDefaultWebSocketMessageLimit) {
    return websocket(pattern, std::move(handler),
                     WebSocketLimits{.max_message_bytes = max_message_bytes,
                                     .untrusted_message_bytes = std::nullopt,
                                     .skipped_message_bytes = std::nullopt});
  }
  static constexpr std::size_t kDefaultWebSocketMessageLimit = WebSocketLimits::kDefaultMessageBytes;
  // Longer bodies are refused with 413: on the head when it states the
  // length, else as soon as a chunked body grows past it.
  HttpRouter& set_body_limit(std::size_t bytes) {
    body_limit_ = bytes;
    return *this;
  }
  std::size_t body_limit() const { return body_limit_; }
  // A longer head is refused with 400 and a text that says so.
  HttpRouter& set_head_limit(std::size_t bytes) {
    head_limit_ = bytes;
    return *this;
  }
  std::size_t head_limit() const { return head_limit_; }
  // Every request passes `gate` first; a refusal is sent before any route,
  // 404 or 405 is considered, so it tells nothing about the routes.
  HttpRouter& set_gate(HttpGate gate) {
    gate_ = std::move(gate);
    return *this;
  }

  // One route's handler of one kind.
  struct Handler {
    HttpHandler plain{};
    AsyncHttpHandler waiting{};
    WebSocketHandler websocket{};
    WebSocketLimits websocket_limits{};
    RequestBody body = RequestBody::Any;
    HangUp hang_up = HangUp::Finish;
  };

  // What a request leads to, decided on its head: a handler (path parameters
  // are then filled in), or the gate's refusal, or the router's own answer: 404 (empty body) when no pattern matches the
  // path, 405 (empty body, "Allow" header) when one matches but not the
  // method, 400 when a captured segment is not valid percent-encoded UTF-8. A
  // GET route answers HEAD unless a HEAD route exists.
  struct Match {
    const Handler* handler = nullptr;
    HttpResponse answer{};
  };
  Match match(HttpRequest& request) const;

  // Answers one request with a plain handler, or the router's own answer; a
  // handler that throws answers 500, and so does a waiting or WebSocket route.
  HttpResponse dispatch(HttpRequest& request) const;

 private:
  HttpRouter& add(HttpMethod method, std::string_view pattern, Handler handler);

  struct Route {
    std::vector<std::string> segments;
    std::vector<std::pair<HttpMethod, Handler>> handlers;
  };
  std::vector<Route> routes_;
  std::size_t body_limit_ = kDefaultBodyLimit;
  std::size_t head_limit_ = kDefaultHeadLimit;
  HttpGate gate_;
};

// ---- JSON bodies ----

// True for "application/json" and "application/{anything}+json", with any parameters.
bool is_json_content_type(std::string_view content_type);

// The refusal of a request whose content type is not JSON (415).
std::optional<HttpResponse> refuse_non_json_content_type(const HttpRequest& request);

// The refusal of a request whose body is not JSON text: 415 when the content
// type is not JSON, 400 when the body is not one valid JSON value. Nothing
// when the body may be read as JSON.
std::optional<HttpResponse> refuse_non_json_body(const HttpRequest& request);

// The refusal of valid JSON that does not fit the expected record (422).
HttpResponse refuse_json_shape(const json::ReadError& error);

// Reads the body as one `T`: 415, 400 or 422 as above when it cannot.
template <class T>
std::expected<T, HttpResponse> read_json_body(const HttpRequest& request) {
  if (auto refusal = refuse_non_json_body(request)) {
    return std::unexpected(std::move(*refusal));
  }
  auto value = json::from_text<T>(request.body);
  if (!value) {
    return std::unexpected(refuse_json_shape(value.error()));
  }
  return std::move(*value);
}

// ---- listening and serving ----

struct HttpServerTiming {
  // Longest wait for one read (a request) or one write (an answer) on a
  // connection; a client that stalls longer is dropped.
  std::chrono::milliseconds io_timeout{120'000};
  // When set, an answer's write may last `io_timeout` plus one second for
  // every this many bytes of its body, so a large answer may go out slowly
  // but steadily. None: every answer within `io_timeout`.
  std::optional<std::size_t> answer_min_bytes_per_second{};
  // A request's head must be complete this soon after the connection opens,
  // or, on a kept-alive connection, after the request's first byte; before
  // any gate or handler sees it, so it bounds what a client that never
  // authenticates can hold.
  std::chrono::milliseconds head_timeout{5'000};
  // Once the head is accepted, its body must be complete within this, plus
  // one second for every `body_min_bytes_per_second` it may have (its stated
  // length, or the body limit when chunked), or the connection closes.
  std::chrono::milliseconds body_timeout{10'000};
  std::size_t body_min_bytes_per_second = 64 * 1024;
  // Pause after a failed accept (for example no file descriptors left), so the
  // loop does not spin.
  std::chrono::milliseconds accept_retry_delay{50};
  // After refusing a request, how long and how much of its unread rest is
  // taken in before the connection closes.
  std::chrono::milliseconds drain_timeout{2'000};
  std::size_t drain_limit_bytes = 4 * 1024 * 1024;
  // An open WebSocket connection that hears nothing from its peer for this
  // long is closed; halfway through, a protocol ping asks the peer to speak.
  // None: WebSocket connections may stay silent for ever.
  std::optional<std::chrono::milliseconds> websocket_idle_timeout;
};

// The places a server takes when none are set: a quarter of the file
// descriptors this process has free now (its limit less those open),
// between 64 and 4096. The program runs more than one server, and the
// databases and every other socket need descriptors too; 4096 places bound
// what bodies held at once may cost (320 KiB each on the relay and the LAN
// node).
std::size_t default_max_connections();

// How many connections one server holds at once. While places are free every
// new connection is taken in, however many its address holds. Once they run
// out, a new connection closes one that costs the most and proved the least:
// a connection whose body stopped coming (no byte for a second), then the
// oldest connection that sent nothing yet (waiting for a request head or its
// body's first bytes, or holding a WebSocket session not trusted yet) of the
// address with the most of those, then an idle kept-alive connection of its
// own address; none of these from an address holding no more connections
// than the newcomer's own. A live connection (a body that keeps coming, a
// request being answered, a trusted session) is closed only for a newcomer
// whose address holds less than its share, and only the oldest of an
// address holding more than its share. A newcomer never cuts what its own
// address is doing but its idle connections. A connection that waits or
// takes in a body is spared for a short grace after it came, unless its
// address holds at least two more than the newcomer's; when more
// connections so spared wait than one address's share, the oldest of them
// gives way. Without a connection to close the newcomer is refused with 503.
struct HttpServerLimits {
  // An address's share when none is given: this fraction of the places, so
  // that one address cannot keep every other out.
  static constexpr std::size_t kAddressShareDivisor = 8;

  // None: `default_max_connections()` when serving starts.
  std::optional<std::size_t> max_connections;
  // The places an address is owed once places run out. None: the places
  // divided by kAddressShareDivisor, at least one.
  std::optional<std::size_t> address_share;
  // How long a new connection is spared from giving way while its head or
  // its proof is on the way; zero spares none.
  std::chrono::milliseconds newcomer_grace = ConnectionTable::kDefaultGrace;
  // How long a body may bring nothing before it gives way first.
  std::chrono::milliseconds body_stall = ConnectionTable::kDefaultStall;

  // These limits with every default filled in.
  HttpServerLimits resolved() const;
  std::size_t share() const { return *resolved().address_share; }
};

// Why a listener could not be set up; the operating system's or resolver's text.
struct ListenError {
  std::string message;
};

// A bound, listening TCP socket that is not served yet. Move-only.
class HttpListener {
 public:
  // Resolves `address` ("host:port", an IPv6 host in brackets or bare) and
  // binds the first resolved address that accepts; port 0 lets the system
  // choose. Fails with the resolver's error, "could not resolve to any
  // address", or the last bind error.
  static std::expected<HttpListener, ListenError> bind(const boost::asio::any_io_executor& executor,
                                                       std::string_view address);

  HttpListener(HttpListener&&) noexcept;
  HttpListener& operator=(HttpListener&&) noexcept;
  ~HttpListener();

  // The port the socket is bound to (the system's choice for port 0).
  std::uint16_t port() const;
  // The IP address the socket is bound to, as text ("0.0.0.0", "::1", …).
  std::string address() const;

  struct Impl;

 private:
  explicit HttpListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend class HttpServerControl;
};

// Controls a server started by `serve_http`. Copies control the same server;
// dropping them does not stop it.
class HttpServerControl {
 public:
  // Starts serving `router` on `listener` in a detached task on the listener's
  // executor, one strand per connection. Started from inside a strand (a
  // command's task, say), the connections still run on the run time beneath
  // it, not one after another on that strand. The task keeps itself alive
  // until stopped.
  static HttpServerControl serve(HttpListener listener, HttpRouter router, HttpServerTiming timing = {},
                                 HttpServerLimits limits = {});

  // Graceful stop, callable from any thread, idempotent: the listening socket
  // closes at once (new connections are refused), idle keep-alive connections
  // close, and requests already being read or answered finish first.
  // Also closes the WebSocket connections of WebSocket routes.
  void stop() const;

  // Why serving ended without a stop (for example the listening socket failed
  // for good); none while it serves and after `stop`.
  std::optional<std::string> failure() const;

  struct Core;
  struct Outcome;

 private:
  HttpServerControl(std::weak_ptr<Core> core, std::shared_ptr<Outcome> outcome)
      : core_(std::move(core)), outcome_(std::move(outcome)) {}
  std::weak_ptr<Core> core_;
  std::shared_ptr<Outcome> outcome_;  // outlives the server, so a failure stays readable
};

}  // namespace quorvane::net
