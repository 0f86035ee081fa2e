#pragma once
// Re-sending queued outgoing direct messages each time the main relay's
// live connection comes up or answers: up to 25 messages nothing has
// delivered and not in flight, the oldest of each peer first with the peers
// taking turns, are handed to the live connection in the envelopes they
// were sealed into (one that waited for room is sealed now, if there is
// room), each with the chunks of its file not yet confirmed, then the 25
// oldest own changes (edits, deletions, reactions) not yet confirmed whose
// message is, then the 25 oldest receipts not yet confirmed, likewise.
// Peers whose queue at the relay is full are left for later. What goes
// stays queued, with its envelope, until the relay confirms it.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "app/app_state.hpp"
#include "app/page_events.hpp"
#include "app/serial_runs.hpp"
#include "store/retry_queue.hpp"

namespace quorvane::app {

inline constexpr std::uint32_t kAutoFlushBatch = 25;

struct AutoFlush {
  PageEvents events;
  std::shared_ptr<Guarded<store::ChatVault>> vault;
  std::shared_ptr<Guarded<std::optional<net::RelayWsHandle>>> relay_ws;
  std::shared_ptr<RelayHandovers> handovers;
  // Peers whose share of the relay's queue is full: what waits for them is
  // left for later.
  std::shared_ptr<FullRelayQueues> full_queues;
  std::shared_ptr<EnvelopeAudit> envelope_audit;
  const Clock* clock;
  // Shared by every flush of the profile: a flush asked for while one runs
  // makes that one go round again instead of running beside it, so no
  // message is listed as queued by two flushes and sent twice.
  std::shared_ptr<SerialRuns> runs;

  // The profile's flush, telling the page through `events`.
  static AutoFlush of(AppState& state, PageEvents events);
};

// Up to a batch of kept changes that may go now: not in flight, and their
// message confirmed (a change never overtakes it); only those to `peer_id`
// when it is given, none to `left_out`.
std::vector<store::PendingDmChange> changes_ready(Guarded<store::ChatVault>& vault, const RelayHandovers& in_flight,
                                                  std::optional<std::string_view> peer_id = std::nullopt,
                                                  std::span<const std::string> left_out = {});
// Up to a batch of kept receipts not in flight, likewise.
std::vector<store::PendingReceipt> receipts_ready(Guarded<store::ChatVault>& vault, const RelayHandovers& in_flight,
                                                  std::optional<std::string_view> peer_id = std::nullopt);

// The queued message sealed for another attempt, with the chunks of its file
// not confirmed yet; none when it cannot go now. One found too long to ever
// travel reads failed from now on, and the page hears of it.
std::optional<store::OutgoingDmWithChunks> sealed_again(Guarded<store::ChatVault>& vault, const PageEvents& events,
                                                       const store::PendingOutgoingDm& queued);

// Starts a flush on `executor`, or has the running one go round again.
void spawn_auto_flush(const boost::asio::any_io_executor& executor, AutoFlush flush);

}  // namespace quorvane::app
