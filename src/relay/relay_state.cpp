/*
 * Carries out the relay's operations by routing each call to one of the parts held in a single
 * shared object: the access token, the database, the pending challenges or the online sessions.
 * Database calls take the database mutex here, while calls to the challenges and the sessions go
 * straight through. An envelope goes to the database first and to the recipient's live session
 * only if that step neither failed nor refused it. Database errors travel back to the caller as
 * unexpected results, except in the health report, which puts 0 in place of a count it could not
 * read.
 */
#include "relay/relay_state.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "common/json/codec.hpp"
#include "common/text.hpp"
#include "relay/access_token.hpp"
#include "relay/challenge_registry.hpp"
#include "relay/online_peers.hpp"

namespace quorvane::relay {

// Every copy of the handle points at one of these through a shared_ptr, so the parts live until
// the last copy is gone. The mutex member makes it impossible to copy or move, which is why it is
// built in place with make_shared.
struct BlindRelayState::Shared {
  // Dereferences the clock and random pointers of the options, so neither may be null.
  Shared(RelayDatabase db, std::optional<std::string> token, const RelayStateOptions& options)
      : access_token(std::move(token)),
        clock(*options.clock),
        database(std::move(db)),
        challenges(*options.clock, *options.random, options.max_pending_challenges),
        online(options.max_sessions_per_peer) {}

  // Const after construction, so it is read from any thread without a lock.
  const std::optional<std::string> access_token;
  Clock& clock;
  std::mutex database_mutex;
  RelayDatabase database;  // guarded by database_mutex
  ChallengeRegistry challenges;
  OnlinePeers online;
};

sqlite::Result<BlindRelayState> BlindRelayState::open(const std::optional<std::filesystem::path>& database_path,
                                                      std::optional<std::string_view> access_token,
                                                      RelayStateOptions options) {
  // The database is opened before the shared object exists, so a failure returns the error and
  // leaves no half-built state behind.
  auto database = RelayDatabase::open(database_path, options.queue);
  if (!database) {
    return std::unexpected(std::move(database.error()));
  }
  return BlindRelayState(
      std::make_shared<Shared>(std::move(*database), normalize_access_token(access_token), options));
}

// The reference points into the shared object, so it stays valid only while some copy of the
// handle is alive.
const std::optional<std::string>& BlindRelayState::access_token() const { return shared_->access_token; }

bool BlindRelayState::verify_access_token(std::optional<std::string_view> presented) const {
  return access_token_matches(shared_->access_token, presented);
}

net::ChallengeResponse BlindRelayState::issue_challenge(std::string_view peer_id) {
  return shared_->challenges.issue(peer_id);
}

std::optional<std::string> BlindRelayState::consume_challenge(std::string_view challenge_id,
                                                              std::string_view peer_id) {
  return shared_->challenges.consume(challenge_id, peer_id);
}

net::RelayHealthResponse BlindRelayState::health() const {
  net::RelayHealthResponse health{
      .service = std::string(kRelayService),
      .version = std::string(kRelayVersion),
      .zero_knowledge = true,
      .transport = "websocket",
      .token_required = shared_->access_token.has_value(),
  };
  {
    // One lock spans both counts, so no other database call made through this state can fall
    // between them. The lock is gone before the online count is read, so that number may belong to
    // a slightly later moment.
    const std::scoped_lock lock(shared_->database_mutex);
    health.registered_peers = shared_->database.count_bundles().value_or(0);
    health.queued_envelopes = shared_->database.count_queued().value_or(0);
  }
  health.online_connections = shared_->online.count();
  return health;
}

sqlite::Result<void> BlindRelayState::store_bundle(const crypto::PreKeyBundle& bundle,
                                                   std::span<const crypto::PublicOneTimePreKey> one_time_keys,
                                                   bool discoverable) {
  // Works on a copy because the caller's bundle is const. The one-time pre-key has to go before
  // serialising: the stored JSON is given out on every fetch, while a one-time key is meant for a
  // single one.
  crypto::PreKeyBundle published = bundle;
  published.opk.reset();
  BundleRow row{
      .peer_id = bundle.peer_id,
      .display_name = bundle.display_name,
      .discoverable = discoverable,
      .bundle_json = json::to_compact(published),
      .updated_at_ms = shared_->clock.now_ms(),
  };
  std::vector<OneTimeKeyRow> keys;
  // Clamping to the span's size is also what makes first(kept) valid, as asking for more elements
  // than the span has is undefined. With 3 keys given all 3 are kept; above the limit the surplus
  // at the end is dropped without an error.
  const std::size_t kept = std::min(one_time_keys.size(), RelayDatabase::kMaxOneTimeKeysPerRegistration);
  keys.reserve(kept);
  for (const crypto::PublicOneTimePreKey& key : one_time_keys.first(kept)) {
    keys.push_back(OneTimeKeyRow{.id = key.id, .public_key = {key.public_key.begin(), key.public_key.end()}});
  }
  // Taken only now, so that serialising the bundle and copying the keys do not hold up other
  // database work.
  const std::scoped_lock lock(shared_->database_mutex);
  return shared_->database.store_bundle(row, keys);
}

// The views refer to string literals, so callers may keep them for as long as they like.
std::string_view refusal_text(QueueRefusal refusal) {
  switch (refusal) {
    case QueueRefusal::SenderQuotaForRecipient:
      return "too many envelopes from this sender are waiting for the recipient";
    case QueueRefusal::TooManyRecipients:
      return "this sender has envelopes waiting for too many recipients";
    case QueueRefusal::RecipientQueueFull:
      return "the recipient's queue is full until the recipient takes some of it in";
  }
  // Reached only by a value outside the listed enumerators. The switch has no default, so
  // compilers that check for it can warn when a new refusal lacks a case.
  return "envelope refused";
}

sqlite::Result<std::optional<crypto::PreKeyBundle>> BlindRelayState::peek_bundle(std::string_view peer_id) {
  return read_bundle(peer_id, false);
}

sqlite::Result<std::optional<crypto::PreKeyBundle>> BlindRelayState::fetch_bundle(std::string_view peer_id) {
  return read_bundle(peer_id, true);
}

sqlite::Result<std::optional<crypto::PreKeyBundle>> BlindRelayState::read_bundle(std::string_view peer_id,
                                                                                  bool take_key) {
  // Held from reading the bundle until the key is taken, so two fetches for the same peer run one
  // after the other.
  const std::scoped_lock lock(shared_->database_mutex);
  auto stored = shared_->database.bundle_json(peer_id);
  // Two layers are unwrapped here: the outer one tells whether the query worked, the inner one
  // whether the peer has a row. A missing row is an empty answer, not an error.
  if (!stored) {
    return std::unexpected(std::move(stored.error()));
  }
  if (!*stored) {
    return std::nullopt;
  }
  // A row that no longer reads as a bundle is treated as missing, and its
  // one-time pre-keys are kept for a later, readable registration.
  auto bundle = json::from_text<crypto::PreKeyBundle>(**stored);
  if (!bundle) {
    return std::nullopt;
  }
  auto key = shared_->database.lowest_one_time_key(peer_id, take_key);
  if (!key) {
    return std::unexpected(std::move(key.error()));
  }
  // Clears any key that came with the stored JSON, so the only one that can go out is the key just
  // read from the key table.
  bundle->opk.reset();
  // std::copy checks no bounds, so the length must match the fixed-size array first. With no key
  // left, or one of another length, the bundle is still returned, just without a one-time key.
  if (*key && (*key)->public_key.size() == crypto::PublicKey32{}.size()) {
    crypto::PublicOneTimePreKey attached{.id = (*key)->id, .public_key = {}};
    std::copy((*key)->public_key.begin(), (*key)->public_key.end(), attached.public_key.begin());
    bundle->opk = attached;
  }
  return std::move(*bundle);
}

sqlite::Result<std::vector<net::DirectoryPeerEntry>> BlindRelayState::search_directory(std::string_view query) {
  // The online list is copied before the database lock is taken, so the two locks are never
  // nested. The online flags therefore describe the moment just before the search.
  const std::vector<std::string> online = shared_->online.peer_ids();
  // A query of " Ann " becomes "%ann%". A blank one becomes "%%", which as a LIKE pattern matches
  // any text.
  const std::string pattern = "%" + text::to_lower(text::trim(query)) + "%";
  sqlite::Result<std::vector<net::DirectoryPeerEntry>> entries;
  {
    const std::scoped_lock lock(shared_->database_mutex);
    entries = shared_->database.search_directory(pattern);
  }
  if (entries) {
    for (net::DirectoryPeerEntry& entry : *entries) {
      entry.online = std::ranges::find(online, entry.peer_id) != online.end();
    }
  }
  return entries;
}

// Both flags can be true in one outcome: live delivery does not take the envelope out of the
// queue, which waits for the acknowledgement.
sqlite::Result<DeliveryOutcome> BlindRelayState::enqueue_and_deliver(crypto::WireEnvelope envelope) {
  auto outcome = enqueue_envelope(envelope);
  if (outcome && !outcome->refused) {
    // The envelope may be moved from here because the enqueue above took it by const reference and
    // has finished with it.
    outcome->delivered_live = deliver_live(std::move(envelope));
  }
  return outcome;
}

sqlite::Result<DeliveryOutcome> BlindRelayState::enqueue_envelope(const crypto::WireEnvelope& envelope) {
  const std::int64_t now = shared_->clock.now_ms();
  sqlite::Result<EnqueueOutcome> queued;
  {
    const std::scoped_lock lock(shared_->database_mutex);
    queued = shared_->database.enqueue(envelope, now);
  }
  if (!queued) {
    return std::unexpected(std::move(queued.error()));
  }
  return DeliveryOutcome{.delivered_live = false, .queued_offline = queued->stored, .refused = queued->refused};
}

bool BlindRelayState::deliver_live(crypto::WireEnvelope envelope) const {
  // Copied out first: passing envelope.to_peer_id along with the moved envelope could leave the
  // call reading an already emptied string.
  const std::string recipient = envelope.to_peer_id;
  return shared_->online.deliver(recipient, std::move(envelope));
}

// The lock covers this call alone, not the whole batch, so other threads can use the same database
// between begin and commit. A caller that batches calls enqueue_envelope in between and
// deliver_live after the commit.
sqlite::Result<void> BlindRelayState::begin_write_batch() {
  const std::scoped_lock lock(shared_->database_mutex);
  return shared_->database.begin_batch();
}

sqlite::Result<bool> BlindRelayState::commit_write_batch() {
  const std::scoped_lock lock(shared_->database_mutex);
  return shared_->database.commit_batch();
}

sqlite::Result<std::optional<LogKeeper>> BlindRelayState::flush_commits_separately() {
  const std::scoped_lock lock(shared_->database_mutex);
  return shared_->database.flush_commits_separately();
}

sqlite::Result<bool> BlindRelayState::ack_envelope(std::string_view peer_id, std::string_view envelope_id) {
  const std::int64_t now = shared_->clock.now_ms();
  const std::scoped_lock lock(shared_->database_mutex);
  return shared_->database.acknowledge(peer_id, envelope_id, now);
}

sqlite::Result<std::vector<crypto::WireEnvelope>> BlindRelayState::list_pending_envelopes(std::string_view peer_id) {
  const std::scoped_lock lock(shared_->database_mutex);
  return shared_->database.pending_for(peer_id);
}

// The lock is released between pages, so envelopes may arrive or be acknowledged while a caller
// walks the queue. The cursor, not a row count, marks where to go on.
sqlite::Result<PendingPage> BlindRelayState::list_pending_page(std::string_view peer_id, QueueCursor after,
                                                             std::size_t limit) {
  const std::scoped_lock lock(shared_->database_mutex);
  return shared_->database.pending_page(peer_id, after, limit);
}

sqlite::Result<std::uint64_t> BlindRelayState::count_pending_envelopes(std::string_view peer_id) {
  const std::scoped_lock lock(shared_->database_mutex);
  return shared_->database.count_pending(peer_id);
}

PeerRegistration BlindRelayState::register_ws_peer(const std::string& peer_id, FrameSender sender) {
  return shared_->online.register_peer(peer_id, std::move(sender));
}

// The answer of unregister_peer is dropped, so the caller does not learn whether the session was
// still registered.
void BlindRelayState::unregister_ws_peer(const std::string& peer_id, SessionId session) {
  (void)shared_->online.unregister_peer(peer_id, session);
}

void BlindRelayState::forward_typing(const std::string& from_peer_id, const std::string& to_peer_id,
                                     bool is_typing) {
  shared_->online.forward_typing(from_peer_id, to_peer_id, is_typing);
}

std::vector<std::string> BlindRelayState::online_peer_ids() const { return shared_->online.peer_ids(); }

}  // namespace quorvane::relay
