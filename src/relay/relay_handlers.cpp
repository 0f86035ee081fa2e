#include "relay/relay_handlers.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/json/codec.hpp"
#include "net/bundle_registration.hpp"
#include "net/envelope_request.hpp"
#include "net/relay_bodies.hpp"
#include "net/relay_http_client.hpp"
#include "net/request_checks.hpp"
#include "relay/access_token.hpp"
#include "relay/database_call.hpp"
#include "relay/form_query.hpp"

namespace quorvane::relay {

namespace asio = boost::asio;
using net::HttpRequest;
using net::HttpResponse;

namespace {

constexpr std::uint16_t kOk = 200;
constexpr std::uint16_t kBadRequest = 400;
constexpr std::uint16_t kUnauthorized = 401;
constexpr std::uint16_t kNotFound = 404;
constexpr std::uint16_t kServerError = 500;

HttpResponse database_failure(const sqlite::SqliteError& error) {
  return HttpResponse::text(kServerError, error.to_string());
}

}  // namespace

std::expected<void, HttpResponse> check_http_token(const BlindRelayState& state, const HttpRequest& request) {
  std::optional<std::string_view> presented = request.header(net::kRelayTokenHeader);
  if (presented && !is_visible_header_value(*presented)) {
    presented.reset();
  }
  if (!state.verify_access_token(presented)) {
    return std::unexpected(HttpResponse::text(kUnauthorized, kTokenRefusal));
  }
  return {};
}

asio::awaitable<HttpResponse> handle_health(RelayServices services, HttpRequest& /*request*/) {
  // The counts are SQLite queries.
  auto job = [state = services.state] { return state.health(); };
  const net::RelayHealthResponse health = co_await on_database(*services.database, std::move(job));
  co_return HttpResponse::json(kOk, json::to_compact(health));
}

HttpResponse handle_challenge(BlindRelayState state, HttpRequest& request) {
  auto body = net::read_json_body<net::ChallengeRequest>(request);
  if (!body) {
    return std::move(body.error());
  }
  if (auto allowed = check_http_token(state, request); !allowed) {
    return std::move(allowed.error());
  }
  return HttpResponse::json(kOk, json::to_compact(state.issue_challenge(body->peer_id)));
}

asio::awaitable<HttpResponse> handle_register_bundle(RelayServices services, HttpRequest& request) {
  auto body = net::read_json_body<net::RegisterBundleRequest>(request);
  if (!body) {
    co_return std::move(body.error());
  }
  if (auto allowed = check_http_token(services.state, request); !allowed) {
    co_return std::move(allowed.error());
  }
  // The challenge is used up here, whatever the checks below decide.
  const auto nonce = services.state.consume_challenge(body->challenge_id, body->bundle.peer_id);
  if (!nonce) {
    co_return HttpResponse::text(kUnauthorized, kChallengeRefusal);
  }
  if (auto verified = net::verify_bundle_registration(body->bundle, *nonce, body->signature_b64); !verified) {
    co_return HttpResponse::text(kUnauthorized, verified.error().to_string());
  }
  auto job = [state = services.state, registration = std::move(*body)]() mutable {
    return state.store_bundle(registration.bundle, registration.opks, registration.discoverable);
  };
  const sqlite::Result<void> stored = co_await on_database(*services.database, std::move(job));
  if (!stored) {
    co_return database_failure(stored.error());
  }
  co_return HttpResponse::empty(kOk);
}

asio::awaitable<HttpResponse> handle_fetch_bundle(RelayServices services, HttpRequest& request) {
  std::string peer_id(request.path_param("peer_id"));
  if (auto allowed = check_http_token(services.state, request); !allowed) {
    co_return std::move(allowed.error());
  }
  auto job = [state = services.state, peer_id = std::move(peer_id)]() mutable { return state.fetch_bundle(peer_id); };
  const auto bundle = co_await on_database(*services.database, std::move(job));
  if (!bundle) {
    co_return database_failure(bundle.error());
  }
  if (!*bundle) {
    co_return HttpResponse::text(kNotFound, kBundleNotFound);
  }
  co_return HttpResponse::json(kOk, json::to_compact(**bundle));
}

asio::awaitable<HttpResponse> handle_directory(RelayServices services, HttpRequest& request) {
  auto query = form_query_value(request.query, "q");
  if (!query) {
    co_return HttpResponse::text(kBadRequest, "Failed to deserialize query string: " + query.error());
  }
  if (auto allowed = check_http_token(services.state, request); !allowed) {
    co_return std::move(allowed.error());
  }
  auto job = [state = services.state, text = query->value_or(std::string())]() mutable {
    return state.search_directory(text);
  };
  const auto entries = co_await on_database(*services.database, std::move(job));
  if (!entries) {
    co_return database_failure(entries.error());
  }
  co_return HttpResponse::json(kOk, json::to_compact(*entries));
}

asio::awaitable<HttpResponse> handle_send_envelope(RelayServices services, HttpRequest& request) {
  auto body = net::read_json_body<net::SendEnvelopeRequest>(request);
  if (!body) {
    co_return std::move(body.error());
  }
  if (auto allowed = check_http_token(services.state, request); !allowed) {
    co_return std::move(allowed.error());
  }
  if (auto verified = net::verify_envelope_request(*body); !verified) {
    co_return HttpResponse::text(kUnauthorized, verified.error().to_string());
  }
  net::SendEnvelopeResponse answer{.envelope_id = body->envelope.id};
  auto job = [state = services.state, envelope = std::move(body->envelope)]() mutable {
    return state.enqueue_and_deliver(std::move(envelope));
  };
  const auto outcome = co_await on_database(*services.database, std::move(job));
  if (!outcome) {
    co_return database_failure(outcome.error());
  }
  answer.delivered_live = outcome->delivered_live;
  answer.queued_offline = outcome->queued_offline;
  co_return HttpResponse::json(kOk, json::to_compact(answer));
}

}  // namespace quorvane::relay
