#pragma once
// A relay for tests, on 127.0.0.1 with a free port and its own thread. Each
// HTTP request is answered by the test's handler, which may also misbehave
// on purpose (close at once, stall, cut the body short); every request is
// recorded. WebSocket upgrades become connections the test drives step by
// step from its own thread. Optionally speaks TLS with a certificate made at
// run time. Implemented in scripted_relay_test.cpp, so only the test binary
// carries it; it also clears the proxy variables for that binary.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::net::testing {

struct SeenRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
  std::string path() const;  // target without the query
};

struct Reply {
  enum class Kind { Respond, Close, Stall, CutBody };
  Kind kind = Kind::Respond;
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  static Reply json(unsigned status, std::string body);
  static Reply text(unsigned status, std::string body);
  static Reply redirect(unsigned status, std::string location);
  static Reply close();  // drop the connection without an answer
  static Reply stall();  // keep the connection open and never answer
  // A head announcing more body than follows; the connection then closes.
  static Reply cut_body(unsigned status, std::string partial_body);
};

// A self-signed certificate for "localhost" and 127.0.0.1, with its key.
struct TestCertificate {
  std::string certificate_pem;
  std::string private_key_pem;
  // A fresh certificate valid for the given DNS name (and 127.0.0.1).
  static TestCertificate make(const std::string& dns_name = "localhost");
};

struct WsMessage {
  enum class Kind { Text, Binary, Closed, Error, TimedOut };
  Kind kind = Kind::TimedOut;
  std::string data;
};

// The server end of one WebSocket connection. Calls block the test thread,
// each bounded in time.
class WsPeer {
 public:
  struct Impl;
  explicit WsPeer(std::shared_ptr<Impl> impl);
  ~WsPeer();
  WsPeer(const WsPeer&) = delete;
  WsPeer& operator=(const WsPeer&) = delete;

  bool send_text(std::string_view text);
  bool send_binary(std::string_view bytes);
  WsMessage read(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Reads until a text arrives (skipping nothing else): the text, or nothing.
  std::optional<std::string> read_text(std::chrono::milliseconds limit = std::chrono::seconds(5));
  void close();  // a WebSocket close message, then the connection ends
  void drop();   // the TCP connection ends without a close message
  std::string target() const;  // the upgrade request's target

 private:
  std::shared_ptr<Impl> impl_;
};

class ScriptedRelay {
 public:
  using Handler = std::function<Reply(const SeenRequest&)>;

  // Plain HTTP, or TLS with `certificate`.
  explicit ScriptedRelay(std::optional<TestCertificate> certificate = std::nullopt);
  ~ScriptedRelay();
  ScriptedRelay(const ScriptedRelay&) = delete;
  ScriptedRelay& operator=(const ScriptedRelay&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>", or "https://localhost:<port>" with TLS.
  std::string base_url() const;

  // Replaces the handler; the default answers 404 "not found".
  void on_http(Handler handler);
  // Answers GET "/health" (under any prefix) with a health body of the given
  // transport, and hands other requests to the handler.
  static std::string health_body(std::string_view transport = "websocket", std::string_view service = "test-relay");

  std::vector<SeenRequest> requests() const;
  std::vector<SeenRequest> requests_to(std::string_view path) const;
  // Waits until at least `count` requests with that path have arrived.
  bool wait_for_requests(std::string_view path, std::size_t count,
                         std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  std::size_t connections_accepted() const;

  // The next WebSocket connection, or null when none arrived in time.
  std::unique_ptr<WsPeer> accept_ws(std::chrono::milliseconds limit = std::chrono::seconds(5));

  // Stops accepting connections: later attempts are refused.
  void stop_listening();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::net::testing
