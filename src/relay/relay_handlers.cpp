/*
 * Turns HTTP requests into calls on the shared relay state and the results into HTTP answers.
 * Checks run first on the serving thread, and the first that fails returns its answer at once;
 * what remains is packed into a job with its own copy of the state and awaited on the database
 * thread. Those copies have to share their data, since a challenge issued through one is consumed
 * through another. Sending an envelope has one more step after its job: live delivery, back in the
 * awaiting coroutine.
 */
#include "relay/relay_handlers.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/json/codec.hpp"
#include "net/bundle_registration.hpp"
#include "net/envelope_request.hpp"
#include "net/peer_id.hpp"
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
constexpr std::uint16_t kContentTooLarge = 413;
constexpr std::uint16_t kTooManyRequests = 429;
constexpr std::uint16_t kServerError = 500;

HttpResponse database_failure(const sqlite::SqliteError& error) {
  return HttpResponse::text(kServerError, error.to_string());
}

// The caller's budget for a route anyone may call; the 429 answer when spent.
std::optional<HttpResponse> over_budget(const RelayServices& services, const HttpRequest& request) {
  // Budgets are counted per remote address, and a null limiter lets everything through. The
  // handlers ask before parsing, so malformed requests and wrong tokens cost budget too.
  if (services.rate_limit && !services.rate_limit->try_acquire(request.remote_address)) {
    return HttpResponse::text(kTooManyRequests, kRateLimited);
  }
  return std::nullopt;
}

}  // namespace

// The envelope must not be null, and the caller must not read it afterwards, as a successful
// queueing moves its contents on. The services are held by reference, so they have to outlive the
// awaited call.
asio::awaitable<sqlite::Result<DeliveryOutcome>> enqueue_committed(const RelayServices& services,
                                                                  std::shared_ptr<crypto::WireEnvelope> envelope) {
  // The job holds its own share of the envelope, which keeps it alive while the database thread
  // reads it.
  auto job = [state = services.state, envelope]() mutable { return state.enqueue_envelope(*envelope); };
  auto outcome = co_await on_database(*services.database, std::move(job));
  // The job only read the envelope, and is done with it once answered.
  if (outcome && !outcome->refused) {
    outcome->delivered_live = services.state.deliver_live(std::move(*envelope));
  }
  co_return outcome;
}

std::expected<void, HttpResponse> check_http_token(const BlindRelayState& state, const HttpRequest& request) {
  std::optional<std::string_view> presented = request.header(net::kRelayTokenHeader);
  // An unreadable value is dropped rather than refused here, which leaves the decision to the
  // state: a relay without a token still accepts the request.
  if (presented && !is_visible_header_value(*presented)) {
    presented.reset();
  }
  if (!state.verify_access_token(presented)) {
    return std::unexpected(HttpResponse::text(kUnauthorized, kTokenRefusal));
  }
  return {};
}

// The services come by value so that the coroutine frame owns them across suspension. The request
// is only a reference, and the handlers in this file that use it finish with it before waiting for
// the database.
asio::awaitable<HttpResponse> handle_health(RelayServices services, HttpRequest& /*request*/) {
  // The counts are SQLite queries.
  auto job = [state = services.state] { return state.health(); };
  const net::RelayHealthResponse health = co_await read_on_database(*services.database, std::move(job));
  co_return HttpResponse::json(kOk, json::to_compact(health));
}

HttpResponse handle_challenge(const RelayServices& services, HttpRequest& request) {
  if (auto refusal = over_budget(services, request)) {
    return std::move(*refusal);
  }
  // The services are const here, so the challenge is issued through a copy of the state.
  BlindRelayState state = services.state;
  auto body = net::read_json_body<net::ChallengeRequest>(request);
  if (!body) {
    return std::move(body.error());
  }
  if (auto allowed = check_http_token(state, request); !allowed) {
    return std::move(allowed.error());
  }
  if (!net::is_peer_id_form(body->peer_id)) {
    return HttpResponse::text(kBadRequest, kInvalidPeerId);
  }
  return HttpResponse::json(kOk, json::to_compact(state.issue_challenge(body->peer_id)));
}

asio::awaitable<HttpResponse> handle_register_bundle(RelayServices services, HttpRequest& request) {
  if (auto refusal = over_budget(services, request)) {
    co_return std::move(*refusal);
  }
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
  // The body is moved into the job only now, because the verification above still reads the bundle
  // and signature.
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
  if (auto refusal = over_budget(services, request)) {
    co_return std::move(*refusal);
  }
  std::string peer_id(request.path_param("peer_id"));
  if (auto allowed = check_http_token(services.state, request); !allowed) {
    co_return std::move(allowed.error());
  }
  // Read before the job is built, so the database thread never touches the request.
  const bool take_key = request.method != net::HttpMethod::Head;
  auto job = [state = services.state, peer_id = std::move(peer_id), take_key]() mutable {
    return take_key ? state.fetch_bundle(peer_id) : state.peek_bundle(peer_id);
  };
  // Taking a one-time key changes the database, so this goes through on_database rather than
  // read_on_database, also when the job merely peeks.
  const auto bundle = co_await on_database(*services.database, std::move(job));
  if (!bundle) {
    co_return database_failure(bundle.error());
  }
  // Two layers are unwrapped: the outer one reports a database error (500), the inner one is empty
  // when no bundle is stored (404).
  if (!*bundle) {
    co_return HttpResponse::text(kNotFound, kBundleNotFound);
  }
  co_return HttpResponse::json(kOk, json::to_compact(**bundle));
}

asio::awaitable<HttpResponse> handle_directory(RelayServices services, HttpRequest& request) {
  if (auto refusal = over_budget(services, request)) {
    co_return std::move(*refusal);
  }
  // The result has two layers as well: an error means an unreadable query string, while a missing
  // q is a success without a value and searches with empty text.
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
  const auto entries = co_await read_on_database(*services.database, std::move(job));
  if (!entries) {
    co_return database_failure(entries.error());
  }
  co_return HttpResponse::json(kOk, json::to_compact(*entries));
}

// No address budget is taken here; the sender has to sign, and limits come back as a refusal from
// the queue.
asio::awaitable<HttpResponse> handle_send_envelope(RelayServices services, HttpRequest& request) {
  auto body = net::read_json_body<net::SendEnvelopeRequest>(request);
  if (!body) {
    co_return std::move(body.error());
  }
  if (auto allowed = check_http_token(services.state, request); !allowed) {
    co_return std::move(allowed.error());
  }
  // A body longer than any request may be was refused on its head already;
  // one within that bound may still carry a payload no relay takes.
  if (body->envelope.payload_b64.size() > net::kMaxEnvelopePayloadB64Bytes) {
    co_return HttpResponse::text(kContentTooLarge, kPayloadTooLarge);
  }
  if (auto verified = net::verify_envelope_request(*body); !verified) {
    co_return HttpResponse::text(kUnauthorized, verified.error().to_string());
  }
  if (!net::is_peer_id_form(body->envelope.to_peer_id)) {
    co_return HttpResponse::text(kBadRequest, kInvalidRecipient);
  }
  // The id is copied before the next line moves the envelope out of the body; read later, it could
  // be empty.
  net::SendEnvelopeResponse answer{.envelope_id = body->envelope.id};
  auto envelope = std::make_shared<crypto::WireEnvelope>(std::move(body->envelope));
  const auto outcome = co_await enqueue_committed(services, envelope);
  if (!outcome) {
    co_return database_failure(outcome.error());
  }
  // A refusal is a successful database call with a reason in it, so it is tested apart from the
  // error above and answered with 429, not 500.
  if (outcome->refused) {
    co_return HttpResponse::text(kTooManyRequests, refusal_text(*outcome->refused));
  }
  answer.delivered_live = outcome->delivered_live;
  answer.queued_offline = outcome->queued_offline;
  co_return HttpResponse::json(kOk, json::to_compact(answer));
}

}  // namespace quorvane::relay
