#pragma once
// The one shared state of the in-app relay: its optional access token, its
// database, the pending registration challenges and the peers online on a
// WebSocket session. A cheap handle: copies share everything. Each of the
// three guarded parts has its own lock, taken for one operation and never
// together with another, so all database work is serialised.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/random.hpp"
#include "common/sqlite.hpp"
#include "crypto/envelope.hpp"
#include "crypto/bundle.hpp"
#include "crypto/identity.hpp"
#include "net/relay_bodies.hpp"
#include "relay/relay_database.hpp"
#include "relay/online_peers.hpp"

namespace quorvane::relay {

inline constexpr std::string_view kRelayService = "quorvane-relay";
inline constexpr std::string_view kRelayVersion = "1.4.0";

// What one envelope submission achieved.
struct DeliveryOutcome {
  bool delivered_live = false;  // handed to a live session of the recipient
  bool queued_offline = false;  // stored in the queue until the recipient acknowledges it
  std::optional<QueueRefusal> refused;  // a limit or a full queue kept it out; nothing changed
};

// The answer text of a refusal, for the HTTP route (a WebSocket send is
// answered as neither delivered nor queued instead).
std::string_view refusal_text(QueueRefusal refusal);

struct RelayStateOptions {
  Clock* clock = &system_clock();          // must outlive the state
  RandomSource* random = &system_random(); // must outlive the state
  QueueLimits queue{};
  // Registration challenges pending at once; at the bound the oldest goes.
  std::size_t max_pending_challenges = 4'096;
  // Live WebSocket sessions one peer may hold; a further one closes its oldest.
  std::size_t max_sessions_per_peer = 3;
};

class BlindRelayState {
 public:
  // Opens the relay database at `database_path` (in memory without one) and
  // keeps the access token trimmed; an empty token means an open relay.
  // Fails with the database error when the file or schema cannot be set up.
  static sqlite::Result<BlindRelayState> open(const std::optional<std::filesystem::path>& database_path,
                                              std::optional<std::string_view> access_token,
                                              RelayStateOptions options = {});

  // The configured token, trimmed; none for an open relay.
  const std::optional<std::string>& access_token() const;

  // True when the relay has no token or `presented` is exactly it (compared
  // in time that depends only on the length; not trimmed).
  bool verify_access_token(std::optional<std::string_view> presented) const;

  // ---- registration challenges ----

  // A fresh challenge for `peer_id` (not checked), valid for 60 seconds.
  net::ChallengeResponse issue_challenge(std::string_view peer_id);
  // Uses up the challenge; answers its nonce when it was live and issued for `peer_id`.
  std::optional<std::string> consume_challenge(std::string_view challenge_id, std::string_view peer_id);

  // The relay's self-description; a count that cannot be read is reported as 0.
  net::RelayHealthResponse health() const;

  // ---- pre-key directory ----

  // Stores the bundle without its own one-time pre-key, and the first 100 of
  // `one_time_keys` (ids already stored keep their keys).
  sqlite::Result<void> store_bundle(const crypto::PreKeyBundle& bundle,
                                    std::span<const crypto::PublicOneTimePreKey> one_time_keys, bool discoverable);

  // The peer's bundle with its lowest remaining one-time pre-key attached
  // (that key is handed out only this once); none when no readable bundle is stored.
  sqlite::Result<std::optional<crypto::PreKeyBundle>> fetch_bundle(std::string_view peer_id);
  // The same answer without using the key up (for HEAD, which sends no body).
  sqlite::Result<std::optional<crypto::PreKeyBundle>> peek_bundle(std::string_view peer_id);

  // Discoverable peers whose name or identifier contains the trimmed,
  // lower-cased query ("%" and "_" act as wildcards), newest first, at most 50.
  sqlite::Result<std::vector<net::DirectoryPeerEntry>> search_directory(std::string_view query);

  // ---- offline queue ----

  // Stores the envelope for its recipient, then hands it to the recipient's
  // live session when there is one. A database failure stores nothing and
  // delivers nothing.
  sqlite::Result<DeliveryOutcome> enqueue_and_deliver(crypto::WireEnvelope envelope);
  // The two halves of `enqueue_and_deliver`, for callers that must answer
  // only once the enqueue is committed: store (delivered_live stays false),
  // then hand over live when it was stored.
  sqlite::Result<DeliveryOutcome> enqueue_envelope(const crypto::WireEnvelope& envelope);
  bool deliver_live(crypto::WireEnvelope envelope) const;
  // Deletes the envelope when it is queued for `peer_id`, its sender then
  // known to the peer; answers whether it was.
  sqlite::Result<bool> ack_envelope(std::string_view peer_id, std::string_view envelope_id);
  // Every envelope queued for the peer, oldest first; deletes nothing.
  sqlite::Result<std::vector<crypto::WireEnvelope>> list_pending_envelopes(std::string_view peer_id);
  // The same in pages of at most `limit`, starting after `after`.
  sqlite::Result<PendingPage> list_pending_page(std::string_view peer_id, QueueCursor after, std::size_t limit);
  // How many envelopes wait for the peer.
  sqlite::Result<std::uint64_t> count_pending_envelopes(std::string_view peer_id);

  // ---- write batches (see RelayDatabase::begin_batch) ----

  sqlite::Result<void> begin_write_batch();
  sqlite::Result<bool> commit_write_batch();  // true when the batch changed the database
  // See RelayDatabase::flush_commits_separately. The flush it gives needs
  // no lock of the state.
  sqlite::Result<std::optional<LogKeeper>> flush_commits_separately();

  // ---- live sessions ----

  // Makes `sender` the peer's newest session outbox (closing its oldest
  // session past the per-peer limit) and announces the peer to the others;
  // answers the registration with the other online peers.
  PeerRegistration register_ws_peer(const std::string& peer_id, FrameSender sender);
  // Ends that session's registration; the peer stays online while another
  // of its sessions remains.
  void unregister_ws_peer(const std::string& peer_id, SessionId session);
  // Passes a typing indicator to an online peer; nothing otherwise.
  void forward_typing(const std::string& from_peer_id, const std::string& to_peer_id, bool is_typing);
  // The peers with a live session now, in no particular order.
  std::vector<std::string> online_peer_ids() const;

  struct Shared;

 private:
  explicit BlindRelayState(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  sqlite::Result<std::optional<crypto::PreKeyBundle>> read_bundle(std::string_view peer_id, bool take_key);
  std::shared_ptr<Shared> shared_;
};

}  // namespace quorvane::relay
