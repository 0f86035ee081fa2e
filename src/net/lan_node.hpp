#pragma once
// The LAN node: an HTTP server on a system-chosen port of every IPv4
// interface that hands out the local bundle (GET "/lan/bundle") and takes
// signed envelopes from peers (POST "/lan/envelope"), plus the beacon sender
// and receiver of lan_discovery.hpp. Its tasks run detached; the handle's
// shutdown signal (set to true, or dropped with the handle) stops them all.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/clock.hpp"
#include "common/unbounded_queue.hpp"
#include "common/watch.hpp"
#include "crypto/bundle.hpp"
#include "crypto/envelope.hpp"
#include "crypto/identity.hpp"
#include "net/http_server.hpp"
#include "net/lan_bodies.hpp"
#include "net/lan_discovery.hpp"
#include "net/lan_peer_table.hpp"
#include "net/net_error.hpp"

namespace quorvane::net {

// Request-body limit of both routes.
inline constexpr std::size_t kLanBodyLimitBytes = 5 * 65'536;

// The current public bundle of the local user, or nothing when none can be
// built (vault locked, store error). Called once per GET "/lan/bundle",
// possibly from several threads at once; the node caches nothing.
using BundleProvider = std::function<std::optional<crypto::PreKeyBundle>()>;

// Answer texts of the node's own limits.
inline constexpr std::string_view kLanBundleBusy = "too many bundle requests are waiting; try again later";
inline constexpr std::string_view kLanInboxFull = "too many envelopes are waiting to be read; try again later";

inline constexpr std::string_view kLanNotKept = "the envelope could not be stored for now; try again later";

// Lets the application tell the node what became of a posted envelope, so
// that the sender hears 202 only once it was kept (or can never be kept)
// and keeps it to try again otherwise. Shared by the node and whoever reads
// its envelope queue; thread-safe.
class LanEnvelopeAnswers {
 public:
  // The application's word on the envelope with this id: `kept` is false for
  // a passing failure (the vault busy, the disk full). An id nobody waits
  // for is ignored.
  void answer(const std::string& envelope_id, bool kept);

  // The node's side: a ticket for one posted envelope, whose answer arrives
  // on `answer_rx`; `forget` drops a ticket nobody answered.
  struct Ticket {
    std::uint64_t serial = 0;
    UnboundedReceiver<bool> answer_rx;
  };
  Ticket expect(const std::string& envelope_id);
  void forget(const std::string& envelope_id, std::uint64_t serial);

 private:
  std::mutex mutex_;
  std::uint64_t next_serial_ = 0;
  std::map<std::pair<std::string, std::uint64_t>, UnboundedSender<bool>> waiting_;
};

// What the two route handlers share.
struct LanHttpState {
  BundleProvider bundle_provider;
  UnboundedSender<crypto::WireEnvelope> envelope_tx;  // every accepted envelope goes here
  // Envelopes accepted but not yet taken by the application, at most; more
  // answer 429 (the sender's own retry keeps them).
  std::size_t max_queued_envelopes = 64;
  // When present, a POST is answered only once the application answered
  // here (or `answer_timeout` passed: 503); when absent, at once.
  std::shared_ptr<LanEnvelopeAnswers> answers;
  std::chrono::milliseconds answer_timeout{10'000};
};

// GET "/lan/bundle": 200 with the bundle's compact JSON, or 503 with an empty
// body when the provider has none.
HttpResponse handle_lan_bundle(const LanHttpState& state);

// POST "/lan/envelope" (a JSON `SendEnvelopeRequest`): 202 when it verifies
// and was queued, 401 when it does not verify, 503 when nobody takes
// envelopes any more (all with empty bodies); 429 with kLanInboxFull when
// the queue holds its limit; 415, 400 or 422 when the body is not such a
// request. The recipient is not compared with the local peer. With
// `answers` set, 202 waits for the application's answer, and an envelope it
// could not keep for now answers 503 with kLanNotKept.
boost::asio::awaitable<HttpResponse> handle_lan_envelope(std::shared_ptr<LanHttpState> state, HttpRequest& request);

// The node's view for its owner.
struct LanP2pHandle {
  std::shared_ptr<LanPeerTable> peers;  // written by the beacon receiver
  WatchSender<bool> shutdown_tx;        // send true (or drop) to stop the node
  std::uint16_t http_port = 0;          // the port the HTTP server actually listens on

  // The `at_most` peers heard most recently within the freshness window,
  // sorted by display name; prunes the others.
  std::vector<LanPeerInfo> discovered_peers(std::size_t at_most = LanPeerTable::kMaxPeers) const {
    return peers->discovered_peers(at_most);
  }
  // The peer with this id, when it is listed.
  std::optional<LanPeerInfo> discovered_peer(std::string_view peer_id) const { return peers->find(peer_id); }
};

// Settings beside the Parts' fixed values; tests use a free discovery port,
// loopback destinations and a manual clock.
struct LanNodeOptions {
  std::optional<std::uint16_t> discovery_port;  // kDefaultLanDiscoveryPort when absent
  std::vector<std::string> beacon_destinations{"255.255.255.255", "127.0.0.1"};
  std::chrono::milliseconds beacon_period{4'000};
  std::string http_bind_address = "0.0.0.0:0";
  // The bundle provider may wait on the vault (during a backup, say), so it
  // runs on a thread of its own, never on an I/O thread; this many bundle
  // requests may wait for it at once, more answer 503 with kLanBundleBusy.
  std::size_t max_waiting_bundle_requests = 8;
  // See LanHttpState::max_queued_envelopes.
  std::size_t max_queued_envelopes = 64;
  // See LanHttpState::answers and answer_timeout.
  std::shared_ptr<LanEnvelopeAnswers> answers;
  std::chrono::milliseconds answer_timeout{10'000};
  const Clock* clock = &system_clock();  // must outlive the node's tasks
  // The discovery table's bound, and the peers (contacts) it keeps a place for.
  std::size_t max_discovered_peers = LanPeerTable::kMaxPeers;
  std::vector<std::string> preferred_peers;
};

// Binds the HTTP listener, then spawns the server, the beacon receiver and
// the beacon sender on `executor` and returns at once. Fails with
// `NetError::Io` when the listener cannot be set up (nothing is started and
// the inputs are released); a UDP socket that cannot be opened only ends that
// task. The identity goes to the beacon sender and is wiped when it ends.
NetResult<LanP2pHandle> start_lan_p2p_node(const boost::asio::any_io_executor& executor,
                                           crypto::IdentityKeyPair identity, std::string display_name,
                                           BundleProvider bundle_provider,
                                           UnboundedSender<crypto::WireEnvelope> envelope_tx,
                                           LanNodeOptions options = {});

}  // namespace quorvane::net
