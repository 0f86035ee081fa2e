#include "net/lan_node.hpp"

#include "net/envelope_request.hpp"
#include "net/request_checks.hpp"
#include "net/stop_fanout.hpp"

namespace quorvane::net {

HttpResponse handle_lan_bundle(const LanHttpState& state) {
  auto bundle = state.bundle_provider();
  if (!bundle) {
    return HttpResponse::empty(503);
  }
  return HttpResponse::json(200, json::to_compact(*bundle));
}

HttpResponse handle_lan_envelope(LanHttpState& state, const HttpRequest& request) {
  auto submission = read_json_body<SendEnvelopeRequest>(request);
  if (!submission) {
    return std::move(submission.error());
  }
  if (!verify_envelope_request(*submission)) {
    return HttpResponse::empty(401);
  }
  if (!state.envelope_tx.send(std::move(submission->envelope))) {
    return HttpResponse::empty(503);
  }
  return HttpResponse::empty(202);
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
  auto peers = std::make_shared<LanPeerTable>(*options.clock);
  auto stop = std::make_shared<StopFanout>();

  auto state = std::make_shared<LanHttpState>(LanHttpState{std::move(bundle_provider), std::move(envelope_tx)});
  HttpRouter router;
  router.set_body_limit(kLanBodyLimitBytes);
  router.get("/lan/bundle", [state](HttpRequest&) { return handle_lan_bundle(*state); });
  router.post("/lan/envelope", [state](HttpRequest& request) { return handle_lan_envelope(*state, request); });
  auto server = HttpServerControl::serve(std::move(*listener), std::move(router));
  stop->on_stop([server] { server.stop(); });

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
