// The loopback helpers of loopback_probe.hpp (no test cases of their own).
#include "net/loopback_probe.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace quorvane::net::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Makes co_await return the error code in a tuple with the results instead of throwing, so each
// step can turn a failure into a value.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::make_address_v4("127.0.0.1"), port}; }

// Header names compare without regard to case. The casts matter because std::tolower is undefined
// for negative char values.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The answer to HEAD may announce a length but carries no body, so the reader has to know the
// method.
bool is_head_request(std::string_view request) { return request.starts_with("HEAD "); }

ProbeAnswer to_answer(http::response<http::string_body>&& message) {
  ProbeAnswer answer;
  answer.status = message.result_int();
  // Repeated headers stay separate pairs, with names spelled as received.
  for (const auto& field : message) {
    answer.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  answer.body = std::move(message.body());
  // Read off the message, not the socket: an HTTP/1.1 answer with "Connection: close" gives true.
  answer.connection_closed = !message.keep_alive();
  return answer;
}

// The caller owns `buffer` and must pass the same one for each read on a connection: a read may
// take in bytes past the end of this answer, and they begin the next one.
asio::awaitable<std::expected<ProbeAnswer, std::string>> read_one(tcp::socket& socket, boost::beast::flat_buffer& buffer,
                                                                  bool head) {
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  // Has to be set before the read. Otherwise an answer to HEAD with "Content-Length: 10" would
  // wait for ten bytes that never come.
  parser.skip(head);
  auto [error, n] = co_await http::async_read(socket, buffer, parser, use_tuple);
  if (error) co_return std::unexpected("read: " + error.message());
  co_return to_answer(parser.release());
}

}  // namespace

// ---- UDP ----

std::uint16_t free_udp_port() {
  asio::io_context context;
  // Port 0 lets the system choose. The socket closes on return, so the number is not reserved and
  // the caller should bind it soon.
  asio::ip::udp::socket socket(context, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
  return socket.local_endpoint().port();
}

bool udp_port_bindable(std::uint16_t port) {
  asio::io_context context;
  asio::ip::udp::socket socket(context);
  boost::system::error_code error;
  socket.open(asio::ip::udp::v4(), error);
  if (error) return false;
  socket.bind(asio::ip::udp::endpoint(asio::ip::udp::v4(), port), error);
  return !error;
}

// Unlike the probes that return a result, this uses the throwing calls, so a local failure
// surfaces as an exception. Success does not mean that anyone received the datagram.
void send_datagram(std::uint16_t port, std::string_view bytes) {
  asio::io_context context;
  asio::ip::udp::socket socket(context);
  socket.open(asio::ip::udp::v4());
  socket.send_to(asio::buffer(bytes), asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
}

// ---- ProbeAnswer and requests ----

std::optional<std::string> ProbeAnswer::header(std::string_view name) const {
  // The first match wins; a header present with an empty value is distinct from an absent one.
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::string request_text(std::string_view method, std::string_view target, std::string_view content_type,
                         std::string_view body, std::vector<std::string> extra_headers) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  if (!content_type.empty()) out.append("Content-Type: ").append(content_type).append("\r\n");
  // A POST without a body still states "Content-Length: 0", so the server need not guess whether
  // one follows.
  if (!body.empty() || method == "POST") out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  // Added as given, after the fixed lines and without checks, so a test can also send duplicate or
  // malformed headers. The lines must not bring their own line ends.
  for (const auto& line : extra_headers) out.append(line).append("\r\n");
  out.append("\r\n").append(body);
  return out;
}

std::expected<std::vector<ProbeAnswer>, std::string> exchange(std::uint16_t port, std::vector<std::string> requests,
                                                               std::chrono::milliseconds limit) {
  asio::io_context context;
  // Stays empty until the coroutine has finished one way or the other, which is how a timeout is
  // told from an error.
  std::optional<std::expected<std::vector<ProbeAnswer>, std::string>> result;
  // The coroutine reaches its captures through this lambda object, so the lambda has to stay alive
  // in a named variable while the context runs.
  auto run = [&]() -> asio::awaitable<void> {
    tcp::socket socket(context);
    auto [connect_error] = co_await socket.async_connect(loopback(port), use_tuple);
    if (connect_error) {
      result = std::unexpected("connect: " + connect_error.message());
      co_return;
    }
    boost::beast::flat_buffer buffer;
    std::vector<ProbeAnswer> answers;
    // Strictly in turn: a request goes out only after the previous answer was read whole. The
    // first failure ends the exchange and drops the answers gathered so far.
    for (const auto& request : requests) {
      auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(request), use_tuple);
      if (write_error) {
        result = std::unexpected("write: " + write_error.message());
        co_return;
      }
      auto answer = co_await read_one(socket, buffer, is_head_request(request));
      if (!answer) {
        result = std::unexpected(answer.error());
        co_return;
      }
      answers.push_back(std::move(*answer));
    }
    result = std::move(answers);
  };
  asio::co_spawn(context, run(), asio::detached);
  // Returns as soon as the work is done, or at the limit, which covers the connect and all
  // requests together.
  context.run_for(limit);
  if (!result) return std::unexpected("timed out");
  return std::move(*result);
}

std::expected<ProbeAnswer, std::string> fetch(std::uint16_t port, std::string request, std::chrono::milliseconds limit) {
  auto answers = exchange(port, {std::move(request)}, limit);
  if (!answers) return std::unexpected(answers.error());
  // One request went in, so a successful exchange holds exactly one answer.
  return std::move(answers->front());
}

bool accepts_connections(std::uint16_t port) {
  asio::io_context context;
  tcp::socket socket(context);
  boost::system::error_code error;
  socket.connect(loopback(port), error);
  return !error;
}

// ---- OpenConnection ----

struct OpenConnection::Impl {
  // Comes first because the socket is built on it and has to be destroyed before it. The buffer
  // lives here so that bytes read ahead survive from one `read_answer` to the next.
  asio::io_context context;
  tcp::socket socket{context};
  boost::beast::flat_buffer buffer;
  bool connected = false;
};

OpenConnection::OpenConnection(std::uint16_t port, std::string_view from) : impl_(std::make_unique<Impl>()) {
  boost::system::error_code error;
  if (!from.empty()) {
    // Each step runs only if the one before succeeded, and a failure leaves `connected` false. The
    // socket must be open before it can be bound; port 0 leaves the source port to the system.
    const auto address = asio::ip::make_address(std::string(from), error);
    if (!error) impl_->socket.open(tcp::v4(), error);
    if (!error) impl_->socket.bind(tcp::endpoint(address, 0), error);
    if (error) return;
  }
  impl_->socket.connect(loopback(port), error);
  impl_->connected = !error;
  // Each `send` leaves at once, not held back until the last one is acknowledged.
  if (impl_->connected) impl_->socket.set_option(tcp::no_delay(true), error);
}

OpenConnection::~OpenConnection() = default;

bool OpenConnection::connected() const { return impl_->connected; }

// Blocks until all bytes are handed over or an error occurs. The error is dropped; a broken
// connection shows in the next read instead.
void OpenConnection::send(std::string_view bytes) {
  boost::system::error_code ignored;
  asio::write(impl_->socket, asio::buffer(bytes), ignored);
}

std::optional<ProbeAnswer> OpenConnection::read_answer(bool head, std::chrono::milliseconds limit) {
  std::optional<ProbeAnswer> out;
  auto run = [&]() -> asio::awaitable<void> {
    auto answer = co_await read_one(impl_->socket, impl_->buffer, head);
    if (answer) out = std::move(*answer);
  };
  // A context that has run out of work stays stopped, and without this the second call would
  // return at once.
  impl_->context.restart();
  asio::co_spawn(impl_->context, run(), asio::detached);
  impl_->context.run_for(limit);
  // Not stopped means that the limit passed with the read still pending. Cancelling and running on
  // lets the coroutine finish while the locals it refers to still exist.
  if (!impl_->context.stopped()) {
    impl_->socket.cancel();
    impl_->context.run();
  }
  return out;
}

bool OpenConnection::closed_by_peer(std::chrono::milliseconds limit) {
  bool closed = false;
  auto run = [&]() -> asio::awaitable<void> {
    char byte = 0;
    // Reads from the socket itself, not from the kept buffer. If a byte arrives, it is consumed
    // and the connection counts as open.
    auto [error, n] = co_await impl_->socket.async_read_some(asio::buffer(&byte, 1), use_tuple);
    // A server that closes with unread input may cause a reset instead of a clean end. After a
    // timeout the cancelled read reports another error, so the result stays false.
    closed = error == asio::error::eof || error == asio::error::connection_reset;
  };
  impl_->context.restart();
  asio::co_spawn(impl_->context, run(), asio::detached);
  impl_->context.run_for(limit);
  if (!impl_->context.stopped()) {
    impl_->socket.cancel();
    impl_->context.run();
  }
  return closed;
}

struct WebSocketProbe::Impl {
  std::string from;
  asio::io_context context;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws{context};

  // Bounds the next operation; set before it starts, as the stream requires.
  void arm() { boost::beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(5)); }
  // Blocks until the pending operation has called its handler. It has no limit of its own, so
  // `arm` has to come before each operation.
  void run() {
    context.restart();
    context.run();
  }
};

WebSocketProbe::WebSocketProbe(std::string from) : impl_(std::make_unique<Impl>()) { impl_->from = std::move(from); }
WebSocketProbe::~WebSocketProbe() = default;

bool WebSocketProbe::connect(std::uint16_t port, const std::string& path, const std::string& host,
                             std::vector<std::string> extra_headers) {
  namespace websocket = boost::beast::websocket;
  // Set before the handshake, which calls it while building the request. It keeps its own copy of
  // the lines.
  impl_->ws.set_option(websocket::stream_base::decorator([extra_headers](websocket::request_type& request) {
    for (const auto& line : extra_headers) {
      const auto colon = line.find(':');
      // "X-A:  1" gives the name "X-A" and the value "1"; a line needs both a colon and a value.
      // `set` replaces an earlier field of the same name.
      request.set(line.substr(0, colon), line.substr(line.find_first_not_of(' ', colon + 1)));
    }
  }));
  boost::system::error_code error;
  if (!impl_->from.empty()) {
    auto& socket = boost::beast::get_lowest_layer(impl_->ws).socket();
    const auto address = asio::ip::make_address(impl_->from, error);
    if (!error) socket.open(tcp::v4(), error);
    if (!error) socket.bind(tcp::endpoint(address, 0), error);
    if (error) return false;
  }
  impl_->arm();
  // The handlers write to a local by reference, which holds because `run` returns only after they
  // were called.
  boost::beast::get_lowest_layer(impl_->ws).async_connect({asio::ip::make_address("127.0.0.1"), port},
                                                          [&](auto e) { error = e; });
  impl_->run();
  if (error) return false;
  // The expiry counts from this call, so the handshake gets five seconds of its own, however long
  // the connect took.
  impl_->arm();
  impl_->ws.async_handshake(host, path, [&](auto e) { error = e; });
  impl_->run();
  return !error;
}

bool WebSocketProbe::send(const std::string& text) {
  boost::system::error_code error;
  impl_->arm();
  impl_->ws.async_write(asio::buffer(text), [&](auto e, std::size_t) { error = e; });
  impl_->run();
  return !error;
}

std::optional<std::string> WebSocketProbe::receive() {
  // A new buffer for each call keeps messages apart, as one read delivers one whole message. A
  // timeout gives the same empty result as a closed connection.
  boost::beast::flat_buffer buffer;
  boost::system::error_code error;
  impl_->arm();
  impl_->ws.async_read(buffer, [&](auto e, std::size_t) { error = e; });
  impl_->run();
  if (error) return std::nullopt;
  return boost::beast::buffers_to_string(buffer.data());
}

}  // namespace quorvane::net::testing
