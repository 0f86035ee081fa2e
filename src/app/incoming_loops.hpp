#pragma once
// The loops that carry what the transports deliver into the vault: one per
// main relay connection, one per LAN node, one per workspace server
// connection. Each takes one item at a time, so a connection's items are
// handled in arrival order, and ends when its queue closes (its transport
// was stopped). An envelope from a relay is acknowledged only once it was
// kept or can never be kept; otherwise the relay delivers it again.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include <boost/asio/any_io_executor.hpp>

#include "app/app_log.hpp"
#include "app/app_state.hpp"
#include "app/auto_flush.hpp"
#include "app/held_event_release.hpp"
#include "app/in_flight_tasks.hpp"
#include "app/lan_flush.hpp"
#include "app/page_events.hpp"
#include "app/serial_runs.hpp"
#include "common/unbounded_queue.hpp"
#include "crypto/envelope.hpp"
#include "crypto/identity.hpp"
#include "net/lan_node.hpp"
#include "net/relay_connection.hpp"
#include "net/relay_http_client.hpp"
#include "net/relay_listener.hpp"
#include "store/store_error.hpp"

namespace quorvane::app {

// What every loop holds of the application.
struct LoopCommon {
  PageEvents events;
  std::shared_ptr<Guarded<store::ChatVault>> vault;
  std::shared_ptr<EnvelopeAudit> envelope_audit;
  const Clock* clock;  // outlives the loops (it outlives the state)
  std::shared_ptr<RepeatedDeliveries> repeats;  // a repeat is answered once
  HeldEventRelease held_release;  // kept workspace events a commit made due
  // Copies an incoming commit kept (a change made again, posts sealed again) go at once.
  std::shared_ptr<Guarded<std::function<void(const SpaceResendCause&)>>> space_resends;

  static LoopCommon of(AppState& state, const PageEvents& events);
};

// The main relay's road as another loop asks it to carry what an envelope
// asked back: a direct conversation goes by the main relay (or the LAN),
// never by a workspace's server.
struct MainRelayRoad {
  AutoFlush flush;
  std::shared_ptr<Guarded<RelayStatus>> status;  // the flush waits for the connection to come up
  std::shared_ptr<InFlightTasks> tasks;          // fetching the bundles a fresh session waits for
  LogWriter log;
  net::RelayClientConfig relay_client;

  static MainRelayRoad of(AppState& state, const PageEvents& events);
};

struct MainRelayLoop {
  LoopCommon common;
  MainRelayRoad road;  // its flushes, as another loop asks for them too
  std::shared_ptr<Guarded<RelayStatus>> relay_status;
  std::shared_ptr<Guarded<ServerInfo>> server_info;
  std::shared_ptr<Guarded<std::unordered_set<std::string>>> online_peers;
  std::shared_ptr<Guarded<std::optional<net::RelayWsHandle>>> relay_ws;  // receipts and the auto-flush
  std::shared_ptr<RelayHandovers> handovers;  // what the relay's answers settle
  std::shared_ptr<FullRelayQueues> full_queues;  // what the relay's refusals mark
  // The loop's run was overtaken once the count moves past `stops`.
  std::shared_ptr<const std::atomic<std::uint64_t>> transport_stops;
  std::uint64_t stops = 0;
  net::EnvelopeAnswers answers;  // of this loop's own connection
  net::RelayEventReceiver events_rx;
  // Kept workspace copies routed through this relay go again when it comes up.
  std::shared_ptr<Guarded<std::function<void(const SpaceResendCause&)>>> space_resends;
  // How long refused envelopes wait for a sign of room before the flush is
  // tried anyway: first, and at most after doubling.
  std::chrono::milliseconds room_retry_first{2'000};
  std::chrono::milliseconds room_retry_last{120'000};

  // The loop of the main relay connection of `state`, for the run counted by `stops`.
  static MainRelayLoop of(AppState& state, const PageEvents& events, std::uint64_t stops,
                          net::EnvelopeAnswers answers, net::RelayEventReceiver events_rx);
};

struct SpaceServerLoop {
  LoopCommon common;
  MainRelayRoad main_road;  // receipts and what else the envelopes ask back
  net::EnvelopeAnswers answers;
  net::RelayEventReceiver events_rx;
  std::shared_ptr<std::atomic<bool>> connected;  // of the connection's entry in `relay_ws_by_url`
  std::string url;                               // the server's, as the connection was made to it
  std::shared_ptr<RelayHandovers> handovers;     // what the server's answers settle
  // The workspace copies routed through this server go again when it comes up.
  std::shared_ptr<Guarded<std::function<void(const SpaceResendCause&)>>> space_resends;
};

// Besides the envelopes, the LAN loop watches the discovery table: a peer
// that comes (back) gets what waits for it, and every `retry_period` the
// peers something waits for are tried again.
struct LanLoop {
  LoopCommon common;
  UnboundedReceiver<crypto::WireEnvelope> envelopes_rx;
  std::shared_ptr<net::LanEnvelopeAnswers> answers;  // the node's senders wait for these; may be null
  LanFlush flush;                                     // receipts and whatever else waits go this way
  // A member that came (back) gets the workspace copies kept for it.
  std::shared_ptr<Guarded<std::function<void(const SpaceResendCause&)>>> space_resends;
  std::chrono::milliseconds watch_period{2'000};
  std::chrono::milliseconds retry_period{30'000};
};

void spawn_main_relay_loop(const boost::asio::any_io_executor& executor, MainRelayLoop loop);
void spawn_space_server_loop(const boost::asio::any_io_executor& executor, SpaceServerLoop loop);
void spawn_lan_loop(const boost::asio::any_io_executor& executor, LanLoop loop);

// True for a store failure that may pass (the vault locked or busy, a full
// disk, an I/O error): the envelope is left with the relay for another
// delivery. Every other failure (a duplicate, content that does not open, a
// refused sender) is final, and the envelope is acknowledged.
bool is_transient_store_failure(const store::StoreError& error);

}  // namespace quorvane::app
