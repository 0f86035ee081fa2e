#pragma once
// The relay's own SQLite database: published pre-key bundles, deposited
// one-time pre-keys and the offline envelope queue. Statements on hot paths
// are prepared once at open. Not thread-safe: the owner serialises every call
// (BlindRelayState holds it behind a mutex and the server calls it from one
// database thread).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/sqlite.hpp"
#include "crypto/envelope.hpp"
#include "net/relay_bodies.hpp"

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

// What one enqueue did.
struct EnqueueOutcome {
  // The envelope is in the queue for its recipient: inserted now, or the same
  // envelope was already queued. False when its id belongs to another queued
  // envelope, which is left alone.
  bool stored = false;
};

struct QueueLimits {
  std::int64_t retention_ms = 2'592'000'000;  // 30 days, from queued_at_ms
  std::int64_t max_per_recipient = 500;
};

class RelayDatabase {
 public:
  static constexpr int kBusyTimeoutMs = 5'000;
  static constexpr std::size_t kMaxOneTimeKeysPerRegistration = 100;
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

  // Inserts or replaces the peer's bundle row and adds the first
  // kMaxOneTimeKeysPerRegistration keys; a key id the peer already stored
  // keeps its stored key. All in one transaction: on failure nothing changes.
  sqlite::Result<void> store_bundle(const BundleRow& row, std::span<const OneTimeKeyRow> keys);

  // The stored bundle JSON of the peer, or none.
  sqlite::Result<std::optional<std::string>> bundle_json(std::string_view peer_id);

  // Removes and answers the peer's lowest-numbered one-time pre-key, or none
  // when it has no key left.
  sqlite::Result<std::optional<OneTimeKeyRow>> take_lowest_one_time_key(std::string_view peer_id);

  // Discoverable peers whose lower-cased name or identifier is LIKE `pattern`,
  // newest registration first, at most kDirectoryLimit; `online` is left false.
  sqlite::Result<std::vector<net::DirectoryPeerEntry>> search_directory(std::string_view like_pattern);

  // ---- offline queue ----

  // In one transaction: purges rows older than the retention, then, unless
  // the envelope id is already queued, makes room under the per-recipient
  // cap (dropping the recipient's oldest row) and inserts the envelope with
  // queued_at_ms = `now_ms`. On failure nothing changes.
  sqlite::Result<EnqueueOutcome> enqueue(const crypto::WireEnvelope& envelope, std::int64_t now_ms);

  // Deletes the envelope `envelope_id` when it is queued for `peer_id`;
  // answers whether a row went.
  sqlite::Result<bool> acknowledge(std::string_view peer_id, std::string_view envelope_id);

  // Every envelope queued for the peer, oldest queued first.
  sqlite::Result<std::vector<crypto::WireEnvelope>> pending_for(std::string_view peer_id);

 private:
  // The statements prepared at open, one per hot query.
  enum class Query : std::size_t {
    CountBundles,
    CountQueued,
    UpsertBundle,
    InsertOneTimeKey,
    SelectBundle,
    SelectLowestOneTimeKey,
    DeleteOneTimeKey,
    SearchDirectory,
    PurgeExpired,
    FindQueued,
    CountForRecipient,
    DeleteOldestForRecipient,
    InsertEnvelope,
    DeleteAcknowledged,
    ListPending,
    Count,
  };

  RelayDatabase(sqlite::Database db, std::vector<sqlite::Statement> statements, QueueLimits limits)
      : db_(std::move(db)), statements_(std::move(statements)), limits_(limits) {}

  sqlite::Statement& prepared(Query query) { return statements_[static_cast<std::size_t>(query)]; }

  sqlite::Database db_;
  std::vector<sqlite::Statement> statements_;  // indexed by Query, prepared on db_
  QueueLimits limits_;
};

}  // namespace quorvane::relay
