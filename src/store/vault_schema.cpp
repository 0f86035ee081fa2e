#include "store/vault_schema.hpp"

#include <fmt/format.h>

#include "crypto/attachment.hpp"
#include "store/sql_steps.hpp"

namespace quorvane::store::schema {
namespace {

// Tables of the first release, without the columns added later.
constexpr std::string_view kCoreTables = R"(
CREATE TABLE IF NOT EXISTS meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS secrets (
    key TEXT PRIMARY KEY,
    ciphertext BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS one_time_prekeys (
    opk_id INTEGER PRIMARY KEY,
    public_key BLOB NOT NULL,
    secret_ciphertext BLOB NOT NULL,
    consumed INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS contacts (
    peer_id TEXT PRIMARY KEY,
    display_name TEXT NOT NULL,
    ik_sign_pub BLOB NOT NULL,
    ik_dh_pub BLOB NOT NULL,
    bundle_json TEXT,
    verification_status TEXT NOT NULL DEFAULT 'unverified',
    relay_url TEXT,
    lan_endpoint TEXT,
    unread_count INTEGER NOT NULL DEFAULT 0,
    created_at_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS sessions (
    peer_id TEXT PRIMARY KEY,
    session_ciphertext BLOB NOT NULL,
    prev_session_ciphertext BLOB,
    updated_at_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS messages (
    id TEXT PRIMARY KEY,
    peer_id TEXT NOT NULL,
    direction TEXT NOT NULL,
    body_ciphertext BLOB NOT NULL,
    sent_at_ms INTEGER NOT NULL,
    delivery_state TEXT NOT NULL,
    transport TEXT NOT NULL,
    proof_json TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_messages_peer_time ON messages(peer_id, sent_at_ms);
CREATE TABLE IF NOT EXISTS processed_envelopes (
    envelope_id TEXT PRIMARY KEY,
    received_at_ms INTEGER NOT NULL
);
)";

// Workspace tables; deleting a workspace removes everything that belongs to it.
constexpr std::string_view kWorkspaceTables = R"(
CREATE TABLE IF NOT EXISTS spaces (
    space_id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT NOT NULL DEFAULT '',
    transport_policy TEXT NOT NULL DEFAULT 'zinthoral_server',
    relay_url TEXT,
    relay_token_ciphertext BLOB,
    allow_lan_hybrid INTEGER NOT NULL DEFAULT 0,
    current_epoch INTEGER NOT NULL DEFAULT 1,
    confirmation_tag_short TEXT NOT NULL DEFAULT '',
    created_at_ms INTEGER NOT NULL,
    created_by TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS space_channels (
    channel_id TEXT PRIMARY KEY,
    space_id TEXT NOT NULL REFERENCES spaces(space_id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    topic TEXT NOT NULL DEFAULT '',
    write_policy TEXT NOT NULL DEFAULT 'all_members',
    unread_count INTEGER NOT NULL DEFAULT 0,
    created_at_ms INTEGER NOT NULL,
    created_by TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_space_channels_space ON space_channels(space_id, created_at_ms);
CREATE TABLE IF NOT EXISTS space_members (
    space_id TEXT NOT NULL REFERENCES spaces(space_id) ON DELETE CASCADE,
    peer_id TEXT NOT NULL,
    display_name TEXT NOT NULL,
    ik_sign_pub BLOB NOT NULL,
    ik_dh_pub BLOB NOT NULL,
    role TEXT NOT NULL,
    joined_epoch INTEGER NOT NULL,
    joined_at_ms INTEGER NOT NULL,
    PRIMARY KEY (space_id, peer_id)
);
CREATE TABLE IF NOT EXISTS space_epochs (
    space_id TEXT NOT NULL REFERENCES spaces(space_id) ON DELETE CASCADE,
    epoch INTEGER NOT NULL,
    state_ciphertext BLOB NOT NULL,
    updated_at_ms INTEGER NOT NULL,
    PRIMARY KEY (space_id, epoch)
);
CREATE TABLE IF NOT EXISTS space_messages (
    id TEXT PRIMARY KEY,
    space_id TEXT NOT NULL REFERENCES spaces(space_id) ON DELETE CASCADE,
    channel_id TEXT NOT NULL,
    thread_root_id TEXT,
    sender_peer_id TEXT NOT NULL,
    sender_name TEXT NOT NULL,
    sender_role TEXT NOT NULL,
    epoch INTEGER NOT NULL,
    generation INTEGER NOT NULL,
    body_ciphertext BLOB NOT NULL,
    sent_at_ms INTEGER NOT NULL,
    transport TEXT NOT NULL,
    proof_json TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_space_messages_channel
    ON space_messages(space_id, channel_id, thread_root_id, sent_at_ms);
)";

constexpr std::string_view kAttachmentAndReactionTables = R"(
CREATE TABLE IF NOT EXISTS attachments (
    attachment_id TEXT PRIMARY KEY,
    filename TEXT NOT NULL,
    mime_type TEXT NOT NULL,
    size_bytes INTEGER NOT NULL,
    sha256_hex TEXT NOT NULL,
    data_ciphertext BLOB NOT NULL,
    created_at_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS message_reactions (
    scope TEXT NOT NULL,
    message_id TEXT NOT NULL,
    peer_id TEXT NOT NULL,
    emoji TEXT NOT NULL,
    updated_at_ms INTEGER NOT NULL,
    PRIMARY KEY (scope, message_id, peer_id, emoji)
);
CREATE INDEX IF NOT EXISTS idx_reactions_msg ON message_reactions(scope, message_id);
)";

struct AddedColumn {
  std::string_view table;
  std::string_view column;
  std::string_view definition;
};

// Columns added after their table's first release, in the order they are added.
constexpr AddedColumn kAddedColumns[] = {
    {"contacts", "disappearing_ttl_secs", "INTEGER NOT NULL DEFAULT 0"},
    {"contacts", "is_muted", "INTEGER NOT NULL DEFAULT 0"},
    {"messages", "reply_to_msg_id", "TEXT"},
    {"messages", "attachment_id", "TEXT"},
    {"messages", "edited_at_ms", "INTEGER"},
    {"messages", "expires_at_ms", "INTEGER"},
    {"messages", "is_deleted", "INTEGER NOT NULL DEFAULT 0"},
    {"space_channels", "disappearing_ttl_secs", "INTEGER NOT NULL DEFAULT 0"},
    {"space_messages", "attachment_id", "TEXT"},
    {"space_messages", "edited_at_ms", "INTEGER"},
    {"space_messages", "expires_at_ms", "INTEGER"},
    {"space_messages", "is_deleted", "INTEGER NOT NULL DEFAULT 0"},
    {"space_messages", "is_pinned", "INTEGER NOT NULL DEFAULT 0"},
    // Set when a restore retired the key: offered no more, opened only for a while.
    {"one_time_prekeys", "retired_at_ms", "INTEGER"},
};

// Chunked attachments still arriving, each announcement and chunk kept with
// the peer that sent it.
constexpr std::string_view kChunkTables = R"(
CREATE TABLE IF NOT EXISTS pending_attachments (
    attachment_id TEXT PRIMARY KEY,
    filename TEXT NOT NULL,
    mime_type TEXT NOT NULL,
    size_bytes INTEGER NOT NULL,
    sha256_hex TEXT NOT NULL,
    total_chunks INTEGER NOT NULL,
    created_at_ms INTEGER NOT NULL,
    peer_id TEXT NOT NULL DEFAULT ''
);
)";
constexpr std::string_view kAttachmentChunks = R"(
CREATE TABLE IF NOT EXISTS attachment_chunks (
    attachment_id TEXT NOT NULL,
    chunk_index INTEGER NOT NULL,
    total_chunks INTEGER NOT NULL,
    data_ciphertext BLOB NOT NULL,
    created_at_ms INTEGER NOT NULL,
    peer_id TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (attachment_id, peer_id, chunk_index)
);
)";

// Own edits, deletions and reactions that no road took to the peer yet.
constexpr std::string_view kPendingDmChanges = R"(
CREATE TABLE IF NOT EXISTS pending_dm_changes (
    peer_id TEXT NOT NULL,
    message_id TEXT NOT NULL,
    kind TEXT NOT NULL,
    emoji TEXT NOT NULL DEFAULT '',
    revision INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (peer_id, message_id, kind, emoji)
);
)";

// Receipts for the peer's messages that no road confirmed yet.
constexpr std::string_view kPendingReceipts = R"(
CREATE TABLE IF NOT EXISTS pending_receipts (
    peer_id TEXT NOT NULL,
    message_id TEXT NOT NULL,
    kind TEXT NOT NULL,
    revision INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (peer_id, kind, message_id)
);
)";

// Chunks of own outgoing attachments that no road confirmed yet.
constexpr std::string_view kOutgoingChunks = R"(
CREATE TABLE outgoing_chunks (
    message_id TEXT NOT NULL,
    chunk_index INTEGER NOT NULL,
    PRIMARY KEY (message_id, chunk_index)
);
)";

// Files still queued when the table above first appears were sent by a
// build that kept no chunk rows: nothing is known of their chunks, so every
// one of them counts as unconfirmed. An empty list would read as a complete
// upload, and the file would be announced alone and never finished.
// {0}: the bytes of one chunk; {1}: the most a file carried inline.
constexpr std::string_view kUnconfirmedChunksOfQueuedFiles = R"(
WITH RECURSIVE chunk(message_id, chunk_index, total) AS (
    SELECT m.id, 0, (a.size_bytes + {0} - 1) / {0}
    FROM messages m INNER JOIN attachments a ON a.attachment_id = m.attachment_id
    WHERE m.direction = 'outgoing' AND m.is_deleted = 0
      AND m.delivery_state IN ('encrypted_local', 'failed') AND a.size_bytes > {1}
    UNION ALL
    SELECT message_id, chunk_index + 1, total FROM chunk WHERE chunk_index + 1 < total
)
INSERT OR IGNORE INTO outgoing_chunks (message_id, chunk_index) SELECT message_id, chunk_index FROM chunk;
)";

// Chunked transfers from a peer that were assembled, or dropped with the
// message that announced them: a chunk sent again for one is not kept.
constexpr std::string_view kFinishedTransfers = R"(
CREATE TABLE IF NOT EXISTS finished_transfers (
    attachment_id TEXT NOT NULL,
    peer_id TEXT NOT NULL,
    PRIMARY KEY (attachment_id, peer_id)
);
)";

constexpr std::string_view kStarredMessages = R"(
            CREATE TABLE IF NOT EXISTS starred_messages (
                scope TEXT NOT NULL,
                message_id TEXT NOT NULL,
                starred_at_ms INTEGER NOT NULL,
                PRIMARY KEY (scope, message_id)
            );

            CREATE INDEX IF NOT EXISTS idx_starred_time
                ON starred_messages(starred_at_ms DESC);
            )";

// Search reads the newest messages of every conversation first, and the
// expiry purge runs before every listing; without these both read the
// whole table. Only rows that expire are indexed by their expiry.
constexpr std::string_view kSearchAndExpiryIndexes = R"(
CREATE INDEX IF NOT EXISTS idx_messages_time ON messages(sent_at_ms);
CREATE INDEX IF NOT EXISTS idx_messages_expiry ON messages(expires_at_ms) WHERE expires_at_ms IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_space_messages_time ON space_messages(sent_at_ms);
CREATE INDEX IF NOT EXISTS idx_space_messages_expiry
    ON space_messages(expires_at_ms) WHERE expires_at_ms IS NOT NULL;
)";

constexpr std::string_view kContactFlagDefinition = "INTEGER NOT NULL DEFAULT 0";

StoreResult<void> run_batch(sqlite::Database& db, std::string_view sql) {
  if (auto done = db.exec(sql); !done) {
    return std::unexpected(StoreError(std::move(done.error())));
  }
  return {};
}

// Transfers begun before senders were kept cannot be told apart from a
// stranger's, so they are dropped with the layout change.
StoreResult<void> migrate_attachment_senders(sqlite::Database& db) {
  const auto present = db.table_has_column("pending_attachments", "peer_id");
  if (present && *present) {
    return run_batch(db, kAttachmentChunks);
  }
  auto transaction = sqlite::Transaction::begin(db);
  if (!transaction) {
    return std::unexpected(StoreError(std::move(transaction.error())));
  }
  if (auto done = run_batch(db, fmt::format("DELETE FROM pending_attachments; "
                                            "ALTER TABLE pending_attachments ADD COLUMN peer_id TEXT NOT NULL "
                                            "DEFAULT ''; DROP TABLE IF EXISTS attachment_chunks; {}",
                                            kAttachmentChunks));
      !done) {
    return done;
  }
  if (auto committed = transaction->commit(); !committed) {
    return std::unexpected(StoreError(std::move(committed.error())));
  }
  return {};
}

// The table and the rows of the files queued before it, in one step: a
// table left empty by a crash in between would never be filled.
StoreResult<void> migrate_outgoing_chunks(sqlite::Database& db) {
  auto present = sql::exists(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'outgoing_chunks'");
  if (!present || *present) {
    return present ? StoreResult<void>{} : std::unexpected(std::move(present.error()));
  }
  auto transaction = sqlite::Transaction::begin(db);
  if (!transaction) {
    return std::unexpected(StoreError(std::move(transaction.error())));
  }
  if (auto done = run_batch(db, fmt::format("{}{}", kOutgoingChunks,
                                            fmt::format(fmt::runtime(kUnconfirmedChunksOfQueuedFiles),
                                                        crypto::AttachmentPayload::kChunkBytes,
                                                        crypto::AttachmentPayload::kMaxInlineBytes))); !done) {
    return done;
  }
  if (auto committed = transaction->commit(); !committed) {
    return std::unexpected(StoreError(std::move(committed.error())));
  }
  return {};
}

}  // namespace

StoreResult<void> ensure_column(sqlite::Database& db, std::string_view table, std::string_view column,
                                std::string_view definition) {
  if (!sqlite::is_identifier(table) || !sqlite::is_identifier(column)) {
    return std::unexpected(StoreError(sqlite::SqliteError{SQLITE_MISUSE, "not a column name"}));
  }
  // A failed look-up counts as "not there": the ALTER then reports the real fault.
  const auto present = db.table_has_column(table, column);
  if (present && *present) {
    return {};
  }
  return run_batch(db, fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, definition));
}

StoreResult<void> migrate_vault_ops(sqlite::Database& db) {
  if (auto done = run_batch(db, kStarredMessages); !done) {
    return done;
  }
  for (const std::string_view column : {"is_pinned", "is_blocked"}) {
    if (auto done = ensure_column(db, "contacts", column, kContactFlagDefinition); !done) {
      return done;
    }
  }
  return {};
}

StoreResult<void> migrate_workspace_relay_binding(sqlite::Database& db) {
  const auto present = db.table_has_column("spaces", "relay_token_url");
  if (present && *present) {
    return {};
  }
  if (auto done = ensure_column(db, "spaces", "relay_token_url", "TEXT"); !done) {
    return done;
  }
  // Tokens stored before the binding existed were given for the URL the
  // workspace names now.
  return run_batch(db, "UPDATE spaces SET relay_token_url = relay_url WHERE relay_token_ciphertext IS NOT NULL");
}

StoreResult<void> migrate_workspace_epoch_seen_ahead(sqlite::Database& db) {
  if (auto done = ensure_column(db, "spaces", "ahead_epoch_seen", "INTEGER NOT NULL DEFAULT 0"); !done) {
    return done;
  }
  // No longer written nor read: it held the epoch of kept events that aged
  // out, and members' kept events no longer age. Left in place, since
  // dropping a column rebuilds the table.
  return ensure_column(db, "spaces", "stranded_epoch", "INTEGER NOT NULL DEFAULT 0");
}

StoreResult<void> migrate_held_space_events(sqlite::Database& db) {
  // Workspace events that came before the commit opening their epoch, each
  // sealed under "space_held:{space_id}:{sender_peer_id}".
  auto created = run_batch(db, R"(
CREATE TABLE IF NOT EXISTS space_held_events (
    id INTEGER PRIMARY KEY,
    space_id TEXT NOT NULL REFERENCES spaces(space_id) ON DELETE CASCADE,
    sender_peer_id TEXT NOT NULL,
    needs_epoch INTEGER NOT NULL,
    shows_epoch INTEGER NOT NULL,
    transport TEXT NOT NULL,
    event_ciphertext BLOB NOT NULL,
    held_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_space_held_events_due ON space_held_events(space_id, needs_epoch, id);
CREATE INDEX IF NOT EXISTS idx_space_held_events_sender ON space_held_events(space_id, sender_peer_id);
)");
  if (!created) {
    return created;
  }
  // "message", "commit", or "change" (an edit or deletion waiting for its post).
  if (auto done = ensure_column(db, "space_held_events", "event_kind", "TEXT NOT NULL DEFAULT 'message'"); !done) {
    return done;
  }
  return migrate_held_event_room(db);
}

StoreResult<void> migrate_held_event_room(sqlite::Database& db) {
  const auto counted = db.table_has_column("space_held_events", "sealed_bytes");
  if (!counted) {
    return std::unexpected(StoreError(counted.error()));
  }
  // What the bounds count: whether the sender is a member of the workspace
  // now, and the size of the sealed event.
  for (const auto& [column, definition] :
       {std::pair{"from_member", "INTEGER NOT NULL DEFAULT 1"}, std::pair{"sealed_bytes", "INTEGER NOT NULL DEFAULT 0"},
        std::pair{"after_commit", "INTEGER NOT NULL DEFAULT 0"}}) {
    if (auto done = ensure_column(db, "space_held_events", column, definition); !done) {
      return done;
    }
  }
  if (!*counted) {
    if (auto done = run_batch(db,
                              "UPDATE space_held_events SET sealed_bytes = LENGTH(event_ciphertext), from_member = "
                              "EXISTS (SELECT 1 FROM space_members m WHERE m.space_id = space_held_events.space_id "
                              "AND m.peer_id = space_held_events.sender_peer_id)");
        !done) {
      return done;
    }
  }
  // The membership a kept event counts under follows the member list: a
  // member who joins takes their events out of the room non-members share,
  // one who leaves puts theirs in it. The due order (posts, then the changes
  // waiting for them, then commits) is an index, so taking the next due
  // event never sorts what is kept.
  if (auto done = run_batch(db, R"(
DROP INDEX IF EXISTS idx_space_held_events_sender;
CREATE INDEX IF NOT EXISTS idx_space_held_events_room
    ON space_held_events(space_id, from_member, sender_peer_id, sealed_bytes);
CREATE INDEX IF NOT EXISTS idx_space_held_events_strangers
    ON space_held_events(sender_peer_id, held_at_ms, sealed_bytes) WHERE from_member = 0;
CREATE INDEX IF NOT EXISTS idx_space_held_events_order ON space_held_events(space_id, needs_epoch,
    (CASE event_kind WHEN 'message' THEN 0 WHEN 'change' THEN 1 ELSE 2 END), id);
CREATE TRIGGER IF NOT EXISTS space_held_events_member_joined AFTER INSERT ON space_members BEGIN
    UPDATE space_held_events SET from_member = 1 WHERE space_id = NEW.space_id AND sender_peer_id = NEW.peer_id;
END;
CREATE TRIGGER IF NOT EXISTS space_held_events_member_gone AFTER DELETE ON space_members BEGIN
    UPDATE space_held_events SET from_member = 0 WHERE space_id = OLD.space_id AND sender_peer_id = OLD.peer_id;
END;
)");
      !done) {
    return done;
  }
  // `held_commit_count` counts the commits applied: a kept event is
  // released once a commit came after it (its `after_commit` is lower) and
  // its epoch is current. `held_refused_count` counts members' events
  // refused for lack of room since `held_refused_at_ms`, to tell the person.
  for (const char* column : {"held_commit_count", "held_refused_count", "held_refused_at_ms"}) {
    if (auto done = ensure_column(db, "spaces", column, "INTEGER NOT NULL DEFAULT 0"); !done) {
      return done;
    }
  }
  return {};
}

StoreResult<void> migrate_refused_space_invitations(sqlite::Database& db) {
  auto created = run_batch(db, R"(
CREATE TABLE IF NOT EXISTS space_refused_invitations (
    space_id TEXT NOT NULL REFERENCES spaces(space_id) ON DELETE CASCADE,
    inviter_peer_id TEXT NOT NULL,
    inviter_name TEXT NOT NULL,
    received_at_ms INTEGER NOT NULL,
    welcome_ciphertext BLOB NOT NULL,
    PRIMARY KEY (space_id, inviter_peer_id)
);
)");
  if (!created) {
    return created;
  }
  // The newest epoch the invitation's own members showed since it was kept:
  // beyond the welcome's, taking it would join a workspace that moved on.
  return ensure_column(db, "space_refused_invitations", "newest_epoch_seen", "INTEGER NOT NULL DEFAULT 0");
}

StoreResult<void> migrate_search_and_expiry_indexes(sqlite::Database& db) {
  return run_batch(db, kSearchAndExpiryIndexes);
}

// Keys of messages not yet received, one sealed row each, under
// "skipped_key:{peer_id}:{session_id}:{position}"; `seq` orders them oldest
// first (a new row always takes one past the highest).
StoreResult<void> migrate_skipped_message_keys(sqlite::Database& db) {
  return run_batch(db, R"(
CREATE TABLE IF NOT EXISTS skipped_message_keys (
    seq INTEGER PRIMARY KEY,
    peer_id TEXT NOT NULL,
    session_id TEXT NOT NULL,
    position TEXT NOT NULL,
    key_ciphertext BLOB NOT NULL,
    UNIQUE (peer_id, session_id, position)
);
)");
}

// Sessions to start afresh: `due` after a restore or as an answer,
// `last_started_ms` when a session with the contact last started (either
// side) or was marked to, which bounds how often one starts.
StoreResult<void> migrate_session_restarts(sqlite::Database& db) {
  return run_batch(db, R"(
CREATE TABLE IF NOT EXISTS session_restarts (
    peer_id TEXT PRIMARY KEY,
    due INTEGER NOT NULL DEFAULT 0,
    last_started_ms INTEGER NOT NULL DEFAULT 0
);
)");
}

// Answered X3DH headers were once kept as "x3dh:{sender}:{key}": the key
// alone names them now, so the rows keep no contact's id. A key kept twice
// keeps one row.
StoreResult<void> migrate_answered_header_ids(sqlite::Database& db) {
  return run_batch(db, R"(
UPDATE OR IGNORE processed_envelopes SET envelope_id = 'x3dh:' || substr(envelope_id, 6 + instr(substr(envelope_id, 6), ':'))
    WHERE envelope_id >= 'x3dh:quor_' AND envelope_id < 'x3dh:quor`';
DELETE FROM processed_envelopes WHERE envelope_id >= 'x3dh:quor_' AND envelope_id < 'x3dh:quor`';
)");
}

// Sessions pushed out of the previous slot by a session start, kept while
// a contact may still send in them (see retired_sessions.hpp).
StoreResult<void> migrate_retired_sessions(sqlite::Database& db) {
  return run_batch(db, R"(
CREATE TABLE IF NOT EXISTS retired_sessions (
    peer_id TEXT NOT NULL,
    session_id TEXT NOT NULL,
    session_ciphertext BLOB NOT NULL,
    retired_at_ms INTEGER NOT NULL,
    PRIMARY KEY (peer_id, session_id)
);
)");
}

// What a session started afresh sends again (see session_requeue.hpp):
// outgoing messages whose last sealing predates the start, and own changes
// the peer may not have read yet. A session start's envelope is kept until a
// road confirms it.
StoreResult<void> migrate_session_requeue(sqlite::Database& db) {
  auto created = run_batch(db, R"(
CREATE TABLE IF NOT EXISTS messages_to_reseal (
    message_id TEXT PRIMARY KEY,
    peer_id TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS sent_dm_changes (
    peer_id TEXT NOT NULL,
    message_id TEXT NOT NULL,
    kind TEXT NOT NULL,
    emoji TEXT NOT NULL DEFAULT '',
    sent_at_ms INTEGER NOT NULL,
    PRIMARY KEY (peer_id, message_id, kind, emoji)
);
)");
  if (!created) {
    return created;
  }
  if (auto added = ensure_column(db, "session_restarts", "start_envelope", "TEXT"); !added) {
    return added;
  }
  // When a receipt of the contact's last came: it reads what this side sends.
  if (auto added = ensure_column(db, "session_restarts", "last_receipt_ms", "INTEGER NOT NULL DEFAULT 0"); !added) {
    return added;
  }
  // Whether the contact's start made the sealing old; marks made before this
  // was recorded count as the contact's, which holds their receipts back as before.
  return ensure_column(db, "messages_to_reseal", "by_contact", "INTEGER NOT NULL DEFAULT 1");
}

// What a peer built to write receipts as plain ids may rely on.
// `contacts.writes_whole_receipts`: set once the contact's delivery receipt
// said a file is whole; from then on one that does not say so is held for a
// file sent in chunks (a vault of before knows of no such receipt).
// `session_restarts`: `last_requeued_ms` when a start last queued again
// what waits for the contact, which bounds how often the contact's starts
// do, and `requeue_owed` for a start of the contact's within that bound.
StoreResult<void> migrate_session_start_bounds(sqlite::Database& db) {
  if (auto added = ensure_column(db, "contacts", "writes_whole_receipts", "INTEGER NOT NULL DEFAULT 0"); !added) {
    return added;
  }
  for (const std::string_view column : {"last_requeued_ms", "requeue_owed"}) {
    if (auto added = ensure_column(db, "session_restarts", column, "INTEGER NOT NULL DEFAULT 0"); !added) {
      return added;
    }
  }
  return {};
}

// Receipts a contact who never says a file is whole gave for an own
// message whose chunks were not all taken by a road yet: they count once
// the last one is (see outgoing_chunks.hpp).
StoreResult<void> migrate_receipts_awaiting_upload(sqlite::Database& db) {
  return run_batch(db, R"(
CREATE TABLE IF NOT EXISTS receipts_awaiting_upload (
    message_id TEXT PRIMARY KEY,
    peer_id TEXT NOT NULL,
    is_read INTEGER NOT NULL DEFAULT 0
);
)");
}

// Senders who are no contact and whose envelopes could not be read, waiting
// for their bundle to be fetched (see unreadable_envelopes.hpp).
StoreResult<void> migrate_unknown_senders(sqlite::Database& db) {
  return run_batch(db, R"(
CREATE TABLE IF NOT EXISTS unknown_senders (
    peer_id TEXT PRIMARY KEY,
    asked_at_ms INTEGER NOT NULL
);
)");
}

// Copies of the user's workspace events sealed for one member each and not
// yet confirmed by a road, in the order they were made; `post_id` names the
// post a copy carries, so its mark follows. A copy without an envelope
// stands for the chunks of the post's file, sealed for the member only when
// its turn comes.
StoreResult<void> migrate_space_outbox(sqlite::Database& db) {
  return run_batch(db, R"(
CREATE TABLE IF NOT EXISTS space_outbox (
    seq INTEGER PRIMARY KEY,
    space_id TEXT NOT NULL REFERENCES spaces(space_id) ON DELETE CASCADE,
    peer_id TEXT NOT NULL,
    post_id TEXT,
    envelope_id TEXT UNIQUE,
    envelope_ciphertext BLOB,
    file_attachment_id TEXT
);
CREATE INDEX IF NOT EXISTS idx_space_outbox_space ON space_outbox(space_id, seq);
CREATE INDEX IF NOT EXISTS idx_space_outbox_post ON space_outbox(post_id, peer_id) WHERE post_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_space_outbox_peer ON space_outbox(peer_id);
)");
}

// The envelope an item waiting for a road was sealed into, kept in the
// item's own row (a message, a chunk of its file, a kept change or receipt)
// under "kept_envelope:{item}:{row key}" until a road confirms it, so every
// attempt sends the same bytes. It goes with the row, and from a message as
// soon as the message left, was edited or deleted. Rows of older builds
// have none: they are sealed when they first go.
constexpr std::string_view kKeptEnvelopes = R"(
CREATE INDEX IF NOT EXISTS idx_messages_kept_envelope ON messages(peer_id) WHERE kept_envelope_ciphertext IS NOT NULL;
CREATE TRIGGER IF NOT EXISTS kept_envelope_goes_with_its_message
AFTER UPDATE OF delivery_state, edited_at_ms, is_deleted ON messages
WHEN NEW.kept_envelope_ciphertext IS NOT NULL AND (NEW.delivery_state NOT IN ('encrypted_local', 'failed')
    OR NEW.is_deleted != 0 OR NEW.edited_at_ms IS NOT OLD.edited_at_ms)
BEGIN
    UPDATE messages SET kept_envelope_ciphertext = NULL WHERE id = NEW.id;
END;
)";

StoreResult<void> migrate_kept_envelopes(sqlite::Database& db) {
  for (const std::string_view table : {"messages", "outgoing_chunks", "pending_dm_changes", "pending_receipts"}) {
    if (auto done = ensure_column(db, table, "kept_envelope_ciphertext", "BLOB"); !done) {
      return done;
    }
  }
  return run_batch(db, kKeptEnvelopes);
}

// What waits for a road is found without reading the history: the
// messages still to deliver, oldest first per contact, and the chunks,
// changes and receipts that keep an envelope. The retry queue, the room
// check and every send read through them, so their cost follows the
// backlog, not the conversation.
constexpr std::string_view kWaitingIndexes = R"(
CREATE INDEX IF NOT EXISTS idx_messages_waiting ON messages(peer_id, sent_at_ms)
    WHERE direction = 'outgoing' AND is_deleted = 0 AND delivery_state IN ('encrypted_local', 'failed');
CREATE INDEX IF NOT EXISTS idx_outgoing_chunks_kept_envelope ON outgoing_chunks(message_id)
    WHERE kept_envelope_ciphertext IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_pending_dm_changes_kept_envelope ON pending_dm_changes(peer_id)
    WHERE kept_envelope_ciphertext IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_pending_receipts_kept_envelope ON pending_receipts(peer_id)
    WHERE kept_envelope_ciphertext IS NOT NULL;
)";

// How each workspace epoch was opened, so two changes made for the same
// epoch settle alike on every device: the member list the epoch left
// (`space_epoch_members`), and the commit that opened the next one, with its rank
// and sealed under "space_opening:{space_id}:{epoch}" (the device's own is
// made again when it loses). `diverged_epoch`: a winning change came for an
// epoch this device has moved past, so it cannot meet the others.
// `welcomed_by`: the inviter whose welcome this device joined by, the only
// one whose later welcome may seat it again (its invitation lost a race).
// `removed_at_ms`: when a removal of the user that may still lose a race was
// kept aside (see space_pending_removal.hpp); 0 for none.
StoreResult<void> migrate_space_epoch_openings(sqlite::Database& db) {
  auto created = run_batch(db, R"(
CREATE TABLE IF NOT EXISTS space_epoch_members (
    space_id TEXT NOT NULL REFERENCES spaces(space_id) ON DELETE CASCADE,
    epoch INTEGER NOT NULL,
    peer_id TEXT NOT NULL,
    display_name TEXT NOT NULL,
    ik_sign_pub BLOB NOT NULL,
    ik_dh_pub BLOB NOT NULL,
    role TEXT NOT NULL,
    joined_epoch INTEGER NOT NULL,
    joined_at_ms INTEGER NOT NULL,
    PRIMARY KEY (space_id, epoch, peer_id)
);
CREATE TABLE IF NOT EXISTS space_epoch_openings (
    space_id TEXT NOT NULL REFERENCES spaces(space_id) ON DELETE CASCADE,
    epoch INTEGER NOT NULL,
    commit_id TEXT NOT NULL,
    commit_rank TEXT NOT NULL,
    own INTEGER NOT NULL,
    commit_ciphertext BLOB NOT NULL,
    PRIMARY KEY (space_id, epoch)
);
)");
  if (!created) {
    return created;
  }
  if (auto done = ensure_column(db, "spaces", "diverged_epoch", "INTEGER NOT NULL DEFAULT 0"); !done) {
    return done;
  }
  if (auto done = ensure_column(db, "spaces", "welcomed_by", "TEXT"); !done) {
    return done;
  }
  return ensure_column(db, "spaces", "removed_at_ms", "INTEGER NOT NULL DEFAULT 0");
}

// Members who were removed or left, as they were, with the last epoch they
// belonged to and this device's time when it applied the departure: a post
// of theirs is taken only shortly after (see space_departures.hpp). A vault
// from before keeps no departures, so nobody who went before gets a window.
constexpr std::string_view kSpaceDepartures = R"(
CREATE TABLE IF NOT EXISTS space_departures (
    space_id TEXT NOT NULL REFERENCES spaces(space_id) ON DELETE CASCADE,
    peer_id TEXT NOT NULL,
    display_name TEXT NOT NULL,
    ik_sign_pub BLOB NOT NULL,
    ik_dh_pub BLOB NOT NULL,
    role TEXT NOT NULL,
    joined_epoch INTEGER NOT NULL,
    joined_at_ms INTEGER NOT NULL,
    last_epoch INTEGER NOT NULL,
    departed_at_ms INTEGER NOT NULL,
    late_posts INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (space_id, peer_id)
);
)";

StoreResult<void> migrate(sqlite::Database& db) {
  for (const std::string_view batch : {kCoreTables, kWorkspaceTables, kAttachmentAndReactionTables}) {
    if (auto done = run_batch(db, batch); !done) {
      return done;
    }
  }
  for (const auto& added : kAddedColumns) {
    if (auto done = ensure_column(db, added.table, added.column, added.definition); !done) {
      return done;
    }
  }
  for (const std::string_view batch : {kChunkTables, kPendingDmChanges, kPendingReceipts, kFinishedTransfers}) {
    if (auto done = run_batch(db, batch); !done) {
      return done;
    }
  }
  if (auto done = migrate_outgoing_chunks(db); !done) {
    return done;
  }
  if (auto done = migrate_attachment_senders(db); !done) {
    return done;
  }
  if (auto done = migrate_vault_ops(db); !done) {
    return done;
  }
  if (auto done = migrate_workspace_relay_binding(db); !done) {
    return done;
  }
  if (auto done = migrate_workspace_epoch_seen_ahead(db); !done) {
    return done;
  }
  if (auto done = migrate_held_space_events(db); !done) {
    return done;
  }
  if (auto done = migrate_refused_space_invitations(db); !done) {
    return done;
  }
  if (auto done = migrate_answered_header_ids(db); !done) {
    return done;
  }
  if (auto done = migrate_search_and_expiry_indexes(db); !done) {
    return done;
  }
  if (auto done = migrate_skipped_message_keys(db); !done) {
    return done;
  }
  if (auto done = migrate_session_restarts(db); !done) {
    return done;
  }
  if (auto done = migrate_retired_sessions(db); !done) {
    return done;
  }
  if (auto done = migrate_session_requeue(db); !done) {
    return done;
  }
  if (auto done = migrate_unknown_senders(db); !done) {
    return done;
  }
  if (auto done = migrate_receipts_awaiting_upload(db); !done) {
    return done;
  }
  if (auto done = migrate_session_start_bounds(db); !done) {
    return done;
  }
  if (auto done = migrate_space_outbox(db); !done) {
    return done;
  }
  if (auto done = migrate_kept_envelopes(db); !done) {
    return done;
  }
  if (auto done = run_batch(db, kWaitingIndexes); !done) {
    return done;
  }
  if (auto done = migrate_space_epoch_openings(db); !done) {
    return done;
  }
  if (auto done = run_batch(db, kSpaceDepartures); !done) {
    return done;
  }
  // Set on a member's kept copy that carries one of the user's posts: it may
  // be sealed again when later copies overtook it.
  if (auto done = ensure_column(db, "space_outbox", "carries_post", "INTEGER NOT NULL DEFAULT 0"); !done) {
    return done;
  }
  // Set on an outgoing message that can never fit one envelope (an older
  // build stored it): it reads failed and leaves the queue of what goes again.
  return ensure_column(db, "messages", "too_long_to_send", "INTEGER NOT NULL DEFAULT 0");
}

}  // namespace quorvane::store::schema
