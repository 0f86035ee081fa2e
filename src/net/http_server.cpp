#include "net/http_server.hpp"

#include <algorithm>
#include <charconv>
#include <exception>
#include <mutex>
#include <unordered_map>

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "net/connection_table.hpp"
#include "net/descriptor_limit.hpp"
#include "net/memory_release.hpp"
#include "net/server_websocket_impl.hpp"

namespace quorvane::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::optional<std::string_view> find_header(const std::vector<std::pair<std::string, std::string>>& headers,
                                            std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) {
      return value;
    }
  }
  return std::nullopt;
}

std::string_view method_name(HttpMethod method) {
  switch (method) {
    case HttpMethod::Get: return "GET";
    case HttpMethod::Head: return "HEAD";
    case HttpMethod::Post: return "POST";
    case HttpMethod::Put: return "PUT";
    case HttpMethod::Patch: return "PATCH";
    case HttpMethod::Delete: return "DELETE";
    case HttpMethod::Options: return "OPTIONS";
    case HttpMethod::Other: break;
  }
  return "";
}

HttpMethod from_verb(http::verb verb) {
  switch (verb) {
    case http::verb::get: return HttpMethod::Get;
    case http::verb::head: return HttpMethod::Head;
    case http::verb::post: return HttpMethod::Post;
    case http::verb::put: return HttpMethod::Put;
    case http::verb::patch: return HttpMethod::Patch;
    case http::verb::delete_: return HttpMethod::Delete;
    case http::verb::options: return HttpMethod::Options;
    default: return HttpMethod::Other;
  }
}

// Splits "/a/b/" into {"a", "b", ""}; "/" gives {""}.
std::vector<std::string> split_pattern(std::string_view pattern) {
  std::vector<std::string> out;
  if (pattern.starts_with('/')) pattern.remove_prefix(1);
  while (true) {
    auto slash = pattern.find('/');
    out.emplace_back(pattern.substr(0, slash));
    if (slash == std::string_view::npos) break;
    pattern.remove_prefix(slash + 1);
  }
  return out;
}

bool is_capture(std::string_view segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

}  // namespace

// ---- records ----

std::optional<std::string_view> HttpRequest::header(std::string_view name) const { return find_header(headers, name); }

std::string_view HttpRequest::path_param(std::string_view name) const {
  auto it = path_params.find(name);
  return it == path_params.end() ? std::string_view{} : std::string_view{it->second};
}

HttpResponse HttpResponse::empty(std::uint16_t status) { return HttpResponse{status, {}, {}, {}}; }

HttpResponse HttpResponse::text(std::uint16_t status, std::string_view text) {
  return HttpResponse{status, {{"Content-Type", "text/plain; charset=utf-8"}}, {text.begin(), text.end()}, {}};
}

HttpResponse HttpResponse::json(std::uint16_t status, std::string_view json_text) {
  return HttpResponse{status, {{"Content-Type", "application/json"}}, {json_text.begin(), json_text.end()}, {}};
}

HttpResponse HttpResponse::bytes(std::uint16_t status, std::string_view content_type, std::vector<std::uint8_t> body) {
  return HttpResponse{status, {{"Content-Type", std::string(content_type)}}, std::move(body), {}};
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const { return find_header(headers, name); }

// ---- router ----

HttpRouter& HttpRouter::add(HttpMethod method, std::string_view pattern, Handler handler) {
  auto segments = split_pattern(pattern);
  auto it = std::find_if(routes_.begin(), routes_.end(), [&](const Route& r) { return r.segments == segments; });
  if (it == routes_.end()) {
    routes_.push_back(Route{std::move(segments), {}});
    it = std::prev(routes_.end());
  }
  it->handlers.emplace_back(method, std::move(handler));
  return *this;
}

HttpRouter& HttpRouter::route(HttpMethod method, std::string_view pattern, HttpHandler handler, RequestBody body) {
  return add(method, pattern, Handler{.plain = std::move(handler), .body = body});
}

HttpRouter& HttpRouter::route_async(HttpMethod method, std::string_view pattern, AsyncHttpHandler handler,
                                    RequestBody body, HangUp hang_up) {
  return add(method, pattern, Handler{.waiting = std::move(handler), .body = body, .hang_up = hang_up});
}

HttpRouter& HttpRouter::websocket(std::string_view pattern, WebSocketHandler handler, WebSocketLimits limits) {
  return add(HttpMethod::Get, pattern, Handler{.websocket = std::move(handler), .websocket_limits = limits});
}

HttpRouter::Match HttpRouter::match(HttpRequest& request) const {
  if (gate_) {
    if (auto refusal = gate_(request)) return {.answer = std::move(*refusal)};
  }
  auto parsed = boost::urls::parse_origin_form(request.path);
  if (!parsed) {
    return {.answer = HttpResponse::text(400, "invalid request path")};
  }
  std::vector<boost::urls::pct_string_view> segments;
  if (request.path != "/") {
    for (auto segment : parsed->encoded_segments()) {
      segments.push_back(segment);
    }
  } else {
    segments.emplace_back("");
  }

  for (const auto& route : routes_) {
    if (route.segments.size() != segments.size()) continue;
    std::map<std::string, std::string, std::less<>> params;
    bool matches = true;
    bool undecodable = false;
    for (std::size_t i = 0; i < segments.size() && matches; ++i) {
      const auto& want = route.segments[i];
      std::string_view got = segments[i];
      if (is_capture(want)) {
        if (got.empty()) {
          matches = false;
          break;
        }
        std::string decoded = segments[i].decode();
        if (!text::is_valid_utf8(decoded)) undecodable = true;
        params.emplace(want.substr(1, want.size() - 2), std::move(decoded));
      } else {
        matches = want == got;
      }
    }
    if (!matches) continue;
    if (undecodable) {
      return {.answer = HttpResponse::text(400, "invalid percent-encoding in path")};
    }

    auto find = [&](HttpMethod m) -> const Handler* {
      for (const auto& [method, handler] : route.handlers) {
        if (method == m) return &handler;
      }
      return nullptr;
    };
    const Handler* handler = find(request.method);
    if (!handler && request.method == HttpMethod::Head) {
      handler = find(HttpMethod::Get);
    }
    if (!handler) {
      std::string allow;
      auto add_name = [&](std::string_view name) {
        if (allow.find(name) != std::string::npos) return;
        if (!allow.empty()) allow += ",";
        allow += name;
      };
      for (const auto& [method, ignored] : route.handlers) {
        add_name(method_name(method));
        if (method == HttpMethod::Get) add_name("HEAD");
      }
      auto answer = HttpResponse::empty(405);
      answer.headers.emplace_back("Allow", std::move(allow));
      return {.answer = std::move(answer)};
    }
    request.path_params = std::move(params);
    return {.handler = handler};
  }
  return {.answer = HttpResponse::empty(404)};
}

HttpResponse HttpRouter::dispatch(HttpRequest& request) const {
  auto found = match(request);
  if (!found.handler) return std::move(found.answer);
  if (!found.handler->plain) return HttpResponse::empty(500);
  try {
    return found.handler->plain(request);
  } catch (const std::exception&) {
    return HttpResponse::empty(500);
  }
}

// ---- JSON bodies ----

bool is_json_content_type(std::string_view content_type) {
  auto semicolon = content_type.find(';');
  auto essence = trim_ows(content_type.substr(0, semicolon));
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  auto type = essence.substr(0, slash);
  auto subtype = essence.substr(slash + 1);
  if (!iequals(type, "application")) return false;
  if (iequals(subtype, "json")) return true;
  return subtype.size() > 5 && iequals(subtype.substr(subtype.size() - 5), "+json");
}

std::optional<HttpResponse> refuse_non_json_content_type(const HttpRequest& request) {
  auto content_type = request.header("content-type");
  if (!content_type || !is_json_content_type(*content_type)) {
    return HttpResponse::text(415, "Expected request with `Content-Type: application/json`");
  }
  return std::nullopt;
}

std::optional<HttpResponse> refuse_non_json_body(const HttpRequest& request) {
  if (auto refusal = refuse_non_json_content_type(request)) return refusal;
  if (!nlohmann::json::accept(request.body)) {
    return HttpResponse::text(400, "Failed to parse the request body as JSON");
  }
  return std::nullopt;
}

HttpResponse refuse_json_shape(const json::ReadError& error) {
  return HttpResponse::text(422, "Failed to deserialize the JSON body into the target type: " + error.to_string());
}

// ---- listener ----

struct HttpListener::Impl {
  asio::any_io_executor executor;
  tcp::acceptor acceptor;
};

HttpListener::HttpListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpListener::HttpListener(HttpListener&&) noexcept = default;
HttpListener& HttpListener::operator=(HttpListener&&) noexcept = default;
HttpListener::~HttpListener() = default;

std::uint16_t HttpListener::port() const {
  boost::system::error_code ec;
  auto endpoint = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

std::string HttpListener::address() const {
  boost::system::error_code ec;
  auto endpoint = impl_->acceptor.local_endpoint(ec);
  return ec ? std::string() : endpoint.address().to_string();
}

std::expected<HttpListener, ListenError> HttpListener::bind(const asio::any_io_executor& executor,
                                                            std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return std::unexpected(ListenError{"invalid socket address"});
  }
  auto host = address.substr(0, colon);
  auto port_text = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::uint16_t port = 0;
  auto [end, errc] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (errc != std::errc{} || end != port_text.data() + port_text.size() || port_text.empty()) {
    return std::unexpected(ListenError{"invalid port value"});
  }

  tcp::resolver resolver(executor);
  boost::system::error_code ec;
  auto results = resolver.resolve(std::string(host), std::to_string(port), tcp::resolver::numeric_service, ec);
  if (ec) {
    return std::unexpected(ListenError{ec.message()});
  }
  if (results.empty()) {
    return std::unexpected(ListenError{"could not resolve to any address"});
  }
  boost::system::error_code last_error;
  for (const auto& entry : results) {
    tcp::acceptor acceptor(executor);
    const auto endpoint = entry.endpoint();
    acceptor.open(endpoint.protocol(), last_error);
    if (last_error) continue;
    acceptor.set_option(tcp::acceptor::reuse_address(true), last_error);
    if (last_error) continue;
    acceptor.bind(endpoint, last_error);
    if (last_error) continue;
    acceptor.listen(asio::socket_base::max_listen_connections, last_error);
    if (last_error) continue;
    return HttpListener(std::make_unique<Impl>(Impl{executor, std::move(acceptor)}));
  }
  return std::unexpected(ListenError{last_error.message()});
}

// ---- serving ----

std::size_t default_max_connections() {
  constexpr std::size_t kFewest = 64;
  constexpr std::size_t kMost = 4096;
  return std::clamp(free_descriptors() / 4, kFewest, kMost);
}

HttpServerLimits HttpServerLimits::resolved() const {
  HttpServerLimits filled = *this;
  filled.max_connections = max_connections.value_or(default_max_connections());
  filled.address_share = address_share.value_or(std::max<std::size_t>(1, *filled.max_connections / kAddressShareDivisor));
  return filled;
}

namespace {

struct Connection {
  Connection(tcp::socket socket, std::string remote)
      : stream(std::move(socket)), strand(stream.get_executor()), remote_address(std::move(remote)) {}
  beast::tcp_stream stream;  // moved into `websocket` on an upgrade
  asio::any_io_executor strand;
  const std::string remote_address;
  std::uint64_t id = 0;  // set once admitted, before it is served
  // Touched on the strand only.
  bool idle = true;       // waiting for the next request's head
  // Waiting for a head or a body, taking in a refused request's rest, or a
  // WebSocket session not trusted yet: closed at once to make room.
  bool evictable = true;
  bool closing = false;  // closed to make room: ends after the request it may be serving
  std::optional<ServerWebSocket> websocket;  // set on the strand once upgraded
};

// Closes a connection that is over a bound at once, telling the client why if
// its socket takes the few bytes without waiting.
void refuse_connection(tcp::socket& socket) {
  static constexpr std::string_view kRefusal =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 20\r\n"
      "Connection: close\r\n\r\ntoo many connections";
  boost::system::error_code ignored;
  socket.non_blocking(true, ignored);
  socket.write_some(asio::buffer(kRefusal), ignored);
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// Bytes taken in at once when a kept-alive connection starts its next request.
constexpr std::size_t kFirstReadBytes = 4096;
// Room in a connection's read buffer beyond the head limit: a chunk-size line
// (with its extensions) must fit, and the body passes through in steps of
// this size into a body bounded by the route's limit.
constexpr std::size_t kReadAllowance = 32 * 1024;

// The executor beneath any strands `executor` is wrapped in: a server
// started from a strand must not run all its connections on that one strand.
asio::any_io_executor beneath_strands(asio::any_io_executor executor) {
  while (true) {
    if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
      executor = strand->get_inner_executor();
    } else if (const auto* context_strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
      executor = context_strand->get_inner_executor();
    } else {
      return executor;
    }
  }
}

// Connections taken from the backlog at most after each wait for one.
constexpr std::size_t kAcceptBurst = 256;

// A server that held at least this many connections and is down to a
// quarter of its peak gives the memory they freed back to the system.
constexpr std::size_t kFloodConnections = 64;

// Errors after which accepting again can succeed.
bool is_transient_accept_error(const boost::system::error_code& error) {
  namespace errc = boost::system::errc;
  return error == errc::too_many_files_open || error == errc::too_many_files_open_in_system ||
         error == errc::no_buffer_space || error == errc::not_enough_memory ||
         error == errc::connection_aborted || error == errc::connection_reset || error == errc::interrupted ||
         error == errc::resource_unavailable_try_again || error == errc::protocol_error ||
         error == errc::operation_not_permitted;
}

}  // namespace

struct HttpServerControl::Outcome {
  std::mutex mutex;
  std::optional<std::string> failure;  // guarded by mutex
};

struct HttpServerControl::Core : std::enable_shared_from_this<Core> {
  Core(HttpListener::Impl&& listener, HttpRouter routes, HttpServerTiming times, HttpServerLimits limits)
      : executor(beneath_strands(listener.executor)),
        acceptor_strand(asio::make_strand(executor)),
        acceptor(std::move(listener.acceptor)),
        listening_socket(acceptor.native_handle()),
        router(std::move(routes)),
        timing(times),
        table(*limits.max_connections, *limits.address_share, limits.newcomer_grace, limits.body_stall) {}

  asio::any_io_executor executor;
  asio::strand<asio::any_io_executor> acceptor_strand;
  tcp::acceptor acceptor;  // used on acceptor_strand only
  const tcp::acceptor::native_handle_type listening_socket;  // the acceptor's, for `stop`
  const HttpRouter router;
  const HttpServerTiming timing;

  std::mutex mutex;
  bool stopping = false;
  bool acceptor_closed = false;  // once set, `listening_socket` may name another socket
  std::shared_ptr<Outcome> outcome = std::make_shared<Outcome>();
  std::uint64_t next_connection = 0;
  // A connection served, and the strand it is served on, reachable without
  // owning the connection.
  struct Served {
    std::weak_ptr<Connection> connection;
    asio::any_io_executor strand;
  };
  std::unordered_map<std::uint64_t, Served> connections;
  ConnectionTable table;  // guarded by mutex
  std::size_t peak_since_release = 0;  // guarded by mutex: most connections held since memory was last given back

  bool is_stopping() {
    std::lock_guard lock(mutex);
    return stopping;
  }

  void stop() {
    std::vector<Served> open;
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      stopping = true;
      // The acceptor closes on its strand, which a busy run time may reach
      // only later; ending the listening state here gives the port back
      // before `stop` returns, so a server started next can bind it. The
      // pending accept then fails and the loop ends.
      if (!acceptor_closed) ::shutdown(listening_socket, SHUT_RD);
      for (const auto& [id, served] : connections) open.push_back(served);
    }
    // Neither stop nor its tasks own a connection or the server: a task that
    // a stopped or ending run time drops unrun must not end one there,
    // outside the strand that serves it. What has ended by the time a task
    // runs needs no closing.
    asio::post(acceptor_strand, [weak = weak_from_this()] {
      if (const auto self = weak.lock()) self->close_acceptor();
    });
    for (auto& [weak, strand] : open) {
      asio::post(strand, [weak = std::move(weak)] {
        const auto connection = weak.lock();
        if (!connection) return;
        if (connection->websocket) {
          connection->websocket->close();
        } else if (connection->idle) {
          connection->stream.cancel();
        }
      });
    }
  }

  // On acceptor_strand.
  void close_acceptor() {
    std::lock_guard lock(mutex);
    acceptor_closed = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }

  // Takes in a new connection, or refuses it; may close an older one that
  // waits for its request head to make room. None when refused.
  std::optional<std::uint64_t> admit(const std::shared_ptr<Connection>& connection) {
    std::shared_ptr<Connection> evicted;
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mutex);
      if (stopping) return std::nullopt;
      id = next_connection++;
      connection->id = id;
      const auto admission = table.admit(id, connection->remote_address, ConnectionTable::Clock::now());
      if (admission.evicted) {
        if (const auto found = connections.find(*admission.evicted); found != connections.end()) {
          evicted = found->second.connection.lock();
          connections.erase(found);
        }
      }
      if (!admission.admitted) return std::nullopt;
      connections.emplace(id, Served{.connection = connection, .strand = connection->strand});
      peak_since_release = std::max(peak_since_release, table.size());
    }
    if (evicted) {
      asio::post(evicted->strand, [evicted] {
        evicted->closing = true;
        // A session gives way trusted or not; a request being answered
        // finishes first.
        if (evicted->websocket) {
          evicted->websocket->close();
          return;
        }
        if (!evicted->evictable) return;
        // Closing, unlike a cancel, also stops a read caught between two of its steps.
        boost::system::error_code ignored;
        evicted->stream.socket().close(ignored);
      });
    }
    return id;
  }

  // On the connection's strand.
  void set_evictable(Connection& connection, bool evictable) {
    connection.evictable = evictable;
    std::lock_guard lock(mutex);
    table.set_waiting(connection.id, evictable);
  }

  // On the connection's strand: kept alive, it waits for its next request.
  void set_idle(Connection& connection) {
    connection.evictable = true;
    std::lock_guard lock(mutex);
    table.set_idle(connection.id);
  }

  // On the connection's strand: part of its body arrived.
  void progressed(Connection& connection) {
    connection.evictable = true;
    std::lock_guard lock(mutex);
    table.progressed(connection.id, ConnectionTable::Clock::now());
  }

  void forget(std::uint64_t id) {
    bool ebbed = false;
    {
      std::lock_guard lock(mutex);
      table.forget(id);
      connections.erase(id);
      if (peak_since_release >= kFloodConnections && table.size() <= peak_since_release / 4) {
        peak_since_release = table.size();
        ebbed = true;
      }
    }
    if (ebbed) asio::post(executor, release_free_memory);
  }

  void fail(std::string why) {
    if (is_stopping()) return;
    std::lock_guard lock(outcome->mutex);
    if (!outcome->failure) outcome->failure = std::move(why);
  }

  // Each task holds the core, so it lives until the last of them ends.
  asio::awaitable<void> accept_loop(std::shared_ptr<Core> self);
  // Serves an accepted connection, or refuses it; false once stopping.
  bool take_in(const std::shared_ptr<Core>& self, tcp::socket socket);
  asio::awaitable<void> refuse_and_close(Connection& connection, HttpResponse refusal, bool is_head);
  asio::awaitable<void> serve_connection(std::shared_ptr<Core> /*keeps the core alive*/,
                                         std::shared_ptr<Connection> connection);
  asio::awaitable<boost::system::error_code> read_head(Connection& connection, beast::flat_buffer& buffer,
                                                       http::request_parser<http::string_body>& parser,
                                                       bool kept_alive);
  asio::awaitable<boost::system::error_code> read_body(Connection& connection, beast::flat_buffer& buffer,
                                                       http::request_parser<http::string_body>& parser);
  std::optional<HttpResponse> refuse_before_body(const HttpRouter::Handler& handler,
                                                 const http::request_parser<http::string_body>& parser,
                                                 const HttpRequest& request) const;
  asio::awaitable<void> serve_websocket(const std::shared_ptr<Connection>& connection,
                                        const http::request<http::string_body>& upgrade,
                                        const HttpRouter::Handler& handler);
};

namespace {

// Copies the head; the body comes later, once the route wants it.
HttpRequest head_of(const http::request<http::string_body>& message, const std::string& remote) {
  HttpRequest out;
  out.method = from_verb(message.method());
  std::string_view target = message.target();
  auto question = target.find('?');
  out.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) out.query = std::string(target.substr(question + 1));
  for (const auto& field : message) {
    out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  out.remote_address = remote;
  return out;
}

// Errors of the request parser itself, as opposed to the connection ending.
bool is_malformed_request(const boost::system::error_code& error) {
  return error && error.category() == http::make_error_code(http::error::bad_target).category() &&
         error != http::error::end_of_stream && error != http::error::partial_message;
}

// The refusal of a request that failed in its reading, when the client
// should be told; none when the connection just ended.
std::optional<HttpResponse> refusal_of(const boost::system::error_code& error, std::size_t head_limit) {
  if (error == http::error::body_limit) {
    return HttpResponse::text(413, "Failed to buffer the request body: length limit exceeded");
  }
  if (error == http::error::header_limit) {
    return HttpResponse::text(400, "request head too large: its header fields (cookies among them) have over " +
                                       std::to_string(head_limit) + " bytes");
  }
  if (error == http::error::buffer_overflow) {
    return HttpResponse::text(400, "malformed request: a chunk-size line or trailer is too long");
  }
  if (is_malformed_request(error)) return HttpResponse::text(400, "malformed request");
  return std::nullopt;
}

template <class Body>
void copy_head(const HttpResponse& from, http::response<Body>& to, bool keep_alive) {
  for (const auto& [name, value] : from.headers) {
    to.insert(name, value);
  }
  to.keep_alive(keep_alive);
}

// Writes one answer; a HEAD request gets its head only. The answer's hook
// hears how it went.
asio::awaitable<boost::system::error_code> write_answer(beast::tcp_stream& stream, HttpResponse answer,
                                                        unsigned version, bool is_head, bool keep_alive) {
  auto hook = std::move(answer.on_written);
  if (is_head) {
    http::response<http::empty_body> head{static_cast<http::status>(answer.status), version};
    copy_head(answer, head, keep_alive);
    // A handler may state the length its GET would send without making the body.
    if (!answer.header("content-length")) head.content_length(answer.body.size());
    auto [error, n] = co_await http::async_write(stream, head, use_tuple);
    if (hook) hook(!error, std::move(answer.body));
    co_return error;
  }
  http::response<http::vector_body<std::uint8_t>> full{static_cast<http::status>(answer.status), version};
  copy_head(answer, full, keep_alive);
  full.body() = std::move(answer.body);
  full.prepare_payload();
  auto [error, n] = co_await http::async_write(stream, full, use_tuple);
  if (hook) hook(!error, error ? std::move(full.body()) : std::vector<std::uint8_t>{});
  co_return error;
}

// How long writing `answer` may take.
std::chrono::milliseconds write_deadline(const HttpServerTiming& timing, const HttpResponse& answer) {
  if (!timing.answer_min_bytes_per_second) return timing.io_timeout;
  const auto rate = std::max<std::size_t>(*timing.answer_min_bytes_per_second, 1);
  return timing.io_timeout + std::chrono::milliseconds(std::uint64_t{answer.body.size()} * 1000 / rate);
}

// Runs a waiting handler while watching its client: should the client hang
// up meanwhile (its socket reads as closed, with no next request in it), the
// handler is cancelled (terminal).
asio::awaitable<HttpResponse> answer_while_watched(tcp::socket& socket, const AsyncHttpHandler& handler,
                                                   HttpRequest& request) {
  struct Watch {
    asio::cancellation_signal hang_up;
    bool over = false;  // touched on the connection's strand only
  };
  // Ends the watch however the handler ends, before the socket is used again.
  struct Watching {
    tcp::socket& watched;
    std::shared_ptr<Watch> watch = std::make_shared<Watch>();
    ~Watching() {
      watch->over = true;
      boost::system::error_code ignored;
      watched.cancel(ignored);
    }
  } watching{socket};
  socket.async_wait(tcp::socket::wait_read, [&socket, watch = watching.watch](boost::system::error_code error) {
    if (watch->over || error) return;
    boost::system::error_code unknown;
    if (socket.available(unknown) == 0) watch->hang_up.emit(asio::cancellation_type::terminal);
  });
  co_return co_await asio::co_spawn(co_await asio::this_coro::executor, handler(request),
                                    asio::bind_cancellation_slot(watching.watch->hang_up.slot(), asio::use_awaitable));
}

}  // namespace

asio::awaitable<void> HttpServerControl::Core::refuse_and_close(Connection& connection, HttpResponse refusal,
                                                                bool is_head) {
  auto& stream = connection.stream;
  stream.expires_after(timing.io_timeout);
  if (co_await write_answer(stream, std::move(refusal), 11, is_head, false)) co_return;
  // Closing with unread request bytes would reset the connection and could
  // destroy the refusal before the client reads it; take in what it still
  // sends, within bounds, until it closes. Meanwhile it holds its place
  // only until someone needs it.
  set_evictable(connection, true);
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(timing.drain_timeout);
  std::vector<std::uint8_t> sink(16 * 1024);
  std::size_t drained = 0;
  while (drained < timing.drain_limit_bytes) {
    auto [read_error, n] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
    if (read_error) break;
    drained += n;
  }
}

asio::awaitable<boost::system::error_code> HttpServerControl::Core::read_head(
    Connection& connection, beast::flat_buffer& buffer, http::request_parser<http::string_body>& parser,
    bool kept_alive) {
  auto& stream = connection.stream;
  // A kept-alive connection may stay quiet for long between requests; once
  // one starts, its head must come as quickly as on a new connection.
  if (kept_alive && buffer.size() == 0) {
    set_idle(connection);
    stream.expires_after(timing.io_timeout);
    auto [quiet_error, n] = co_await stream.async_read_some(buffer.prepare(kFirstReadBytes), use_tuple);
    if (quiet_error) co_return quiet_error;
    buffer.commit(n);
  }
  // Until its head is complete the request proved nothing.
  if (kept_alive) set_evictable(connection, true);
  stream.expires_after(timing.head_timeout);
  auto [error, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
  co_return error;
}

std::optional<HttpResponse> HttpServerControl::Core::refuse_before_body(
    const HttpRouter::Handler& handler, const http::request_parser<http::string_body>& parser,
    const HttpRequest& request) const {
  if (const auto length = parser.content_length(); length && *length > router.body_limit()) {
    return refusal_of(http::error::body_limit, router.head_limit());
  }
  if (handler.body == RequestBody::Json) return refuse_non_json_content_type(request);
  return std::nullopt;
}

asio::awaitable<boost::system::error_code> HttpServerControl::Core::read_body(
    Connection& connection, beast::flat_buffer& buffer, http::request_parser<http::string_body>& parser) {
  auto& stream = connection.stream;
  // A body may be large, but not slow: its deadline grows with the bytes it
  // may carry at the least rate allowed. While it is awaited the connection
  // may give its place to a newcomer: like one that sent nothing until its
  // bytes come, after those once they do, and first of all once they stop.
  const std::uint64_t most = parser.content_length().value_or(router.body_limit());
  const auto rate = std::max<std::size_t>(timing.body_min_bytes_per_second, 1);
  stream.expires_after(timing.body_timeout + std::chrono::milliseconds(most * 1000 / rate));
  parser.body_limit(router.body_limit());
  set_evictable(connection, true);
  boost::system::error_code error;
  if (parser.get()[http::field::expect] == "100-continue") {
    http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
    auto [continue_error, continue_bytes] = co_await http::async_write(stream, go_on, use_tuple);
    error = continue_error;
  }
  while (!error && !parser.is_done()) {
    auto [step_error, step_bytes] = co_await http::async_read_some(stream, buffer, parser, use_tuple);
    error = step_error;
    if (!error && step_bytes > 0) progressed(connection);
  }
  set_evictable(connection, false);
  co_return error;
}

asio::awaitable<void> HttpServerControl::Core::serve_connection(std::shared_ptr<Core> /*keeps the core alive*/,
                                                                std::shared_ptr<Connection> connection) {
  auto& stream = connection->stream;
  const std::string& remote = connection->remote_address;
  // Bounded, so a head, chunk-size line or trailer that never ends costs no
  // more than this; the body goes on into a string bounded by the body limit.
  beast::flat_buffer buffer(router.head_limit() + kReadAllowance);
  bool upgraded = false;
  bool kept_alive = false;
  try {
    while (true) {
      connection->idle = true;
      if (is_stopping() || connection->closing) break;
      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(router.head_limit(), UINT32_MAX)));
      // The limit is the route's business, decided after the gate.
      parser.body_limit(boost::none);
      boost::system::error_code error = co_await read_head(*connection, buffer, parser, kept_alive);
      kept_alive = true;
      connection->idle = false;
      set_evictable(*connection, false);
      if (error) {
        if (auto refusal = refusal_of(error, router.head_limit())) {
          co_await refuse_and_close(*connection, std::move(*refusal), false);
        }
        break;
      }

      // Gate, route, length and content type are decided on the head: a
      // refused request costs no wait for its body.
      auto& message = parser.get();
      const unsigned version = message.version();
      const bool is_head = message.method() == http::verb::head;
      HttpRequest request = head_of(message, remote);
      auto found = router.match(request);
      if (found.handler) {
        if (auto refusal = refuse_before_body(*found.handler, parser, request)) {
          found = {.answer = std::move(*refusal)};
        }
      }
      if (!found.handler && !parser.is_done()) {
        co_await refuse_and_close(*connection, std::move(found.answer), is_head);
        break;
      }
      if (!parser.is_done()) {
        error = co_await read_body(*connection, buffer, parser);
        if (error) {
          if (auto refusal = refusal_of(error, router.head_limit())) {
            co_await refuse_and_close(*connection, std::move(*refusal), false);
          }
          break;
        }
        request.body = std::move(message.body());
      }

      HttpResponse answer = std::move(found.answer);
      if (found.handler && found.handler->websocket) {
        if (!is_head && beast::websocket::is_upgrade(message)) {
          co_await serve_websocket(connection, message, *found.handler);
          upgraded = true;
          break;
        }
        answer = HttpResponse::text(400, "expected a WebSocket upgrade request");
      } else if (found.handler) {
        try {
          if (found.handler->waiting && found.handler->hang_up == HangUp::Cancel) {
            answer = co_await answer_while_watched(stream.socket(), found.handler->waiting, request);
          } else if (found.handler->waiting) {
            answer = co_await found.handler->waiting(request);
          } else {
            answer = found.handler->plain(request);
          }
        } catch (const std::exception&) {
          answer = HttpResponse::empty(500);
        }
      }
      // A stop that came while the handler ran closes the connection after this answer.
      const bool keep_alive = message.keep_alive() && !is_stopping();
      stream.expires_after(write_deadline(timing, answer));
      if (co_await write_answer(stream, std::move(answer), version, is_head, keep_alive) || !keep_alive) break;
    }
  } catch (const std::exception&) {
    // A failure of one connection must not reach the run loop.
  }
  if (connection->websocket) {
    connection->websocket->close();
  } else if (!upgraded) {
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.close();
  }
  forget(connection->id);
}

asio::awaitable<void> HttpServerControl::Core::serve_websocket(const std::shared_ptr<Connection>& connection,
                                                               const http::request<http::string_body>& upgrade,
                                                               const HttpRouter::Handler& handler) {
  connection->stream.expires_never();
  auto impl = std::make_shared<ServerWebSocket::Impl>(std::move(connection->stream), std::string());
  {
    boost::system::error_code ec;
    auto endpoint = beast::get_lowest_layer(impl->socket).socket().remote_endpoint(ec);
    if (!ec) impl->remote_address = endpoint.address().to_string();
  }
  ServerWebSocket socket(impl);
  connection->websocket = socket;
  auto& ws = impl->socket;
  const auto& limits = handler.websocket_limits;
  ws.read_message_max(limits.untrusted_message_bytes.value_or(limits.max_message_bytes));
  if (limits.untrusted_message_bytes) {
    // Until the handler vouches for its peer, the session costs little and
    // gives its place to a newcomer like a connection that sent nothing.
    impl->trusted_message_bytes = limits.max_message_bytes;
    impl->skipped_message_bytes = limits.skipped_message_bytes;
    impl->on_trusted = [core = weak_from_this(), held = std::weak_ptr<Connection>(connection)] {
      const auto server = core.lock();
      const auto trusted = held.lock();
      if (server && trusted) server->set_evictable(*trusted, false);
    };
    set_evictable(*connection, true);
  }
  // Bounds the opening and closing handshakes and, when asked, finds dead
  // peers by pinging an idle connection.
  beast::websocket::stream_base::timeout bounds{};
  bounds.handshake_timeout = timing.io_timeout;
  bounds.idle_timeout = beast::websocket::stream_base::none();
  bounds.keep_alive_pings = false;
  if (timing.websocket_idle_timeout) {
    bounds.idle_timeout = *timing.websocket_idle_timeout;
    bounds.keep_alive_pings = true;
  }
  ws.set_option(bounds);
  auto [accept_error] = co_await ws.async_accept(upgrade, asio::as_tuple(asio::use_awaitable));
  if (accept_error || is_stopping()) co_return;
  try {
    co_await handler.websocket(socket);
  } catch (const std::exception&) {
    // The handler's failure ends this connection only.
  }
}

asio::awaitable<void> HttpServerControl::Core::accept_loop(std::shared_ptr<Core> self) {
  boost::system::error_code ignored;
  acceptor.non_blocking(true, ignored);
  while (true) {
    auto [error, socket] = co_await acceptor.async_accept(asio::make_strand(executor), use_tuple);
    if (is_stopping() || !acceptor.is_open()) break;
    if (error && !is_transient_accept_error(error)) {
      fail(error.message());
      break;
    }
    if (error) {
      asio::steady_timer pause(acceptor_strand, timing.accept_retry_delay);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    if (!take_in(self, std::move(socket))) break;
    // Each wake-up waits its turn behind every busy connection's work: taking
    // one connection per turn would leave the backlog full under a crowd of
    // them, and the system then drops a newcomer's connection unseen. So
    // what else waits is taken at once, without waiting (anything but a
    // connection ends the burst; the next wait sees an error again).
    for (std::size_t more = 0; more < kAcceptBurst; ++more) {
      tcp::socket next(asio::make_strand(executor));
      boost::system::error_code next_error;
      acceptor.accept(next, next_error);
      if (next_error) break;
      if (!take_in(self, std::move(next))) break;
    }
    if (is_stopping()) break;
  }
  close_acceptor();
}

bool HttpServerControl::Core::take_in(const std::shared_ptr<Core>& self, tcp::socket socket) {
  boost::system::error_code endpoint_error;
  const auto remote = socket.remote_endpoint(endpoint_error);
  if (endpoint_error) return true;  // it closed already
  // Answers and WebSocket frames are small and often follow one another;
  // Nagle's algorithm would hold each behind the peer's delayed ACK.
  boost::system::error_code no_delay_error;
  socket.set_option(tcp::no_delay(true), no_delay_error);
  auto connection = std::make_shared<Connection>(std::move(socket), remote.address().to_string());
  if (!admit(connection)) {
    if (is_stopping()) return false;
    refuse_connection(connection->stream.socket());
    return true;
  }
  asio::co_spawn(connection->strand, self->serve_connection(self, connection), asio::detached);
  return true;
}

HttpServerControl HttpServerControl::serve(HttpListener listener, HttpRouter router, HttpServerTiming timing,
                                           HttpServerLimits limits) {
  auto core = std::make_shared<Core>(std::move(*listener.impl_), std::move(router), timing, limits.resolved());
  asio::co_spawn(core->acceptor_strand, core->accept_loop(core), [core](const std::exception_ptr& thrown) {
    if (!thrown) return;
    try {
      std::rethrow_exception(thrown);
    } catch (const std::exception& error) {
      core->fail(error.what());
    }
  });
  return HttpServerControl(core, core->outcome);
}

void HttpServerControl::stop() const {
  if (auto core = core_.lock()) {
    core->stop();
  }
}

std::optional<std::string> HttpServerControl::failure() const {
  std::lock_guard lock(outcome_->mutex);
  return outcome_->failure;
}

}  // namespace quorvane::net
