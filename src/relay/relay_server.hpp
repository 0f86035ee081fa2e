#pragma once
// Starting and holding the in-app relay: its state, its database thread and
// the HTTP server with the relay API and the WebSocket route. The handle
// owns the running server; dropping it stops the server.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "net/http_server.hpp"
#include "relay/database_thread.hpp"
#include "relay/relay_handlers.hpp"
#include "relay/relay_state.hpp"
#include "relay/ws_session.hpp"

namespace quorvane::relay {

// Largest request body any route reads, and largest WebSocket message.
inline constexpr std::size_t kRelayBodyLimit = 327'680;
// Largest WebSocket message before the session is authenticated: the
// authentication frame, with room for a long access token.
inline constexpr std::size_t kRelayAuthFrameLimit = 8 * 1024;
// Longest WebSocket message an authenticated client may send past the limit
// and only be told it is too large; a longer one ends its connection.
inline constexpr std::size_t kRelaySkippedMessageLimit = 16 * 1024 * 1024;
// The path a relay API is also served under: clients try a relay's address
// with it appended, and presets name it.
inline constexpr std::string_view kRelayApiPrefix = "/api/quorvane";

struct RelayServerOptions {
  RelayStateOptions state{};
  // Per-address budget of the routes that need no signature of the caller.
  RateLimit rate_limit{};
  // Database jobs that share one commit at most.
  std::size_t database_batch_jobs = 1024;
  // The session's database thread is replaced by the relay's own.
  WsSessionOptions sessions{};
  // WebSocket peers silent for a minute (no answer to two pings) are dropped.
  net::HttpServerTiming http{.websocket_idle_timeout = std::chrono::milliseconds(60'000)};
  net::HttpServerLimits connections{};
};

// Why the relay could not start; `to_string` is the database's or the
// socket's own text.
struct RelayStartError {
  enum class Kind { Database, Socket };
  Kind kind = Kind::Database;
  std::string message;

  const std::string& to_string() const { return message; }
};

// The relay API: GET "/health", POST "/v1/challenge", POST "/v1/bundles",
// GET "/v1/bundles/{peer_id}", GET "/v1/directory", POST "/v1/envelopes" and
// the WebSocket route GET "/v1/ws" served by `websocket`, in that order, with
// request bodies and WebSocket messages limited to kRelayBodyLimit bytes;
// all of them at the root and again under kRelayApiPrefix.
net::HttpRouter build_router(const RelayServices& services, net::WebSocketHandler websocket);

// A running relay. Move-only; stops the server when destroyed.
class RunningRelayHandle {
 public:
  RunningRelayHandle(RunningRelayHandle&&) noexcept = default;
  RunningRelayHandle& operator=(RunningRelayHandle&& other) noexcept;
  RunningRelayHandle(const RunningRelayHandle&) = delete;
  RunningRelayHandle& operator=(const RunningRelayHandle&) = delete;
  ~RunningRelayHandle();

  // Another handle on the relay's state (copies share it).
  BlindRelayState state() const { return services_.state; }
  // The address the listener is bound to ("0.0.0.0", "127.0.0.1", "::", …)
  // and its port (the system's choice when port 0 was asked for).
  const std::string& local_ip() const { return local_ip_; }
  std::uint16_t port() const { return port_; }

  // "http://{LAN IPv4}:{port}", looked up afresh on every call; none when the
  // machine shows no LAN address.
  std::optional<std::string> lan_url() const;

  // Stops accepting, lets requests in progress finish and closes the
  // relay's WebSocket sessions, and ends the database thread (a call made
  // after runs on its caller's thread). Idempotent.
  void stop() const;

  // Why serving ended without a stop (the listening socket failed for good);
  // none while it serves and after `stop`.
  std::optional<std::string> failure() const;

 private:
  friend std::expected<RunningRelayHandle, RelayStartError> start_relay_server(
      const boost::asio::any_io_executor&, std::string_view, const std::optional<std::filesystem::path>&,
      std::optional<std::string_view>, RelayServerOptions);

  RunningRelayHandle(RelayServices services, net::HttpServerControl server, std::string local_ip, std::uint16_t port)
      : services_(std::move(services)), server_(std::move(server)), local_ip_(std::move(local_ip)), port_(port) {}

  RelayServices services_;
  net::HttpServerControl server_;  // a moved-from control controls nothing
  std::string local_ip_;
  std::uint16_t port_ = 0;
};

// Opens the relay state (the database file is created here, so it stays even
// when binding fails), binds `bind_address` ("host:port") and serves the
// relay API on `executor`. Fails with the database's or the socket's error.
std::expected<RunningRelayHandle, RelayStartError> start_relay_server(
    const boost::asio::any_io_executor& executor, std::string_view bind_address,
    const std::optional<std::filesystem::path>& database_path, std::optional<std::string_view> access_token,
    RelayServerOptions options = {});

}  // namespace quorvane::relay
