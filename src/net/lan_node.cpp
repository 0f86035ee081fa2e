/*
 * Assembles a LAN node: it binds the HTTP listener, puts two routes on it and ties the server and
 * both beacon tasks to one stop signal. A bundle request crosses to a single worker thread and
 * comes back to its own executor with the answer. A posted envelope is parsed, verified and queued
 * for the application; with `answers` set, the request then waits on a ticket until the
 * application reports or the timeout passes. The listener has to come first, because the beacons
 * announce its port.
 */
#include "net/lan_node.hpp"

#include <atomic>
#include <exception>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/async_wait.hpp"
#include "net/envelope_request.hpp"
#include "net/request_checks.hpp"
#include "net/stop_fanout.hpp"

namespace quorvane::net {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Where the bundle provider runs: one thread of its own, with a bound on the
// requests waiting for it.
struct BundleWorker {
  explicit BundleWorker(std::size_t limit) : max_waiting(limit) {}
  asio::thread_pool pool{1};
  // Includes the request being served, since the count drops only when the caller has its answer
  // back.
  std::atomic<std::size_t> waiting{0};
  const std::size_t max_waiting;
};

// Runs `call()` on the worker's thread and resumes the caller on its own executor.
template <class Call>
asio::awaitable<std::invoke_result_t<Call&>> on_worker(BundleWorker& worker, Call call) {
  using Result = std::invoke_result_t<Call&>;
  // The completion signature carries the result and no error, so a failure of `call` has to be
  // expressed in its return value.
  return asio::async_initiate<const asio::use_awaitable_t<>, void(Result)>(
      [&worker](auto handler, Call work) {
        asio::post(worker.pool, [handler = std::move(handler), work = std::move(work)]() mutable {
          Result result = work();
          auto executor = asio::get_associated_executor(handler);
          // Invoking the handler right here would resume the coroutine on the worker's only thread
          // and hold up the requests queued behind it.
          asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
      },
      asio::use_awaitable, std::move(call));
}

asio::awaitable<HttpResponse> serve_lan_bundle(std::shared_ptr<LanHttpState> state,
                                               std::shared_ptr<BundleWorker> worker) {
  // Counting first and comparing the old value leaves no gap between check and entry: with a limit
  // of 8, requests that see 0 to 7 go on, and one that sees 8 takes its count back.
  if (worker->waiting.fetch_add(1) >= worker->max_waiting) {
    worker->waiting.fetch_sub(1);
    co_return HttpResponse::text(503, kLanBundleBusy);
  }
  auto call = [state]() -> HttpResponse {
    // An exception leaving a pool task would end the process, so a throwing provider answers like
    // one without a bundle.
    try {
      return handle_lan_bundle(*state);
    } catch (const std::exception&) {
      return HttpResponse::empty(503);
    }
  };
  HttpResponse answer = co_await on_worker(*worker, std::move(call));
  worker->waiting.fetch_sub(1);
  co_return answer;
}

}  // namespace

HttpResponse handle_lan_bundle(const LanHttpState& state) {
  auto bundle = state.bundle_provider();
  if (!bundle) {
    return HttpResponse::empty(503);
  }
  return HttpResponse::json(200, json::to_compact(*bundle));
}

void LanEnvelopeAnswers::answer(const std::string& envelope_id, bool kept) {
  std::optional<UnboundedSender<bool>> waiter;
  {
    const std::scoped_lock lock(mutex_);
    // Serials grow, so the first entry from (id, 0) on is the oldest ticket for that id. With
    // tickets 3 and 5 open for "env-1", one answer completes 3 and leaves 5 waiting.
    auto first = waiting_.lower_bound({envelope_id, 0});
    if (first == waiting_.end() || first->first.first != envelope_id) {
      return;
    }
    // Moved out so that the send happens after the lock is released.
    waiter.emplace(std::move(first->second));
    waiting_.erase(first);
  }
  waiter->send(kept);
}

// The serial keeps two posts of the same envelope id apart, each with its own queue.
LanEnvelopeAnswers::Ticket LanEnvelopeAnswers::expect(const std::string& envelope_id) {
  auto [tx, rx] = make_unbounded_queue<bool>();
  const std::scoped_lock lock(mutex_);
  const std::uint64_t serial = next_serial_++;
  waiting_.emplace(std::pair{envelope_id, serial}, std::move(tx));
  return Ticket{serial, std::move(rx)};
}

// Does nothing for a ticket already answered, so the caller need not know which came first.
void LanEnvelopeAnswers::forget(const std::string& envelope_id, std::uint64_t serial) {
  const std::scoped_lock lock(mutex_);
  waiting_.erase({envelope_id, serial});
}

asio::awaitable<HttpResponse> handle_lan_envelope(std::shared_ptr<LanHttpState> state, HttpRequest& request) {
  auto submission = read_json_body<SendEnvelopeRequest>(request);
  if (!submission) {
    co_return std::move(submission.error());
  }
  if (!verify_envelope_request(*submission)) {
    co_return HttpResponse::empty(401);
  }
  // Comes after the signature check, so an envelope that does not verify gets 401 even when the
  // queue is full.
  if (state->envelope_tx.queued() >= state->max_queued_envelopes) {
    co_return HttpResponse::text(429, kLanInboxFull);
  }
  if (!state->answers) {
    co_return state->envelope_tx.send(std::move(submission->envelope)) ? HttpResponse::empty(202)
                                                                       : HttpResponse::empty(503);
  }
  // The ticket comes first: the application may answer before this waits.
  const std::string envelope_id = submission->envelope.id;
  // The id is a copy because the send below moves the envelope away and `forget` still needs it.
  auto ticket = state->answers->expect(envelope_id);
  if (!state->envelope_tx.send(std::move(submission->envelope))) {
    state->answers->forget(envelope_id, ticket.serial);
    co_return HttpResponse::empty(503);
  }
  (void)co_await (wait_until_ready(ticket.answer_rx) || sleep_for(state->answer_timeout));
  // Forgotten before the queue is read: later answers no longer find this ticket, while one that
  // has already arrived counts even if the timeout ended the wait.
  state->answers->forget(envelope_id, ticket.serial);
  const std::optional<bool> kept = ticket.answer_rx.try_receive();
  // After a timeout `kept` is empty, which ends like an answer of false.
  if (kept && *kept) {
    co_return HttpResponse::empty(202);
  }
  co_return HttpResponse::text(503, kLanNotKept);
}

NetResult<LanP2pHandle> start_lan_p2p_node(const boost::asio::any_io_executor& executor,
                                           crypto::IdentityKeyPair identity, std::string display_name,
                                           BundleProvider bundle_provider,
                                           UnboundedSender<crypto::WireEnvelope> envelope_tx, LanNodeOptions options) {
  auto listener = HttpListener::bind(executor, options.http_bind_address);
  if (!listener) {
    return std::unexpected(NetError::Io{listener.error().message});
  }
  const std::uint16_t http_port = listener->port();
  if (http_port == 0) {
    return std::unexpected(NetError::Io{"could not read the listener's local address"});
  }

  auto [shutdown_tx, shutdown_rx] = make_watch(false);
  auto peers = std::make_shared<LanPeerTable>(*options.clock, options.max_discovered_peers);
  // Entered before the receiver starts, so the table knows the contacts when the first beacon
  // arrives.
  for (auto& peer_id : options.preferred_peers) peers->prefer(std::move(peer_id));
  auto stop = std::make_shared<StopFanout>();

  auto state = std::make_shared<LanHttpState>(LanHttpState{std::move(bundle_provider), std::move(envelope_tx),
                                                           options.max_queued_envelopes, std::move(options.answers),
                                                           options.answer_timeout});
  auto worker = std::make_shared<BundleWorker>(options.max_waiting_bundle_requests);
  HttpRouter router;
  router.set_body_limit(kLanBodyLimitBytes);
  router.route_async(HttpMethod::Get, "/lan/bundle",
                     [state, worker](HttpRequest&) { return serve_lan_bundle(state, worker); });
  router.route_async(HttpMethod::Post, "/lan/envelope",
                     [state](HttpRequest& request) { return handle_lan_envelope(state, request); },
                     RequestBody::Json);
  auto server = HttpServerControl::serve(std::move(*listener), std::move(router));
  stop->on_stop([server] { server.stop(); });

  // Read before the identity is moved into the beacon sender.
  const std::string own_peer_id = identity.peer_id();
  LanDiscoverySettings discovery;
  discovery.port = options.discovery_port.value_or(kDefaultLanDiscoveryPort);
  discovery.beacon_destinations = std::move(options.beacon_destinations);
  discovery.beacon_period = options.beacon_period;
  spawn_beacon_receiver(executor, own_peer_id, peers, discovery.port, *stop);
  spawn_beacon_sender(executor, std::move(identity), std::move(display_name), http_port, discovery, *options.clock,
                      *stop);

  trigger_on_shutdown(executor, std::move(shutdown_rx), stop);
  return LanP2pHandle{std::move(peers), std::move(shutdown_tx), http_port};
}

}  // namespace quorvane::net
