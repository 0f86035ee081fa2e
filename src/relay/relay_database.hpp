#pragma once
// The relay's own SQLite database: published pre-key bundles, deposited
// one-time pre-keys and the offline envelope queue. Statements on hot paths
// are prepared once at open. Not thread-safe: the owner serialises every call
// (BlindRelayState holds it behind a mutex and the server calls it from one
// database thread).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/sqlite.hpp"
#include "crypto/envelope.hpp"
#include "net/relay_bodies.hpp"
#include "relay/log_keeper.hpp"

namespace quorvane::relay {

// One published bundle as the directory keeps it.
struct BundleRow {
  std::string peer_id;
  std::string display_name;
  bool discoverable = true;
  std::string bundle_json;  // the bundle's JSON form without its one-time pre-key
  std::int64_t updated_at_ms = 0;
};

// One deposited one-time pre-key. The public key is kept as sent; a reader
// checks its length before use.
struct OneTimeKeyRow {
  std::uint32_t id = 0;
  std::vector<std::uint8_t> public_key;
};

// Why an envelope was not queued although the database worked.
enum class QueueRefusal {
  SenderQuotaForRecipient,  // the sender has its share of the recipient's queue already
  TooManyRecipients,        // the sender reached too many recipients within the window
  RecipientQueueFull,       // the recipient's queue has no room left until it takes some in
};

// What one enqueue did.
struct EnqueueOutcome {
  // The envelope is in the queue for its recipient: inserted now, or its id
  // was already queued from the same sender to the same recipient (a message
  // sent again, perhaps encrypted anew; the first row stays). False when its
  // id belongs to another sender's or recipient's envelope, which is left
  // alone, or when it was refused.
  bool stored = false;
  std::optional<QueueRefusal> refused;  // set when a limit or a full queue refused it; nothing changed
};

// One sender's standing with one recipient's queue.
struct SenderStanding {
  std::int64_t waiting = 0;         // its envelopes queued for the recipient
  bool reached_in_window = false;   // one of them was queued within the recipients window
  bool known = false;               // the recipient took an envelope from it
};

// A position in one recipient's queue, for listing it in pages: rows after
// (queued_at_ms, rowid) come next.
struct QueueCursor {
  std::int64_t queued_at_ms = std::numeric_limits<std::int64_t>::min();
  std::int64_t rowid = std::numeric_limits<std::int64_t>::min();
};

// One page of a recipient's queue, oldest first; `next` is where the
// following page starts, none when this page reached the end.
struct PendingPage {
  std::vector<crypto::WireEnvelope> envelopes;
  std::optional<QueueCursor> next;
};

// A full queue refuses what comes next and deletes nothing: the sender keeps
// a refused envelope and sends it again once the recipient took some in.
//
// A recipient's room is shared so that no set of senders, however many
// identities they make, keeps another out. A sender the recipient has taken
// an envelope from (a known sender; the recipient's acknowledgement alone
// makes one, never a bundle or anything else a sender does) always finds a
// few places kept free for it while it has fewer than those waiting.
// Senders the recipient never took anything from share a smaller pool.
struct QueueLimits {
  std::int64_t retention_ms = 2'592'000'000;  // 30 days, from queued_at_ms
  // Room for a person away for days: a busy workspace (hundreds of posts
  // and its key changes from each of a few members) and several friends
  // writing hundreds each fit several times over.
  std::int64_t max_per_recipient = 5'000;
  // One known sender's share of one recipient's queue. The replay hands a
  // sender's envelopes over in order, while newer ones the sender kept may
  // arrive live among them: this keeps the messages a catch-up has the
  // receiver skip well within what its ratchet can skip.
  std::int64_t max_per_sender_to_recipient = 500;
  // The share of a sender the recipient never took an envelope from
  // (never more than the share above), and what all of them may hold
  // together.
  std::int64_t max_per_stranger_to_recipient = 100;
  std::int64_t max_from_strangers_per_recipient = 1'000;
  // Places kept free for each known sender with fewer waiting (never more
  // than its share), for the first senders a recipient took envelopes from
  // that it still hears from: together at most these times the places, well
  // within the room left beside the strangers' pool.
  std::int64_t kept_free_per_known_sender = 10;
  std::int64_t max_known_senders_per_recipient = 200;
  // A known sender the recipient took nothing from for this long is
  // forgotten, and makes way for another.
  std::int64_t known_sender_memory_ms = 15'552'000'000;  // 180 days
  // Distinct recipients one sender may have envelopes queued for, counting
  // envelopes queued within the window; bounds what made-up recipients cost.
  std::int64_t max_recipients_per_sender = 200;
  std::int64_t recipient_window_ms = 3'600'000;
  // Expired rows are purged by an enqueue at most this often.
  std::int64_t purge_interval_ms = 60'000;
};

class RelayDatabase {
 public:
  static constexpr int kBusyTimeoutMs = 5'000;
  static constexpr std::size_t kMaxOneTimeKeysPerRegistration = 100;
  // Ids of a peer's keys handed out are remembered, the newest this many:
  // far more than an honest vault ever has on offer, bounded for one that
  // registers and fetches its own keys without end.
  static constexpr std::size_t kMaxHandedOutKeysKept = 4096;
  static constexpr int kDirectoryLimit = 50;

  // Opens (creating when missing) the database at `path`, with its parent
  // directories, in WAL mode; without a path the database lives in memory.
  // Creates the schema when missing and adds columns that older files lack.
  // Fails when the file cannot be opened or the schema cannot be created.
  static sqlite::Result<RelayDatabase> open(const std::optional<std::filesystem::path>& path,
                                            QueueLimits limits = {});

  RelayDatabase(RelayDatabase&&) noexcept = default;
  RelayDatabase& operator=(RelayDatabase&&) noexcept = default;
  RelayDatabase(const RelayDatabase&) = delete;
  RelayDatabase& operator=(const RelayDatabase&) = delete;
  ~RelayDatabase() = default;

  sqlite::Result<std::uint64_t> count_bundles();
  sqlite::Result<std::uint64_t> count_queued();

  // ---- pre-key directory ----

  // Inserts or replaces the peer's bundle row, and makes the first
  // kMaxOneTimeKeysPerRegistration keys the peer's keys waiting to be
  // handed out, in place of those that waited: an id handed out before is
  // never taken again. All in one transaction: on failure nothing changes.
  sqlite::Result<void> store_bundle(const BundleRow& row, std::span<const OneTimeKeyRow> keys);

  // The stored bundle JSON of the peer, or none.
  sqlite::Result<std::optional<std::string>> bundle_json(std::string_view peer_id);

  // Hands out the peer's lowest-numbered waiting one-time pre-key (once:
  // it waits no more, and its id is remembered), or none when none waits.
  sqlite::Result<std::optional<OneTimeKeyRow>> take_lowest_one_time_key(std::string_view peer_id) {
    return lowest_one_time_key(peer_id, true);
  }
  // The same, handing the key out only when `take` is set.
  sqlite::Result<std::optional<OneTimeKeyRow>> lowest_one_time_key(std::string_view peer_id, bool take);

  // Discoverable peers whose lower-cased name or identifier is LIKE `pattern`,
  // newest registration first, at most kDirectoryLimit; `online` is left false.
  sqlite::Result<std::vector<net::DirectoryPeerEntry>> search_directory(std::string_view like_pattern);

  // ---- write batches ----

  // Opens a transaction that the following operations join (each one stays
  // atomic on its own through a savepoint) until `commit_batch`, so that
  // many writes share one commit and its flush to disk.
  sqlite::Result<void> begin_batch();
  // Commits the open batch; on failure the batch is rolled back. True when
  // the batch changed the database.
  sqlite::Result<bool> commit_batch();
  bool in_batch() const { return batch_.has_value(); }
  // From now on commits wait neither for the disk nor for checkpoints: the
  // caller flushes the log with the keeper before it tells anyone that a
  // write is kept. None for a database in memory, which nothing flushes.
  sqlite::Result<std::optional<LogKeeper>> flush_commits_separately();

  // ---- offline queue ----

  // Atomically: purges rows older than the retention (at most once per
  // purge interval), then, unless the envelope id is already queued, checks
  // the sender's fairness limits and the recipient's room, and inserts the
  // envelope with queued_at_ms = `now_ms`. On failure or refusal nothing
  // changes; no queued row is ever dropped to make room.
  sqlite::Result<EnqueueOutcome> enqueue(const crypto::WireEnvelope& envelope, std::int64_t now_ms);

  // Deletes the envelope `envelope_id` when it is queued for `peer_id`, and
  // remembers its sender as known to `peer_id` at `now_ms` (while there is
  // room in the peer's list); answers whether a row went.
  sqlite::Result<bool> acknowledge(std::string_view peer_id, std::string_view envelope_id, std::int64_t now_ms);

  // Whether `peer_id` took an envelope from `sender_id` and still remembers it.
  sqlite::Result<bool> knows_sender(std::string_view peer_id, std::string_view sender_id);

  // Every envelope queued for the peer, oldest queued first.
  sqlite::Result<std::vector<crypto::WireEnvelope>> pending_for(std::string_view peer_id);

  // At most `limit` envelopes queued for the peer after `after`, oldest first.
  sqlite::Result<PendingPage> pending_page(std::string_view peer_id, QueueCursor after, std::size_t limit);

  // How many envelopes are queued for the peer.
  sqlite::Result<std::uint64_t> count_pending(std::string_view peer_id);

 private:
  // The statements prepared at open, one per hot query.
  enum class Query : std::size_t {
    CountBundles,
    CountQueued,
    UpsertBundle,
    InsertOneTimeKey,
    ClearWaitingOneTimeKeys,
    PruneHandedOutOneTimeKeys,
    SelectBundle,
    SelectLowestOneTimeKey,
    MarkOneTimeKeyHandedOut,
    SearchDirectory,
    PurgeExpired,
    FindQueued,
    CountForRecipient,
    InsertEnvelope,
    DeleteAcknowledged,
    ListPending,
    SenderToRecipient,  // how many the sender has queued for the recipient, and whether within the window
    CountRecipientsOfSenderSince,
    IsKnownSender,
    CountFromStrangers,
    KeptFreeForOthers,
    RefreshKnownSender,
    RememberKnownSender,
    ForgetKnownSenders,
    OpenOperation,
    CloseOperation,
    UndoOperation,
    Count,
  };
  class OperationScope;

  RelayDatabase(sqlite::Database db, std::vector<sqlite::Statement> statements, QueueLimits limits,
                std::optional<std::filesystem::path> path)
      : db_(std::move(db)), statements_(std::move(statements)), limits_(limits), path_(std::move(path)) {}

  sqlite::Statement& prepared(Query query) { return statements_[static_cast<std::size_t>(query)]; }

  // The sender's limits and the recipient's room for one more envelope;
  // none when it may be queued.
  sqlite::Result<std::optional<QueueRefusal>> check_room(const crypto::WireEnvelope& envelope, std::int64_t now_ms);
  // What the sender has waiting for the recipient, and whether it is known there.
  sqlite::Result<SenderStanding> sender_standing(const crypto::WireEnvelope& envelope, std::int64_t window_start);
  // The sender's limits for one more envelope to the recipient; none when it may be queued.
  sqlite::Result<std::optional<QueueRefusal>> check_sender_limits(const crypto::WireEnvelope& envelope,
                                                                  const SenderStanding& standing,
                                                                  std::int64_t window_start);
  // The sender's place in the recipient's room beside everyone else's.
  sqlite::Result<std::optional<QueueRefusal>> check_recipient_room(const crypto::WireEnvelope& envelope,
                                                                   const SenderStanding& standing);
  // Forgets purged and long silent known senders.
  sqlite::Result<void> purge(std::int64_t now_ms);

  // Before the connection, which reports to it until it closes.
  std::shared_ptr<LogActivity> log_activity_ = std::make_shared<LogActivity>();
  sqlite::Database db_;
  std::vector<sqlite::Statement> statements_;  // indexed by Query, prepared on db_
  QueueLimits limits_;
  std::optional<std::int64_t> last_purge_ms_;
  std::optional<sqlite::Transaction> batch_;
  std::int64_t changes_before_batch_ = 0;
  std::optional<std::filesystem::path> path_;  // none in memory
};

}  // namespace quorvane::relay
