#pragma once
// Test helpers for servers on 127.0.0.1: a run time with its own threads, and
// a raw HTTP/1.1 probe that sends exactly the bytes it is given and reads one
// answer, bounded in time. Implemented in loopback_probe_test.cpp, so only
// test binaries carry it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "net/thread_pool.hpp"

namespace quorvane::net::testing {

// A thread pool of two threads unless told otherwise.
class TestRuntime : public ThreadPool {
 public:
  explicit TestRuntime(std::size_t threads = 2) : ThreadPool(threads) {}
};

// Runs `task` on `executor` and waits for its result on the calling thread.
template <class T>
T run_blocking(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(executor, std::move(task), boost::asio::use_future).get();
}

// A UDP port on 0.0.0.0 that was free a moment ago.
std::uint16_t free_udp_port();
// True when a UDP socket can bind 0.0.0.0:port now (and releases it at once).
bool udp_port_bindable(std::uint16_t port);
// Sends one datagram to 127.0.0.1:port.
void send_datagram(std::uint16_t port, std::string_view bytes);

struct ProbeAnswer {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool connection_closed = false;  // the server closed the connection after the answer

  std::optional<std::string> header(std::string_view name) const;
};

// One request in text form; adds Host, Content-Length (for a body) and the
// given extra header lines ("Name: value").
std::string request_text(std::string_view method, std::string_view target, std::string_view content_type = {},
                         std::string_view body = {}, std::vector<std::string> extra_headers = {});

// Connects to 127.0.0.1:port, sends each request in turn on the same
// connection and reads one answer per request (a HEAD request's answer has no
// body). Gives up after `limit`; the error text says why.
std::expected<std::vector<ProbeAnswer>, std::string> exchange(std::uint16_t port, std::vector<std::string> requests,
                                                               std::chrono::milliseconds limit = std::chrono::seconds(5));

// One request, one answer.
std::expected<ProbeAnswer, std::string> fetch(std::uint16_t port, std::string request,
                                              std::chrono::milliseconds limit = std::chrono::seconds(5));

// True when a TCP connection to 127.0.0.1:port is accepted.
bool accepts_connections(std::uint16_t port);

// A raw connection kept open by the test (to hold a keep-alive connection idle).
class OpenConnection {
 public:
  // Connects from `from` (a loopback address such as "127.0.0.7"; the
  // system's choice when empty).
  explicit OpenConnection(std::uint16_t port, std::string_view from = {});
  ~OpenConnection();
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;
  bool connected() const;
  void send(std::string_view bytes);
  // Reads one answer; nothing when the connection closed or `limit` passed.
  std::optional<ProbeAnswer> read_answer(bool head = false, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // True when the server has closed the connection (end of stream) within `limit`.
  bool closed_by_peer(std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A WebSocket client on its own io_context; every step is bounded in time.
class WebSocketProbe {
 public:
  // Connects from `from` (a loopback address; the system's choice when empty).
  explicit WebSocketProbe(std::string from = {});
  ~WebSocketProbe();
  WebSocketProbe(const WebSocketProbe&) = delete;
  WebSocketProbe& operator=(const WebSocketProbe&) = delete;

  // Connects to 127.0.0.1:port and opens `path`, sending `host` as the Host
  // header and the extra header lines ("Name: value"); false when refused.
  bool connect(std::uint16_t port, const std::string& path, const std::string& host = "127.0.0.1",
               std::vector<std::string> extra_headers = {});
  bool send(const std::string& text);
  // The next data message; none when the connection ended.
  std::optional<std::string> receive();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::net::testing
