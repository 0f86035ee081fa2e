/*
 * Keeps the relay's lasting state in SQLite: registered bundles with their one-time keys,
 * envelopes waiting for recipients, and the senders whose envelopes a recipient has acknowledged.
 * Opening brings the tables up to date and prepares the statements once; the methods then pick
 * them by Query and run them through small helpers that rewind them after use. An envelope comes
 * in through enqueue, which purges when due, looks for the same id, applies the limits and
 * inserts. It leaves through acknowledge, which also makes its sender a known one and so widens
 * what the next enqueue allows it. Between begin_batch and commit_batch the operations share one
 * transaction, and those with several writes can still be undone one by one.
 */
#include "relay/relay_database.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <system_error>
#include <utility>

#include "common/private_database.hpp"

namespace quorvane::relay {
namespace {

using sqlite::Result;
using sqlite::Statement;
using sqlite::StepResult;

// Runs at every open. IF NOT EXISTS leaves an existing table exactly as it is, so a column added
// here alone never reaches an older database; it needs an entry in kColumnAdditions too. The
// handed_out column comes only from there, even for a new database.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS peer_bundles (
  peer_id TEXT PRIMARY KEY,
  display_name TEXT NOT NULL DEFAULT '',
  discoverable INTEGER NOT NULL DEFAULT 1,
  bundle_json TEXT NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS peer_opks (
  peer_id TEXT NOT NULL,
  opk_id INTEGER NOT NULL,
  public_key BLOB NOT NULL,
  PRIMARY KEY (peer_id, opk_id)
);
CREATE TABLE IF NOT EXISTS offline_envelopes (
  envelope_id TEXT PRIMARY KEY,
  to_peer_id TEXT NOT NULL,
  from_peer_id TEXT NOT NULL,
  sent_at_ms INTEGER NOT NULL,
  payload_b64 TEXT NOT NULL,
  queued_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_offline_to_peer ON offline_envelopes(to_peer_id, queued_at_ms);
CREATE INDEX IF NOT EXISTS idx_offline_queued_at ON offline_envelopes(queued_at_ms);
CREATE INDEX IF NOT EXISTS idx_offline_from_peer ON offline_envelopes(from_peer_id, to_peer_id, queued_at_ms);
CREATE TABLE IF NOT EXISTS known_senders (
  to_peer_id TEXT NOT NULL,
  from_peer_id TEXT NOT NULL,
  last_acked_ms INTEGER NOT NULL,
  PRIMARY KEY (to_peer_id, from_peer_id)
);
CREATE INDEX IF NOT EXISTS idx_known_senders_acked ON known_senders(last_acked_ms);
)sql";

// Databases made before the directory search, or before handed-out keys
// were remembered, lack these; adding them to a current database fails
// harmlessly, so the failure is ignored.
constexpr std::string_view kColumnAdditions[] = {
    "ALTER TABLE peer_bundles ADD COLUMN display_name TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE peer_bundles ADD COLUMN discoverable INTEGER NOT NULL DEFAULT 1",
    // 1 once a fetch handed the key out: the row stays, so the id is never stored nor handed out again.
    "ALTER TABLE peer_opks ADD COLUMN handed_out INTEGER NOT NULL DEFAULT 0",
    "CREATE INDEX IF NOT EXISTS idx_peer_opks_waiting ON peer_opks(peer_id, opk_id) WHERE handed_out = 0",
};

// The hot statements, in the order of RelayDatabase::Query. Rows that share
// a queued_at_ms millisecond keep their insertion order (rowid).
constexpr std::array<std::string_view, 27> kQueries = {
    "SELECT COUNT(*) FROM peer_bundles",
    "SELECT COUNT(*) FROM offline_envelopes",
    "INSERT INTO peer_bundles (peer_id, display_name, discoverable, bundle_json, updated_at_ms) "
    "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(peer_id) DO UPDATE SET display_name = excluded.display_name, "
    "discoverable = excluded.discoverable, bundle_json = excluded.bundle_json, "
    "updated_at_ms = excluded.updated_at_ms",
    "INSERT OR IGNORE INTO peer_opks (peer_id, opk_id, public_key) VALUES (?1, ?2, ?3)",
    "DELETE FROM peer_opks WHERE peer_id = ?1 AND handed_out = 0",
    "DELETE FROM peer_opks WHERE peer_id = ?1 AND handed_out = 1 AND rowid NOT IN (SELECT rowid FROM peer_opks "
    "WHERE peer_id = ?1 AND handed_out = 1 ORDER BY rowid DESC LIMIT ?2)",
    "SELECT bundle_json FROM peer_bundles WHERE peer_id = ?1",
    "SELECT opk_id, public_key FROM peer_opks WHERE peer_id = ?1 AND handed_out = 0 ORDER BY opk_id ASC LIMIT 1",
    "UPDATE peer_opks SET handed_out = 1, public_key = X'' WHERE peer_id = ?1 AND opk_id = ?2",
    "SELECT peer_id, display_name, updated_at_ms FROM peer_bundles WHERE discoverable = 1 AND "
    "(LOWER(display_name) LIKE ?1 OR LOWER(peer_id) LIKE ?1) ORDER BY updated_at_ms DESC LIMIT ?2",
    "DELETE FROM offline_envelopes WHERE queued_at_ms < ?1",
    "SELECT to_peer_id, from_peer_id FROM offline_envelopes WHERE envelope_id = ?1",
    "SELECT COUNT(*) FROM offline_envelopes WHERE to_peer_id = ?1",
    "INSERT OR IGNORE INTO offline_envelopes (envelope_id, to_peer_id, from_peer_id, sent_at_ms, payload_b64, "
    "queued_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
    "DELETE FROM offline_envelopes WHERE envelope_id = ?1 AND to_peer_id = ?2 RETURNING from_peer_id",
    "SELECT envelope_id, from_peer_id, to_peer_id, sent_at_ms, payload_b64, queued_at_ms, rowid "
    "FROM offline_envelopes WHERE to_peer_id = ?1 AND (queued_at_ms, rowid) > (?2, ?3) "
    "ORDER BY queued_at_ms ASC, rowid ASC LIMIT ?4",
    "SELECT COUNT(*), COALESCE(MAX(queued_at_ms) >= ?3, 0) FROM offline_envelopes "
    "WHERE from_peer_id = ?1 AND to_peer_id = ?2",
    "SELECT COUNT(DISTINCT to_peer_id) FROM offline_envelopes WHERE from_peer_id = ?1 AND queued_at_ms >= ?2",
    "SELECT EXISTS (SELECT 1 FROM known_senders WHERE to_peer_id = ?1 AND from_peer_id = ?2)",
    "SELECT COUNT(*) FROM offline_envelopes e WHERE e.to_peer_id = ?1 AND NOT EXISTS (SELECT 1 FROM known_senders k "
    "WHERE k.to_peer_id = e.to_peer_id AND k.from_peer_id = e.from_peer_id)",
    // The places kept free for the recipient's other known senders: each
    // one's kept places (?3) less what it has waiting.
    "SELECT COALESCE(SUM(?3 - (SELECT COUNT(*) FROM (SELECT 1 FROM offline_envelopes e WHERE e.from_peer_id = "
    "k.from_peer_id AND e.to_peer_id = k.to_peer_id LIMIT ?3))), 0) FROM known_senders k "
    "WHERE k.to_peer_id = ?1 AND k.from_peer_id <> ?2",
    "UPDATE known_senders SET last_acked_ms = MAX(last_acked_ms, ?3) WHERE to_peer_id = ?1 AND from_peer_id = ?2",
    "INSERT OR IGNORE INTO known_senders (to_peer_id, from_peer_id, last_acked_ms) SELECT ?1, ?2, ?3 "
    "WHERE (SELECT COUNT(*) FROM known_senders WHERE to_peer_id = ?1) < ?4",
    "DELETE FROM known_senders WHERE last_acked_ms < ?1",
    "SAVEPOINT relay_operation",
    "RELEASE relay_operation",
    "ROLLBACK TO relay_operation",
};

// Rewinds a prepared statement when its use ends, on every path, so its next
// use starts clean and no read stays open on the connection.
class StatementUse {
 public:
  // Holds only a reference, so the statement has to outlive this object. Two uses of one statement
  // must not overlap, since the end of the inner one would rewind the outer one in the middle of
  // its rows.
  explicit StatementUse(Statement& statement) : statement_(statement) {}
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;
  ~StatementUse() {
    // A reset alone keeps the bound values in SQLite, so the bindings are cleared as well; a later
    // use that binds too few values then sees NULL instead of values left from this one.
    statement_.reset();
    statement_.clear_bindings();
  }
  Statement* operator->() const { return &statement_; }
  Statement& operator*() const { return statement_; }

 private:
  Statement& statement_;
};

// Binds the values to ?1, ?2, ... in order.
template <class... Values>
Result<void> bind_all(Statement& statement, const Values&... values) {
  // The fold runs from left to right and stops binding at the first failure, whose error is what
  // comes back. With three values the indexes are 1, 2 and 3, so the order of the arguments has to
  // match the numbering in the SQL text.
  Result<void> status;
  int index = 0;
  ((status = status ? statement.bind(++index, values) : status), ...);
  return status;
}

// Binds the values and takes the first step: whether it stands on a row.
// The caller holds the statement's `StatementUse`.
template <class... Values>
Result<bool> bind_and_step(Statement& statement, const Values&... values) {
  if (auto bound = bind_all(statement, values...); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  // One step is enough for a statement that writes: it runs to its end, or, with RETURNING, makes
  // its changes before it gives out the first row. False means the statement finished without a
  // row, which is not an error.
  auto stepped = statement.step();
  if (!stepped) {
    return std::unexpected(std::move(stepped.error()));
  }
  return *stepped == StepResult::Row;
}

// Runs a statement that returns no rows.
template <class... Values>
Result<void> execute(Statement& statement, const Values&... values) {
  // The rewind comes after the step on success and on failure alike, so the same prepared
  // statement can run again at once, as it does in the key loop of store_bundle.
  StatementUse use(statement);
  if (auto stepped = bind_and_step(statement, values...); !stepped) {
    return std::unexpected(std::move(stepped.error()));
  }
  return {};
}

// Runs a statement whose one row holds one integer (COUNT(*)).
template <class... Values>
Result<std::int64_t> query_integer(Statement& statement, const Values&... values) {
  StatementUse use(statement);
  auto row = bind_and_step(statement, values...);
  if (!row) {
    return std::unexpected(std::move(row.error()));
  }
  if (!*row) {
    // No row reads as zero. The COUNT and EXISTS queries give one row even over empty tables, so
    // this matters only for a statement that can come back empty.
    return 0;
  }
  return statement.column_int64(0);
}

// The cast loses nothing, as COUNT(*) is never negative.
Result<std::uint64_t> count_rows(Statement& statement) {
  auto count = query_integer(statement);
  if (!count) {
    return std::unexpected(std::move(count.error()));
  }
  return static_cast<std::uint64_t>(*count);
}

Result<RelayDatabase> fail(sqlite::SqliteError error) { return std::unexpected(std::move(error)); }

// Inside a write batch: fails once SQLite has rolled the batch's whole
// transaction back by itself (after an I/O error or running out of memory).
// From then on every write of the batch fails, and so does its commit, so
// that nothing of the batch stays and no later write commits on its own.
Result<void> batch_intact(const std::optional<sqlite::Transaction>& batch, const sqlite::Database& db) {
  // SQLite's autocommit flag is zero while a transaction is open. A batch that is still held while
  // the flag is nonzero has therefore lost its transaction. Without a batch the check passes,
  // since an operation then opens its own transaction.
  if (batch && sqlite3_get_autocommit(db.native_handle()) != 0) {
    return std::unexpected(
        sqlite::SqliteError{.code = SQLITE_ABORT_ROLLBACK, .message = sqlite3_errstr(SQLITE_ABORT_ROLLBACK)});
  }
  return {};
}

}  // namespace

// Each operation that changes several rows runs under one savepoint: on its
// own it is a transaction, inside a batch it can be undone alone. Its
// statements are prepared once, as the enqueue of every envelope opens one.
class RelayDatabase::OperationScope {
 public:
  static Result<OperationScope> begin(RelayDatabase& database) {
    // Has to come before the savepoint: with the batch's transaction gone, SAVEPOINT would start a
    // new transaction and its RELEASE would commit this operation alone, while the rest of the
    // batch is lost.
    if (auto intact = batch_intact(database.batch_, database.db_); !intact) {
      return std::unexpected(std::move(intact.error()));
    }
    if (auto opened = execute(database.prepared(Query::OpenOperation)); !opened) {
      return std::unexpected(std::move(opened.error()));
    }
    return OperationScope(database);
  }
  // Clears the source's pointer, so that only one object undoes the savepoint. Without this, the
  // temporary that begin returns would roll the operation back before it had started.
  OperationScope(OperationScope&& other) noexcept : database_(std::exchange(other.database_, nullptr)) {}
  OperationScope& operator=(OperationScope&&) = delete;
  OperationScope(const OperationScope&) = delete;
  OperationScope& operator=(const OperationScope&) = delete;
  // Undoes the operation unless it was released.
  ~OperationScope() {
    // A destructor has no way to report an error, so both results are dropped. If SQLite has
    // already ended the transaction by itself, the savepoint is gone with it and the two
    // statements merely fail.
    if (database_ != nullptr) {
      // ROLLBACK TO keeps the savepoint open; RELEASE then removes it.
      (void)execute(database_->prepared(Query::UndoOperation));
      (void)execute(database_->prepared(Query::CloseOperation));
    }
  }

  Result<void> release() {
    // Outside a batch this RELEASE is the commit and can fail like one; inside a batch it only
    // merges the changes into the outer transaction. On failure the pointer stays set, so the
    // destructor still undoes the operation.
    auto released = execute(database_->prepared(Query::CloseOperation));
    if (released) {
      database_ = nullptr;
    }
    return released;
  }

 private:
  explicit OperationScope(RelayDatabase& database) : database_(&database) {}
  RelayDatabase* database_;
};

// Without a path the database lives in memory and ends with the connection. The steps keep a fixed
// order: the tables, then the added columns, then the prepared statements, because preparing a
// statement checks that the tables and columns it names exist.
Result<RelayDatabase> RelayDatabase::open(const std::optional<std::filesystem::path>& path, QueueLimits limits) {
  std::filesystem::path target = ":memory:";
  if (path) {
    target = *path;
    if (target.has_parent_path()) {
      std::error_code ignored;  // an unusable directory shows up when the file is opened
      std::filesystem::create_directories(target.parent_path(), ignored);
    }
    prepare_private_database(target);
  }
  // Every use of the connection is under the relay state's database lock,
  // so SQLite's own lock around each call would only repeat it.
  auto opened = sqlite::Database::open(target, sqlite::Database::kReadWriteCreate | SQLITE_OPEN_NOMUTEX);
  if (!opened) {
    return fail(std::move(opened.error()));
  }
  sqlite::Database db = std::move(*opened);
  // A statement that meets a lock held by another connection waits up to this long before it fails
  // as busy.
  sqlite3_busy_timeout(db.native_handle(), kBusyTimeoutMs);
  // Write-ahead logging needs a file, so a memory database skips it. The result is ignored: if the
  // mode can't be set, the database goes on with the journal mode it has.
  if (path) {
    (void)db.exec("PRAGMA journal_mode=WAL");
  }
  // Asked for, not left to how the system's SQLite was built: an envelope
  // deleted once its recipient acknowledged it is zeroed in the file.
  if (auto zeroed = db.exec("PRAGMA secure_delete = ON"); !zeroed) {
    return fail(std::move(zeroed.error()));
  }
  if (auto created = db.exec(kSchema); !created) {
    return fail(std::move(created.error()));
  }
  for (const std::string_view addition : kColumnAdditions) {
    (void)db.exec(addition);
  }

  // Checks only the number of statements. A query put in the wrong place still compiles and makes
  // prepared() return another statement, so the Query enumeration and kQueries have to be changed
  // together and in the same order.
  static_assert(kQueries.size() == static_cast<std::size_t>(Query::Count));
  std::vector<Statement> statements;
  statements.reserve(kQueries.size());
  // This also catches a column addition that failed for some reason other than the column being
  // there already: a statement naming the absent column can't be prepared, and the open fails.
  for (const std::string_view sql : kQueries) {
    auto prepared = db.prepare(sql);
    if (!prepared) {
      return fail(std::move(prepared.error()));
    }
    statements.push_back(std::move(*prepared));
  }
  return RelayDatabase(std::move(db), std::move(statements), limits, path);
}

Result<std::uint64_t> RelayDatabase::count_bundles() { return count_rows(prepared(Query::CountBundles)); }

Result<std::uint64_t> RelayDatabase::count_queued() { return count_rows(prepared(Query::CountQueued)); }

// Replaces the bundle and its waiting keys as one unit, so an early return on an error leaves the
// earlier registration as it was. Say key 4 was handed out, 5 and 6 wait, and the registration
// brings 4, 5 and 7: 5 and 6 are deleted, 4 is ignored because its row is still there, and 5 and 7
// go in with their new public keys.
Result<void> RelayDatabase::store_bundle(const BundleRow& row, std::span<const OneTimeKeyRow> keys) {
  auto transaction = OperationScope::begin(*this);
  if (!transaction) {
    return std::unexpected(std::move(transaction.error()));
  }
  const std::int64_t discoverable = row.discoverable ? 1 : 0;
  if (auto upserted = execute(prepared(Query::UpsertBundle), row.peer_id, row.display_name, discoverable,
                              row.bundle_json, row.updated_at_ms);
      !upserted) {
    return upserted;
  }
  // The keys a registration brings are the ones its owner holds now: they
  // take the place of those still waiting, so a key id the owner made anew
  // (after restoring an older copy of its vault) goes out with its new
  // public key, and keys the owner no longer holds go out no more.
  if (auto cleared = execute(prepared(Query::ClearWaitingOneTimeKeys), row.peer_id); !cleared) {
    return cleared;
  }
  // Keys beyond the limit are left out without an error. Of two keys with the same id in one
  // registration the first is kept, as the insert ignores a row that already exists.
  for (const OneTimeKeyRow& key : keys.first(std::min(keys.size(), kMaxOneTimeKeysPerRegistration))) {
    const std::int64_t id = key.id;
    if (auto inserted = execute(prepared(Query::InsertOneTimeKey), row.peer_id, id,
                                std::span<const std::uint8_t>(key.public_key));
        !inserted) {
      return inserted;
    }
  }
  // Keeps the rows with the highest rowid, that is, those stored last, whatever order they were
  // handed out in. It runs after the inserts, so an id whose row goes now has still blocked its
  // key in this registration; a later one could store that id again.
  if (auto pruned = execute(prepared(Query::PruneHandedOutOneTimeKeys), row.peer_id,
                            static_cast<std::int64_t>(kMaxHandedOutKeysKept));
      !pruned) {
    return pruned;
  }
  return transaction->release();
}

// A peer without a bundle gives an empty optional; the error side is kept for failures of the
// database.
Result<std::optional<std::string>> RelayDatabase::bundle_json(std::string_view peer_id) {
  Statement& statement = prepared(Query::SelectBundle);
  StatementUse use(statement);
  auto row = bind_and_step(statement, peer_id);
  if (!row) {
    return std::unexpected(std::move(row.error()));
  }
  if (!*row) {
    return std::nullopt;
  }
  auto text = statement.column_text(0);
  if (!text) {
    return std::unexpected(std::move(text.error()));
  }
  return std::move(*text);
}

// With take false this is only a look, and the next call returns the same key. With take true the
// key is marked, so the next call goes on to the next higher id that is waiting. An empty optional
// means that no key waits.
Result<std::optional<OneTimeKeyRow>> RelayDatabase::lowest_one_time_key(std::string_view peer_id, bool take) {
  OneTimeKeyRow key;
  {
    // The block ends the read before the update below writes to the same table; the key is held in
    // the local variable by then.
    Statement& statement = prepared(Query::SelectLowestOneTimeKey);
    StatementUse use(statement);
    auto row = bind_and_step(statement, peer_id);
    if (!row) {
      return std::unexpected(std::move(row.error()));
    }
    if (!*row) {
      return std::nullopt;
    }
    auto id = statement.column_int64(0);
    if (!id) {
      return std::unexpected(std::move(id.error()));
    }
    auto public_key = statement.column_blob(1);
    if (!public_key) {
      return std::unexpected(std::move(public_key.error()));
    }
    key.id = static_cast<std::uint32_t>(*id);
    key.public_key = std::move(*public_key);
  }
  if (!take) {
    return key;
  }
  // A single UPDATE needs no savepoint, but it does need this check: after a lost batch it would
  // otherwise commit by itself.
  if (auto intact = batch_intact(batch_, db_); !intact) {
    return std::unexpected(std::move(intact.error()));
  }
  const std::int64_t id = key.id;
  // If the mark can't be written, the caller gets the error and not the key, so no key goes out
  // while its row still counts as waiting.
  if (auto marked = execute(prepared(Query::MarkOneTimeKeyHandedOut), peer_id, id); !marked) {
    return std::unexpected(std::move(marked.error()));
  }
  return key;
}

// The pattern goes to LIKE as it is given, so the caller supplies the wildcards. Newest
// registrations come first, and at most kDirectoryLimit of them are returned.
Result<std::vector<net::DirectoryPeerEntry>> RelayDatabase::search_directory(std::string_view like_pattern) {
  Statement& statement = prepared(Query::SearchDirectory);
  StatementUse use(statement);
  if (auto bound = bind_all(statement, like_pattern, kDirectoryLimit); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  std::vector<net::DirectoryPeerEntry> entries;
  while (true) {
    auto stepped = statement.step();
    if (!stepped) {
      return std::unexpected(std::move(stepped.error()));
    }
    if (*stepped != StepResult::Row) {
      return entries;
    }
    auto peer_id = statement.column_text(0);
    auto display_name = statement.column_text(1);
    auto updated_at_ms = statement.column_int64(2);
    if (!peer_id || !display_name || !updated_at_ms) {
      return std::unexpected(!peer_id ? peer_id.error() : !display_name ? display_name.error() : updated_at_ms.error());
    }
    // The table says nothing about live connections, so each entry starts as not online.
    entries.push_back(net::DirectoryPeerEntry{.peer_id = std::move(*peer_id),
                                              .display_name = std::move(*display_name),
                                              .online = false,
                                              .updated_at_ms = *updated_at_ms});
  }
}

// Calling it while a batch is open changes nothing: later operations simply join that batch, and a
// single commit_batch ends it.
Result<void> RelayDatabase::begin_batch() {
  if (batch_) {
    return {};
  }
  auto transaction = sqlite::Transaction::begin(db_);
  if (!transaction) {
    return std::unexpected(std::move(transaction.error()));
  }
  batch_.emplace(std::move(*transaction));
  // SQLite's running total of changed rows, noted so that commit_batch can tell whether the batch
  // wrote anything. With 40 here and 43 at the commit the answer is true; if it is still 40,
  // false.
  changes_before_batch_ = sqlite3_total_changes64(db_.native_handle());
  return {};
}

Result<bool> RelayDatabase::commit_batch() {
  if (!batch_) {
    return false;
  }
  // Has to be asked while batch_ still holds the transaction, because batch_intact passes whenever
  // there is no batch.
  auto intact = batch_intact(batch_, db_);
  // Moved out first, so that batch_ is empty on every way out and the next begin_batch starts
  // afresh, even after a failed commit.
  sqlite::Transaction transaction = std::move(*batch_);
  batch_.reset();
  if (!intact) {
    return std::unexpected(std::move(intact.error()));
  }
  const bool changed = sqlite3_total_changes64(db_.native_handle()) != changes_before_batch_;
  if (auto committed = transaction.commit(); !committed) {
    return std::unexpected(std::move(committed.error()));  // rolled back when `transaction` goes
  }
  return changed;
}

// A memory database has no file to flush, so it gets no keeper.
Result<std::optional<LogKeeper>> RelayDatabase::flush_commits_separately() {
  if (!path_) {
    return std::nullopt;
  }
  return LogKeeper::take_over(db_, *path_, log_activity_, kBusyTimeoutMs);
}

// Gathers what the limit checks need to know of this sender towards this recipient. With envelopes
// queued at 100 and 900, a window start of 500 gives two waiting and reached in the window; a
// start of 950 still gives two waiting, but not reached.
Result<SenderStanding> RelayDatabase::sender_standing(const crypto::WireEnvelope& envelope,
                                                      std::int64_t window_start) {
  SenderStanding standing;
  {
    Statement& statement = prepared(Query::SenderToRecipient);
    StatementUse use(statement);
    auto row = bind_and_step(statement, envelope.from_peer_id, envelope.to_peer_id, window_start);
    if (!row) {
      return std::unexpected(std::move(row.error()));
    }
    if (*row) {
      auto count = statement.column_int64(0);
      auto recent = statement.column_int64(1);
      if (!count || !recent) {
        return std::unexpected(!count ? count.error() : recent.error());
      }
      standing.waiting = *count;
      standing.reached_in_window = *recent != 0;
    }
  }
  // Mind the order of the arguments: the known_senders queries take the recipient first, while the
  // query above takes the sender first. Both are text, so a swap would compile and find nothing.
  auto known = query_integer(prepared(Query::IsKnownSender), envelope.to_peer_id, envelope.from_peer_id);
  if (!known) {
    return std::unexpected(std::move(known.error()));
  }
  standing.known = *known != 0;
  return standing;
}

Result<std::optional<QueueRefusal>> RelayDatabase::check_sender_limits(const crypto::WireEnvelope& envelope,
                                                                       const SenderStanding& standing,
                                                                       std::int64_t window_start) {
  // A stranger's share is capped by that of a known sender, so a larger stranger setting never
  // favours strangers.
  const std::int64_t share = standing.known ? limits_.max_per_sender_to_recipient
                                            : std::min(limits_.max_per_stranger_to_recipient,
                                                       limits_.max_per_sender_to_recipient);
  // The new envelope would be one more, hence the >=: with a share of 3, a sender with 2 waiting
  // may add a third, and one with 3 is refused.
  if (standing.waiting >= share) {
    return QueueRefusal::SenderQuotaForRecipient;
  }
  // This recipient is already among those counted for the window, so another envelope to it can't
  // raise the number, and the count is spared. Only envelopes still queued are counted;
  // acknowledged ones are gone from the table.
  if (standing.reached_in_window) {
    return std::nullopt;
  }
  auto recipients = query_integer(prepared(Query::CountRecipientsOfSenderSince), envelope.from_peer_id, window_start);
  if (!recipients) {
    return std::unexpected(std::move(recipients.error()));
  }
  if (*recipients >= limits_.max_recipients_per_sender) {
    return QueueRefusal::TooManyRecipients;
  }
  return std::nullopt;
}

Result<std::optional<QueueRefusal>> RelayDatabase::check_recipient_room(const crypto::WireEnvelope& envelope,
                                                                        const SenderStanding& standing) {
  // What waits stays: the sender keeps the new envelope until the
  // recipient has taken some in.
  auto queued = query_integer(prepared(Query::CountForRecipient), envelope.to_peer_id);
  if (!queued) {
    return std::unexpected(std::move(queued.error()));
  }
  if (*queued >= limits_.max_per_recipient) {
    return QueueRefusal::RecipientQueueFull;
  }
  // A sender can't have more waiting than its own share, so keeping more places than that would
  // block room that nobody could use.
  const std::int64_t kept_free = std::min(limits_.kept_free_per_known_sender, limits_.max_per_sender_to_recipient);
  if (standing.known && standing.waiting < kept_free) {
    return std::nullopt;  // a place kept free for this sender
  }
  // All strangers together share this allowance, so many of them with one envelope each can't fill
  // the queue either.
  if (!standing.known) {
    auto from_strangers = query_integer(prepared(Query::CountFromStrangers), envelope.to_peer_id);
    if (!from_strangers) {
      return std::unexpected(std::move(from_strangers.error()));
    }
    if (*from_strangers >= limits_.max_from_strangers_per_recipient) {
      return QueueRefusal::RecipientQueueFull;
    }
  }
  // Places that other known senders have not used yet count as taken. Say the limit is 10 with 2
  // kept for each, and the others have 0, 1 and 3 waiting: 2 + 1 + 0 = 3 places are kept. With 5
  // queued the sum is 8 and the envelope fits; with 7 queued it is 10 and the envelope is refused.
  auto kept_for_others =
      query_integer(prepared(Query::KeptFreeForOthers), envelope.to_peer_id, envelope.from_peer_id, kept_free);
  if (!kept_for_others) {
    return std::unexpected(std::move(kept_for_others.error()));
  }
  if (*queued + *kept_for_others >= limits_.max_per_recipient) {
    return QueueRefusal::RecipientQueueFull;
  }
  return std::nullopt;
}

// The result has two layers: the error side is a database failure, and the optional inside holds a
// refusal, or nothing when there is room. The limits on the sender come first, and the recipient's
// queue is looked at only if they pass.
Result<std::optional<QueueRefusal>> RelayDatabase::check_room(const crypto::WireEnvelope& envelope,
                                                              std::int64_t now_ms) {
  const std::int64_t window_start = now_ms - limits_.recipient_window_ms;
  auto standing = sender_standing(envelope, window_start);
  if (!standing) {
    return std::unexpected(std::move(standing.error()));
  }
  auto refusal = check_sender_limits(envelope, *standing, window_start);
  if (!refusal || *refusal) {
    return refusal;
  }
  return check_recipient_room(envelope, *standing);
}

// Both limits are strict: with a retention of 1000 and a time of 5000, an envelope queued at 3999
// goes and one queued at 4000 stays. A sender forgotten here counts as a stranger until the
// recipient acknowledges one of its envelopes again.
Result<void> RelayDatabase::purge(std::int64_t now_ms) {
  if (auto purged = execute(prepared(Query::PurgeExpired), now_ms - limits_.retention_ms); !purged) {
    return purged;
  }
  return execute(prepared(Query::ForgetKnownSenders), now_ms - limits_.known_sender_memory_ms);
}

Result<EnqueueOutcome> RelayDatabase::enqueue(const crypto::WireEnvelope& envelope, std::int64_t now_ms) {
  auto transaction = OperationScope::begin(*this);
  if (!transaction) {
    return std::unexpected(std::move(transaction.error()));
  }
  // Due at the first enqueue after opening, once the interval has passed, or when the clock has
  // gone back. With a last purge at 10000 and an interval of 5000, 14999 is too early, 15000 is
  // due, and so is 9000; without the last case, a clock set back would put purging off until it
  // caught up.
  const bool purge_due = !last_purge_ms_ || now_ms - *last_purge_ms_ >= limits_.purge_interval_ms ||
                         now_ms < *last_purge_ms_;
  // Comes before the lookup and the limits, so that expired envelopes neither hold their id nor
  // take up room.
  if (purge_due) {
    if (auto purged = purge(now_ms); !purged) {
      return std::unexpected(std::move(purged.error()));
    }
  }

  // A resubmitted envelope must not be refused for the room its own row
  // takes, and an id already taken by another sender's or recipient's
  // envelope must not count as stored. A sender that sends a message again encrypts it anew,
  // so only the sender and the recipient have to match: the row already
  // queued is that message.
  std::optional<bool> same_as_queued;
  {
    Statement& statement = prepared(Query::FindQueued);
    StatementUse use(statement);
    auto row = bind_and_step(statement, envelope.id);
    if (!row) {
      return std::unexpected(std::move(row.error()));
    }
    if (*row) {
      auto to = statement.column_text(0);
      auto from = statement.column_text(1);
      // Three outcomes follow: empty when the id is free, true when this same message is already
      // queued, and false when the id belongs to another sender or recipient.
      same_as_queued = to && from && *to == envelope.to_peer_id && *from == envelope.from_peer_id;
    }
  }
  EnqueueOutcome outcome;
  if (same_as_queued) {
    // Nothing is written here. A repeated envelope leaves the queued row with its first payload
    // and queue time, so sending again doesn't prolong its stay. A foreign id gives neither stored
    // nor a refusal.
    outcome.stored = *same_as_queued;
  } else {
    auto refusal = check_room(envelope, now_ms);
    if (!refusal) {
      return std::unexpected(std::move(refusal.error()));
    }
    if (*refusal) {
      outcome.refused = *refusal;
    } else {
      // The relay's own time goes in as queued_at_ms. Retention, the recipient window and the
      // delivery order rest on that column and not on the sender's sent_at_ms, which is only
      // passed along.
      if (auto inserted = execute(prepared(Query::InsertEnvelope), envelope.id, envelope.to_peer_id,
                                  envelope.from_peer_id, envelope.sent_at_ms, envelope.payload_b64, now_ms);
          !inserted) {
        return std::unexpected(std::move(inserted.error()));
      }
      outcome.stored = true;
    }
  }
  // Reached after a refusal too, so that a purge done on the way is kept.
  if (auto released = transaction->release(); !released) {
    return std::unexpected(std::move(released.error()));
  }
  // Noted only after the release: when an earlier step fails, the savepoint takes the purge back,
  // and the next enqueue has to do it again.
  if (purge_due) {
    last_purge_ms_ = now_ms;
  }
  return outcome;
}

// True only if this call removed an envelope. The delete matches both the id and the recipient, so
// a peer can't remove an envelope queued for another, and a repeated acknowledgement returns false
// and leaves the known senders alone.
Result<bool> RelayDatabase::acknowledge(std::string_view peer_id, std::string_view envelope_id,
                                       std::int64_t now_ms) {
  auto transaction = OperationScope::begin(*this);
  if (!transaction) {
    return std::unexpected(std::move(transaction.error()));
  }
  std::optional<std::string> sender;
  {
    // The DELETE stands on its returned row and counts as a running write until it is rewound. The
    // block ends it before the release below, which SQLite refuses as busy while a write is still
    // running.
    Statement& statement = prepared(Query::DeleteAcknowledged);
    StatementUse use(statement);
    auto row = bind_and_step(statement, envelope_id, peer_id);
    if (!row) {
      return std::unexpected(std::move(row.error()));
    }
    if (*row) {
      auto from = statement.column_text(0);
      if (!from) {
        return std::unexpected(std::move(from.error()));
      }
      sender = std::move(*from);
    }
  }
  // The refresh keeps the later of the stored and the new time, so a clock that went back doesn't
  // make a known sender look older.
  if (sender) {
    // The recipient took it in: its sender is one it hears from.
    if (auto refreshed = execute(prepared(Query::RefreshKnownSender), peer_id, *sender, now_ms); !refreshed) {
      return std::unexpected(std::move(refreshed.error()));
    }
    // Counts the rows of the UPDATE just run, so no other write may come between the two. Zero
    // means that the sender isn't known yet. The insert then adds it only while the recipient has
    // fewer known senders than the limit; at the limit nothing is added, and the acknowledgement
    // still succeeds.
    if (db_.changes() == 0) {
      if (auto remembered = execute(prepared(Query::RememberKnownSender), peer_id, *sender, now_ms,
                                    limits_.max_known_senders_per_recipient);
          !remembered) {
        return std::unexpected(std::move(remembered.error()));
      }
    }
  }
  if (auto released = transaction->release(); !released) {
    return std::unexpected(std::move(released.error()));
  }
  return sender.has_value();
}

Result<bool> RelayDatabase::knows_sender(std::string_view peer_id, std::string_view sender_id) {
  auto known = query_integer(prepared(Query::IsKnownSender), peer_id, sender_id);
  if (!known) {
    return std::unexpected(std::move(known.error()));
  }
  return *known != 0;
}

// The largest limit becomes an SQL query without one, so the whole queue is read into memory in a
// single page.
Result<std::vector<crypto::WireEnvelope>> RelayDatabase::pending_for(std::string_view peer_id) {
  auto page = pending_page(peer_id, QueueCursor{}, std::numeric_limits<std::size_t>::max());
  if (!page) {
    return std::unexpected(std::move(page.error()));
  }
  return std::move(page->envelopes);
}

// Returns the envelopes after the cursor in queue order. With rows (100, 7), (100, 9) and (120, 3)
// as queue time and rowid, and a limit of 2, the first page holds the first two and its next
// cursor is (100, 9); the second page holds the last one and has no next. The rowid is needed
// because a cursor of time alone would skip or repeat envelopes queued in the same millisecond.
Result<PendingPage> RelayDatabase::pending_page(std::string_view peer_id, QueueCursor after, std::size_t limit) {
  Statement& statement = prepared(Query::ListPending);
  StatementUse use(statement);
  // SQLite reads a negative LIMIT as none.
  const std::int64_t sql_limit =
      limit > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max()) ? -1 : static_cast<std::int64_t>(limit);
  if (auto bound = bind_all(statement, peer_id, after.queued_at_ms, after.rowid, sql_limit); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  PendingPage page;
  QueueCursor last = after;
  while (true) {
    auto stepped = statement.step();
    if (!stepped) {
      return std::unexpected(std::move(stepped.error()));
    }
    if (*stepped != StepResult::Row) {
      break;
    }
    auto id = statement.column_text(0);
    auto from = statement.column_text(1);
    auto to = statement.column_text(2);
    auto payload = statement.column_text(4);
    // Stops at the first column that could not be read; the page built so far is then dropped and
    // the caller gets only the error.
    for (const auto* failed : {&id, &from, &to, &payload}) {
      if (!*failed) {
        return std::unexpected(failed->error());
      }
    }
    auto sent_at_ms = statement.column_int64(3);
    auto queued_at_ms = statement.column_int64(5);
    auto rowid = statement.column_int64(6);
    for (const auto* failed : {&sent_at_ms, &queued_at_ms, &rowid}) {
      if (!*failed) {
        return std::unexpected(failed->error());
      }
    }
    crypto::WireEnvelope envelope;
    envelope.id = std::move(*id);
    envelope.from_peer_id = std::move(*from);
    envelope.to_peer_id = std::move(*to);
    envelope.sent_at_ms = *sent_at_ms;
    envelope.payload_b64 = std::move(*payload);
    page.envelopes.push_back(std::move(envelope));
    last = QueueCursor{.queued_at_ms = *queued_at_ms, .rowid = *rowid};
  }
  // A full page sets next even if nothing follows, so a reader may get one last empty page, which
  // has no next. A limit of zero reads no rows and must not set it, or a reader following next
  // would never come to an end.
  if (page.envelopes.size() >= limit && limit > 0) {
    page.next = last;
  }
  return page;
}

// Counts the rows as they stand, including envelopes past their retention that no enqueue has
// purged yet.
Result<std::uint64_t> RelayDatabase::count_pending(std::string_view peer_id) {
  auto count = query_integer(prepared(Query::CountForRecipient), peer_id);
  if (!count) {
    return std::unexpected(std::move(count.error()));
  }
  return static_cast<std::uint64_t>(*count);
}

}  // namespace quorvane::relay
