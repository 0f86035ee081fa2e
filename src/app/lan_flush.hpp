#pragma once
// Sending what waits for one peer over the LAN once the peer is known to be
// there: a fresh beacon, an envelope from it, a message of ours that went
// through, the LAN node's start. A session a restore marked to start afresh
// starts first (its bundle fetched from the peer's node when none is
// stored), and every session start not yet taken goes, then waiting messages go (each with the chunks of its file not
// yet confirmed), then the kept changes whose message went, then the kept
// receipts; each once, since the peer's node answers only after it kept the
// envelope. The first failure ends the run
// and the endpoint is remembered as failing for a while.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "app/app_log.hpp"
#include "app/app_state.hpp"
#include "app/page_events.hpp"
#include "net/lan_client.hpp"
#include "net/lan_peer_table.hpp"

namespace quorvane::app {

struct LanFlush {
  PageEvents events;
  std::shared_ptr<Guarded<store::ChatVault>> vault;
  std::shared_ptr<RelayHandovers> in_flight;  // shared with the relay's flush
  std::shared_ptr<EnvelopeAudit> envelope_audit;
  const Clock* clock;
  std::shared_ptr<net::LanPeerTable> peers;  // the LAN node's discovery table
  std::shared_ptr<LanEndpointFailures> failures;
  std::shared_ptr<KeyedSerialRuns> runs;
  std::shared_ptr<InFlightTasks> tasks;  // the exit cancels the runs
  net::LanClientTiming timing;
  LogWriter log;

  // The flush of `state`'s running LAN node; none when no node runs.
  static std::optional<LanFlush> of(AppState& state, const PageEvents& events);
};

// Starts a run for `peer_id` on `executor`, or has its running one go round again.
void spawn_lan_flush(const boost::asio::any_io_executor& executor, const LanFlush& flush, std::string peer_id);

// The peers of the discovery table that are new since the last look, or
// beacon from another endpoint (a restarted node).
class LanPeerWatch {
 public:
  std::vector<net::LanPeerInfo> fresh(const std::vector<net::LanPeerInfo>& listed);

 private:
  std::map<std::string, std::string, std::less<>> endpoint_of_;
};

// The peers that something waits for (a message, a change, a receipt, a
// session to start afresh or its start).
std::vector<std::string> peers_with_kept_items(Guarded<store::ChatVault>& vault);

}  // namespace quorvane::app
