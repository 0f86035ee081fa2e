#include "net/relay_listener.hpp"

#include <chrono>
#include <random>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include "net/async_wait.hpp"
#include "net/http_sync_session.hpp"
#include "net/relay_http_client.hpp"
#include "net/ws_session.hpp"

namespace quorvane::net {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kPollingTransport = "http-sync";

// Everything the listener owns for its whole life.
struct Listener {
  std::string base_url;
  std::optional<std::string> token;
  crypto::IdentityKeyPair identity;
  RelayEventSender events;
  RelayOutboundReceiver outbound;
  ShutdownReceiver shutdown;
  RelayClientConfig config;
  Backoff backoff;
  std::minstd_rand random;

  void report(RelayConnectionEvent::Variant event) { events.send(RelayConnectionEvent{std::move(event)}); }

  // Live envelopes still queued when the listener ends never reached a
  // relay: the owner hears of each as of one the relay did not take, so
  // its message waits to be sent again instead of standing as sent. The
  // listener ends right after, on this strand, and later sends fail.
  void report_unsent() {
    while (auto item = outbound.try_receive()) {
      if (auto* live = std::get_if<RelayWsOutbound::LiveEnvelope>(&item->value)) {
        report(RelayConnectionEvent::EnvelopeNotQueued{.envelope_id = std::move(live->envelope.id),
                                                       .to_peer_id = std::move(live->envelope.to_peer_id),
                                                       .why = RelayConnectionEvent::NotTaken::NotReached});
      }
    }
  }

  // Completes once a stop is requested; changes to false are only marked seen.
  asio::awaitable<void> stop_seen() {
    for (;;) {
      co_await wait_until_ready(shutdown);
      if (stop_requested(shutdown)) {
        co_return;
      }
      shutdown.mark_seen();
    }
  }

  // The back-off wait; false when a stop ended it.
  asio::awaitable<bool> back_off() {
    const auto until = Clock::now() + config.timing.backoff_unit * backoff.units();
    const std::vector<WaitSource> sources{change_source(shutdown), deadline_source(until)};
    if (co_await wait_first(sources, random) == 0) {
      shutdown.mark_seen();
      if (stop_requested(shutdown)) {
        co_return false;
      }
    }
    backoff.grow();
    co_return true;
  }

  asio::awaitable<SessionResult> run_session(const AutoConnected& probed) {
    RelaySessionIo io{identity, events, outbound, shutdown};
    if (probed.health.transport == kPollingTransport) {
      co_return co_await run_http_sync_session(probed.client, probed.health.service, io);
    }
    co_return co_await run_single_ws_session(probed.client.ws_url(), token, probed.health.service, io, config);
  }

  asio::awaitable<void> run() {
    for (;;) {
      if (stop_requested(shutdown)) {
        co_return;
      }
      // The probe races the stop, so a stop never waits for a slow relay.
      auto probe = co_await (RelayHttpClient::connect_auto(base_url, token, config) || stop_seen());
      if (probe.index() == 1) {
        co_return;
      }
      auto& probed = std::get<0>(probe);
      if (!probed) {
        report(RelayConnectionEvent::Disconnected{probed.error().to_string()});
      } else {
        backoff.reset();
        auto ended = co_await run_session(*probed);
        if (ended) {
          co_return;
        }
        report(RelayConnectionEvent::Disconnected{std::move(ended.error())});
      }
      if (!co_await back_off()) {
        co_return;
      }
    }
  }
};

asio::awaitable<void> listen(Listener listener) {
  co_await listener.run();
  listener.report_unsent();
}

}  // namespace

bool RelayWsHandle::send_live_envelope(crypto::WireEnvelope envelope) {
  return outbound_tx.send(RelayWsOutbound{RelayWsOutbound::LiveEnvelope{std::move(envelope)}});
}

bool RelayWsHandle::send_typing(std::string to_peer_id, bool is_typing) {
  return outbound_tx.send(RelayWsOutbound{RelayWsOutbound::Typing{std::move(to_peer_id), is_typing}});
}

bool EnvelopeAnswers::acknowledge(std::string envelope_id) {
  return outbound_.send(RelayWsOutbound{RelayWsOutbound::Acknowledge{std::move(envelope_id)}});
}

bool EnvelopeAnswers::release(std::string envelope_id) {
  return outbound_.send(RelayWsOutbound{RelayWsOutbound::Release{std::move(envelope_id)}});
}

NetResult<RelayWsHandle> spawn_relay_ws_listener(const asio::any_io_executor& executor, std::string base_url,
                                                 std::optional<std::string> token, crypto::IdentityKeyPair identity,
                                                 RelayEventSender events, RelayClientConfig config) {
  if (auto valid = RelayHttpClient::with_token(base_url, token, config); !valid) {
    return std::unexpected(valid.error());
  }
  auto [shutdown_tx, shutdown_rx] = make_watch(false);
  auto [outbound_tx, outbound_rx] = make_unbounded_queue<RelayWsOutbound>();
  Listener listener{std::move(base_url),   std::move(token),       std::move(identity),
                    std::move(events),     std::move(outbound_rx), std::move(shutdown_rx),
                    std::move(config),     Backoff{},              std::minstd_rand{std::random_device{}()}};
  // One strand per connection: the session's reader and loop share its socket.
  asio::co_spawn(asio::make_strand(executor), listen(std::move(listener)), asio::detached);
  return RelayWsHandle{std::move(shutdown_tx), std::move(outbound_tx)};
}

}  // namespace quorvane::net
