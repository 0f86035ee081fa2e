#include "relay/relay_server.hpp"

#include <string>
#include <utility>

#include "relay/lan_address.hpp"

namespace quorvane::relay {

using net::HttpMethod;
using net::HttpRequest;

namespace {

// Served at the root and under the API prefix alike.
void add_routes(net::HttpRouter& router, const RelayServices& services, const net::WebSocketHandler& websocket,
                std::string_view prefix) {
  const auto at = [prefix](std::string_view path) { return std::string(prefix) + std::string(path); };
  router.route_async(HttpMethod::Get, at("/health"),
                     [services](HttpRequest& request) { return handle_health(services, request); });
  router.route(HttpMethod::Post, at("/v1/challenge"),
               [services](HttpRequest& request) { return handle_challenge(services, request); },
               net::RequestBody::Json);
  router.route_async(HttpMethod::Post, at("/v1/bundles"),
                     [services](HttpRequest& request) { return handle_register_bundle(services, request); },
                     net::RequestBody::Json);
  router.route_async(HttpMethod::Get, at("/v1/bundles/{peer_id}"),
                     [services](HttpRequest& request) { return handle_fetch_bundle(services, request); });
  router.route_async(HttpMethod::Get, at("/v1/directory"),
                     [services](HttpRequest& request) { return handle_directory(services, request); });
  router.route_async(HttpMethod::Post, at("/v1/envelopes"),
                     [services](HttpRequest& request) { return handle_send_envelope(services, request); },
                     net::RequestBody::Json);
  // A "send" frame carries what a POST "/v1/envelopes" body does, so one
  // limit serves both; until the session is authenticated only the small
  // authentication frame is taken. One envelope too large for it is
  // refused alone: the client's session goes on.
  router.websocket(at("/v1/ws"), websocket,
                   {.max_message_bytes = kRelayBodyLimit,
                    .untrusted_message_bytes = kRelayAuthFrameLimit,
                    .skipped_message_bytes = kRelaySkippedMessageLimit});
}

}  // namespace

net::HttpRouter build_router(const RelayServices& services, net::WebSocketHandler websocket) {
  net::HttpRouter router;
  for (const std::string_view prefix : {std::string_view(), kRelayApiPrefix}) {
    add_routes(router, services, websocket, prefix);
  }
  router.set_body_limit(kRelayBodyLimit);
  return router;
}

RunningRelayHandle& RunningRelayHandle::operator=(RunningRelayHandle&& other) noexcept {
  if (this != &other) {
    stop();
    services_ = std::move(other.services_);
    server_ = std::move(other.server_);
    local_ip_ = std::move(other.local_ip_);
    port_ = other.port_;
  }
  return *this;
}

RunningRelayHandle::~RunningRelayHandle() { stop(); }

std::optional<std::string> RunningRelayHandle::lan_url() const { return lan_url_for_port(port_); }

// The database thread ends with the server, so no answer of its comes after
// the run time the sessions live on is gone; a session still closing runs
// its last calls by itself.
void RunningRelayHandle::stop() const {
  server_.stop();
  if (services_.database) {
    services_.database->end();
  }
}

std::optional<std::string> RunningRelayHandle::failure() const { return server_.failure(); }

std::expected<RunningRelayHandle, RelayStartError> start_relay_server(
    const boost::asio::any_io_executor& executor, std::string_view bind_address,
    const std::optional<std::filesystem::path>& database_path, std::optional<std::string_view> access_token,
    RelayServerOptions options) {
  auto state = BlindRelayState::open(database_path, access_token, options.state);
  if (!state) {
    return std::unexpected(RelayStartError{RelayStartError::Kind::Database, state.error().to_string()});
  }
  auto listener = net::HttpListener::bind(executor, bind_address);
  if (!listener) {
    return std::unexpected(RelayStartError{RelayStartError::Kind::Socket, std::move(listener.error().message)});
  }
  std::string local_ip = listener->address();
  const std::uint16_t port = listener->port();

  // Writes waiting together share one transaction; each answer goes out
  // only once the commit that holds it is on disk. The flush to disk runs
  // beside the next batch's work instead of holding it up. Envelopes that
  // were acknowledged leave the files once the relay rests.
  auto log_keeper = state->flush_commits_separately();
  if (!log_keeper) {
    return std::unexpected(RelayStartError{RelayStartError::Kind::Database, log_keeper.error().to_string()});
  }
  std::function<sqlite::Result<void>()> flush;
  std::function<void()> at_rest;
  if (*log_keeper) {
    auto keeper = std::make_shared<LogKeeper>(std::move(**log_keeper));
    flush = [keeper] { return keeper->flush(); };
    at_rest = [keeper] { keeper->erase_deleted(); };
  }
  WriteBatching batching{.begin = [batch_state = *state]() mutable { return batch_state.begin_write_batch(); },
                         .commit = [batch_state = *state]() mutable { return batch_state.commit_write_batch(); },
                         .flush = std::move(flush),
                         .max_jobs = options.database_batch_jobs,
                         .at_rest = std::move(at_rest)};
  RelayServices services{
      .state = std::move(*state),
      .database = std::make_shared<DatabaseThread>(std::move(batching)),
      .rate_limit = std::make_shared<AddressRateLimit>(*options.state.clock, options.rate_limit),
  };
  WsSessionOptions sessions = std::move(options.sessions);
  sessions.database = services.database;
  net::WebSocketHandler websocket = [state = services.state, sessions](net::ServerWebSocket socket) {
    return handle_ws_connection(std::move(socket), state, sessions);
  };
  auto server = net::HttpServerControl::serve(std::move(*listener), build_router(services, std::move(websocket)),
                                              options.http, options.connections);
  return RunningRelayHandle(std::move(services), std::move(server), std::move(local_ip), port);
}

}  // namespace quorvane::relay
