#include "store/vault_schema.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "store/test_vault.hpp"

namespace quorvane::store {
namespace {

using testing::exec_raw;
using testing::open_vault;
using testing::query_text;
using testing::raw_connection;
using testing::TempDir;

// A path that cannot be read gives 0, which matches none of the modes expected here, so a missing
// file shows up as a failed comparison and needs no check of its own.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return 0;
  }
  // The mask drops the file type and the setuid, setgid and sticky bits: a regular file with
  // st_mode 0100600 comes out as 0600.
  return info.st_mode & 0777;
}

// "name TYPE [NOT NULL] [DEFAULT x] [PK n]" per column, in table order.
std::vector<std::string> describe_table(sqlite::Database& db, const std::string& table) {
  std::vector<std::string> out;
  auto statement = db.prepare("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1)");
  EXPECT_TRUE(statement);
  EXPECT_TRUE(statement->bind(1, table));
  // A step that fails counts as the end of the rows; the list then comes out short and the
  // comparison in the caller reports it.
  while (statement->step().value_or(sqlite::StepResult::Done) == sqlite::StepResult::Row) {
    std::string line = statement->column_text(0).value() + " " + statement->column_text(1).value();
    // SQLite reports only a declared NOT NULL here. A TEXT PRIMARY KEY without one is listed as
    // nullable, which is why "key TEXT PK1" carries no NOT NULL in the expectations.
    if (statement->column_int64(2).value() != 0) {
      line += " NOT NULL";
    }
    // The default comes back as SQL text, so a string keeps its quotes: DEFAULT 'unverified', and
    // DEFAULT '' for an empty one.
    if (auto dflt = statement->column_optional_text(3).value()) {
      line += " DEFAULT " + *dflt;
    }
    // The value is the column's place in the primary key counted from 1, or 0 outside it. It can
    // differ from table order: in attachment_chunks the second column, chunk_index, is PK3 and the
    // last one, peer_id, is PK2.
    if (const auto pk = statement->column_int64(4).value(); pk != 0) {
      line += " PK" + std::to_string(pk);
    }
    out.push_back(line);
  }
  return out;
}

// One line per schema object, sorted by type and name so that the order of creation does not
// matter. Only definitions are covered, not rows.
std::string schema_snapshot(sqlite::Database& db) {
  std::string out;
  // The indexes SQLite makes by itself for primary keys have a NULL sql column; COALESCE turns
  // that into empty text so they still appear by name.
  auto statement = db.prepare("SELECT type, name, COALESCE(sql, '') FROM sqlite_master ORDER BY type, name");
  while (statement->step().value_or(sqlite::StepResult::Done) == sqlite::StepResult::Row) {
    out += statement->column_text(0).value() + " " + statement->column_text(1).value() + ": " +
           statement->column_text(2).value() + "\n";
  }
  return out;
}

// Two missing directory levels are asked for at once. The modes are read while the vault is open,
// because SQLite normally removes the write-ahead log when the last connection closes.
TEST(VaultOpen, CreatesPrivateDirectoryAndFiles) {
  TempDir dir;
  const auto path = dir / "a/b/vault-default.db";
  {
    ChatVault vault = open_vault(path);
    EXPECT_EQ(vault.path(), path);
    EXPECT_FALSE(vault.is_unlocked());
    ASSERT_TRUE(vault.set_meta("k", "v"));  // makes SQLite write the log
    EXPECT_EQ(mode_of(dir / "a/b"), 0700u);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(path.string() + "-wal"), 0600u);
    // SQLite needs no shared-memory file when exclusive locking is set before the first access in
    // WAL mode, so this also depends on the order in which the connection is set up.
    EXPECT_FALSE(std::filesystem::exists(path.string() + "-shm")) << "the log's index stays in memory";
    EXPECT_EQ(query_text(vault.connection(), "PRAGMA locking_mode"), "exclusive");
    EXPECT_EQ(query_text(vault.connection(), "PRAGMA journal_mode"), "wal");
    // SQLite leaves foreign keys off unless a connection turns them on, so this has to be set on
    // each open for references between tables to be enforced.
    EXPECT_EQ(query_text(vault.connection(), "PRAGMA foreign_keys"), "1");
    // 1 is SQLite's NORMAL level.
    EXPECT_EQ(query_text(vault.connection(), "PRAGMA synchronous"), "1");
  }
}

// Modes are corrected on opening files that already exist, not just set when files are created.
TEST(VaultOpen, NarrowsModesLeftByAnEarlierRun) {
  TempDir dir;
  const auto path = dir / "vault.db";
  { ChatVault vault = open_vault(path); }
  // A clean close normally takes the log away, so an empty one is put in its place to have a file
  // whose mode can be narrowed.
  std::ofstream(path.string() + "-wal").flush();
  // Setting 0644 explicitly makes the starting point the same whatever umask the test runs under.
  for (const auto& file : {path, std::filesystem::path(path.string() + "-wal")}) {
    std::filesystem::permissions(file, std::filesystem::perms(0644));
  }
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  ChatVault vault = open_vault(path);
  EXPECT_EQ(mode_of(dir.path()), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path.string() + "-wal"), 0600u);
}

// One program per profile: an open vault holds its file, so a second
// opener (another instance on the same profile) cannot touch its sessions.
TEST(VaultOpen, ASecondOpenOfAnOpenVaultIsRefused) {
  // The first vault stays in scope to the end, so its lock is still held when the second open is
  // tried.
  TempDir dir;
  const auto path = dir / "vault.db";
  ChatVault first = open_vault(path);
  ASSERT_TRUE(first.set_meta("k", "v"));
  // Calls ChatVault::open directly because the failure itself is wanted here; the open_vault
  // helper hands back a vault, not a result.
  auto second = ChatVault::open(path, testing::cheap_options());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), "database error: database is locked");
  // The refused attempt must leave the first vault working with its data unchanged.
  EXPECT_EQ(first.get_meta("k").value(), std::optional<std::string>("v"));
}

// The file must have content: SQLite takes an empty file for a new database, while one that does
// not begin with its header text is rejected once the first page is read.
TEST(VaultOpen, RefusesAFileThatIsNotADatabase) {
  TempDir dir;
  const auto path = dir / "vault.db";
  std::ofstream(path) << std::string(4096, 'x');
  auto vault = ChatVault::open(path, testing::cheap_options());
  ASSERT_FALSE(vault);
  EXPECT_TRUE(vault.error().is<StoreError::Sql>());
  EXPECT_EQ(vault.error().to_string(), "database error: file is not a database");
}

// A regular file stands where the parent directory should be, so the directory cannot be made and
// the error is of the Io kind, before SQLite has a file to open. Only the prefix of the message is
// compared.
TEST(VaultOpen, ReportsAParentThatCannotBeCreated) {
  TempDir dir;
  std::ofstream(dir / "file") << "x";
  auto vault = ChatVault::open(dir / "file/vault.db", testing::cheap_options());
  ASSERT_FALSE(vault);
  EXPECT_TRUE(vault.error().is<StoreError::Io>());
  EXPECT_TRUE(vault.error().to_string().starts_with("io error: ")) << vault.error();
}

// The complete picture of a newly made vault. A change to a listed table's columns has to be
// repeated here, at the same position, since the lists are compared in table order; a column added
// by ALTER TABLE lands at the end.
TEST(VaultSchema, CreatesEveryTableWithItsColumns) {
  TempDir dir;
  ChatVault vault = open_vault(dir / "vault.db");
  auto& db = vault.connection();
  const std::pair<std::string, std::vector<std::string>> tables[] = {
      {"meta", {"key TEXT PK1", "value TEXT NOT NULL"}},
      {"secrets", {"key TEXT PK1", "ciphertext BLOB NOT NULL"}},
      {"one_time_prekeys",
       {"opk_id INTEGER PK1", "public_key BLOB NOT NULL", "secret_ciphertext BLOB NOT NULL",
        "consumed INTEGER NOT NULL DEFAULT 0", "retired_at_ms INTEGER"}},
      {"contacts",
       {"peer_id TEXT PK1", "display_name TEXT NOT NULL", "ik_sign_pub BLOB NOT NULL", "ik_dh_pub BLOB NOT NULL",
        "bundle_json TEXT", "verification_status TEXT NOT NULL DEFAULT 'unverified'", "relay_url TEXT",
        "lan_endpoint TEXT", "unread_count INTEGER NOT NULL DEFAULT 0", "created_at_ms INTEGER NOT NULL",
        "disappearing_ttl_secs INTEGER NOT NULL DEFAULT 0", "is_muted INTEGER NOT NULL DEFAULT 0",
        "is_pinned INTEGER NOT NULL DEFAULT 0", "is_blocked INTEGER NOT NULL DEFAULT 0",
        "writes_whole_receipts INTEGER NOT NULL DEFAULT 0"}},
      {"sessions",
       {"peer_id TEXT PK1", "session_ciphertext BLOB NOT NULL", "prev_session_ciphertext BLOB",
        "updated_at_ms INTEGER NOT NULL"}},
      {"messages",
       {"id TEXT PK1", "peer_id TEXT NOT NULL", "direction TEXT NOT NULL", "body_ciphertext BLOB NOT NULL",
        "sent_at_ms INTEGER NOT NULL", "delivery_state TEXT NOT NULL", "transport TEXT NOT NULL",
        "proof_json TEXT NOT NULL", "reply_to_msg_id TEXT", "attachment_id TEXT", "edited_at_ms INTEGER",
        "expires_at_ms INTEGER", "is_deleted INTEGER NOT NULL DEFAULT 0", "kept_envelope_ciphertext BLOB",
        "too_long_to_send INTEGER NOT NULL DEFAULT 0"}},
      {"processed_envelopes", {"envelope_id TEXT PK1", "received_at_ms INTEGER NOT NULL"}},
      {"attachments",
       {"attachment_id TEXT PK1", "filename TEXT NOT NULL", "mime_type TEXT NOT NULL",
        "size_bytes INTEGER NOT NULL", "sha256_hex TEXT NOT NULL", "data_ciphertext BLOB NOT NULL",
        "created_at_ms INTEGER NOT NULL"}},
      {"message_reactions",
       {"scope TEXT NOT NULL PK1", "message_id TEXT NOT NULL PK2", "peer_id TEXT NOT NULL PK3",
        "emoji TEXT NOT NULL PK4", "updated_at_ms INTEGER NOT NULL"}},
      {"pending_attachments",
       {"attachment_id TEXT PK1", "filename TEXT NOT NULL", "mime_type TEXT NOT NULL",
        "size_bytes INTEGER NOT NULL", "sha256_hex TEXT NOT NULL", "total_chunks INTEGER NOT NULL",
        "created_at_ms INTEGER NOT NULL", "peer_id TEXT NOT NULL DEFAULT ''"}},
      {"attachment_chunks",
       {"attachment_id TEXT NOT NULL PK1", "chunk_index INTEGER NOT NULL PK3", "total_chunks INTEGER NOT NULL",
        "data_ciphertext BLOB NOT NULL", "created_at_ms INTEGER NOT NULL", "peer_id TEXT NOT NULL DEFAULT '' PK2"}},
      {"starred_messages",
       {"scope TEXT NOT NULL PK1", "message_id TEXT NOT NULL PK2", "starred_at_ms INTEGER NOT NULL"}},
      {"pending_dm_changes",
       {"peer_id TEXT NOT NULL PK1", "message_id TEXT NOT NULL PK2", "kind TEXT NOT NULL PK3",
        "emoji TEXT NOT NULL DEFAULT '' PK4", "revision INTEGER NOT NULL DEFAULT 0", "kept_envelope_ciphertext BLOB"}},
      {"outgoing_chunks",
       {"message_id TEXT NOT NULL PK1", "chunk_index INTEGER NOT NULL PK2", "kept_envelope_ciphertext BLOB"}},
      {"finished_transfers", {"attachment_id TEXT NOT NULL PK1", "peer_id TEXT NOT NULL PK2"}},
      {"pending_receipts",
       {"peer_id TEXT NOT NULL PK1", "message_id TEXT NOT NULL PK3", "kind TEXT NOT NULL PK2",
        "revision INTEGER NOT NULL DEFAULT 0", "kept_envelope_ciphertext BLOB"}},
      {"spaces",
       {"space_id TEXT PK1", "name TEXT NOT NULL", "description TEXT NOT NULL DEFAULT ''",
        "transport_policy TEXT NOT NULL DEFAULT 'zinthoral_server'", "relay_url TEXT",
        "relay_token_ciphertext BLOB", "allow_lan_hybrid INTEGER NOT NULL DEFAULT 0",
        "current_epoch INTEGER NOT NULL DEFAULT 1", "confirmation_tag_short TEXT NOT NULL DEFAULT ''",
        "created_at_ms INTEGER NOT NULL", "created_by TEXT NOT NULL", "relay_token_url TEXT",
        "ahead_epoch_seen INTEGER NOT NULL DEFAULT 0", "stranded_epoch INTEGER NOT NULL DEFAULT 0",
        "held_commit_count INTEGER NOT NULL DEFAULT 0", "held_refused_count INTEGER NOT NULL DEFAULT 0",
        "held_refused_at_ms INTEGER NOT NULL DEFAULT 0", "diverged_epoch INTEGER NOT NULL DEFAULT 0",
        "welcomed_by TEXT", "removed_at_ms INTEGER NOT NULL DEFAULT 0"}},
      {"space_channels",
       {"channel_id TEXT PK1", "space_id TEXT NOT NULL", "name TEXT NOT NULL", "topic TEXT NOT NULL DEFAULT ''",
        "write_policy TEXT NOT NULL DEFAULT 'all_members'", "unread_count INTEGER NOT NULL DEFAULT 0",
        "created_at_ms INTEGER NOT NULL", "created_by TEXT NOT NULL",
        "disappearing_ttl_secs INTEGER NOT NULL DEFAULT 0"}},
      {"space_members",
       {"space_id TEXT NOT NULL PK1", "peer_id TEXT NOT NULL PK2", "display_name TEXT NOT NULL",
        "ik_sign_pub BLOB NOT NULL", "ik_dh_pub BLOB NOT NULL", "role TEXT NOT NULL",
        "joined_epoch INTEGER NOT NULL", "joined_at_ms INTEGER NOT NULL"}},
      {"space_epochs",
       {"space_id TEXT NOT NULL PK1", "epoch INTEGER NOT NULL PK2", "state_ciphertext BLOB NOT NULL",
        "updated_at_ms INTEGER NOT NULL"}},
      {"space_messages",
       {"id TEXT PK1", "space_id TEXT NOT NULL", "channel_id TEXT NOT NULL", "thread_root_id TEXT",
        "sender_peer_id TEXT NOT NULL", "sender_name TEXT NOT NULL", "sender_role TEXT NOT NULL",
        "epoch INTEGER NOT NULL", "generation INTEGER NOT NULL", "body_ciphertext BLOB NOT NULL",
        "sent_at_ms INTEGER NOT NULL", "transport TEXT NOT NULL", "proof_json TEXT NOT NULL",
        "attachment_id TEXT", "edited_at_ms INTEGER", "expires_at_ms INTEGER",
        "is_deleted INTEGER NOT NULL DEFAULT 0", "is_pinned INTEGER NOT NULL DEFAULT 0"}},
      {"space_held_events",
       {"id INTEGER PK1", "space_id TEXT NOT NULL", "sender_peer_id TEXT NOT NULL", "needs_epoch INTEGER NOT NULL",
        "shows_epoch INTEGER NOT NULL", "transport TEXT NOT NULL", "event_ciphertext BLOB NOT NULL",
        "held_at_ms INTEGER NOT NULL", "event_kind TEXT NOT NULL DEFAULT 'message'",
        "from_member INTEGER NOT NULL DEFAULT 1", "sealed_bytes INTEGER NOT NULL DEFAULT 0",
        "after_commit INTEGER NOT NULL DEFAULT 0"}},
      {"space_refused_invitations",
       {"space_id TEXT NOT NULL PK1", "inviter_peer_id TEXT NOT NULL PK2", "inviter_name TEXT NOT NULL",
        "received_at_ms INTEGER NOT NULL", "welcome_ciphertext BLOB NOT NULL",
        "newest_epoch_seen INTEGER NOT NULL DEFAULT 0"}},
      {"skipped_message_keys",
       {"seq INTEGER PK1", "peer_id TEXT NOT NULL", "session_id TEXT NOT NULL", "position TEXT NOT NULL",
        "key_ciphertext BLOB NOT NULL"}},
      {"session_restarts",
       {"peer_id TEXT PK1", "due INTEGER NOT NULL DEFAULT 0", "last_started_ms INTEGER NOT NULL DEFAULT 0",
        "start_envelope TEXT", "last_receipt_ms INTEGER NOT NULL DEFAULT 0",
        "last_requeued_ms INTEGER NOT NULL DEFAULT 0", "requeue_owed INTEGER NOT NULL DEFAULT 0"}},
      {"receipts_awaiting_upload",
       {"message_id TEXT PK1", "peer_id TEXT NOT NULL", "is_read INTEGER NOT NULL DEFAULT 0"}},
      {"retired_sessions",
       {"peer_id TEXT NOT NULL PK1", "session_id TEXT NOT NULL PK2", "session_ciphertext BLOB NOT NULL",
        "retired_at_ms INTEGER NOT NULL"}},
      {"messages_to_reseal",
       {"message_id TEXT PK1", "peer_id TEXT NOT NULL", "by_contact INTEGER NOT NULL DEFAULT 1"}},
      {"sent_dm_changes",
       {"peer_id TEXT NOT NULL PK1", "message_id TEXT NOT NULL PK2", "kind TEXT NOT NULL PK3",
        "emoji TEXT NOT NULL DEFAULT '' PK4", "sent_at_ms INTEGER NOT NULL"}},
      {"unknown_senders", {"peer_id TEXT PK1", "asked_at_ms INTEGER NOT NULL"}},
      {"space_outbox",
       {"seq INTEGER PK1", "space_id TEXT NOT NULL", "peer_id TEXT NOT NULL", "post_id TEXT", "envelope_id TEXT",
        "envelope_ciphertext BLOB", "file_attachment_id TEXT", "carries_post INTEGER NOT NULL DEFAULT 0"}},
      {"space_departures",
       {"space_id TEXT NOT NULL PK1", "peer_id TEXT NOT NULL PK2", "display_name TEXT NOT NULL",
        "ik_sign_pub BLOB NOT NULL", "ik_dh_pub BLOB NOT NULL", "role TEXT NOT NULL",
        "joined_epoch INTEGER NOT NULL", "joined_at_ms INTEGER NOT NULL", "last_epoch INTEGER NOT NULL",
        "departed_at_ms INTEGER NOT NULL", "late_posts INTEGER NOT NULL DEFAULT 0"}},
  };
  // Uses EXPECT, not ASSERT, so one run reports each table that differs, by name.
  for (const auto& [table, columns] : tables) {
    EXPECT_EQ(describe_table(db, table), columns) << table;
  }
  // Counts all tables in the file, including any that SQLite creates for itself, so a table added
  // to the schema fails here until the number is raised, even if it was left out of the list
  // above.
  EXPECT_EQ(query_text(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"), "34");

  // Column order is part of the expectation: an index on peer_id,sent_at_ms serves one peer's
  // messages in time order, which the reverse order would not.
  const std::pair<std::string, std::string> indexes[] = {
      {"idx_messages_peer_time", "peer_id,sent_at_ms"},
      {"idx_reactions_msg", "scope,message_id"},
      {"idx_starred_time", "starred_at_ms"},
      {"idx_space_channels_space", "space_id,created_at_ms"},
      {"idx_space_messages_channel", "space_id,channel_id,thread_root_id,sent_at_ms"},
  };
  for (const auto& [index, columns] : indexes) {
    // group_concat joins names in the order it receives them, so the inner query sorts by seqno
    // first. The index name is spliced in as text and must stay one of the constants above.
    EXPECT_EQ(query_text(db, "SELECT group_concat(name) FROM (SELECT name FROM pragma_index_info('" + index +
                                 "') ORDER BY seqno)"),
              columns)
        << index;
  }
  EXPECT_EQ(query_text(db, "SELECT \"desc\" FROM pragma_index_xinfo('idx_starred_time') WHERE seqno = 0"), "1");
}

// Removing a workspace row is enough to clear its channels, epochs and outbox entries; nothing
// else is deleted by hand here.
TEST(VaultSchema, WorkspaceRowsGoWithTheirWorkspace) {
  TempDir dir;
  ChatVault vault = open_vault(dir / "vault.db");
  auto& db = vault.connection();
  // The workspace goes in before the rows that name it, so that an enforced reference to it finds
  // its parent.
  exec_raw(db, "INSERT INTO spaces (space_id, name, created_at_ms, created_by) VALUES ('spc_1', 'S', 1, 'me')");
  exec_raw(db,
           "INSERT INTO space_channels (channel_id, space_id, name, created_at_ms, created_by) "
           "VALUES ('ch_1', 'spc_1', 'general', 1, 'me')");
  // An insert without a column list must give a value for each column in table order, so a column
  // added to space_epochs breaks this line.
  exec_raw(db, "INSERT INTO space_epochs VALUES ('spc_1', 1, X'00', 1)");
  exec_raw(db, "INSERT INTO space_outbox (space_id, peer_id, envelope_id) VALUES ('spc_1', 'quor_b', 'e1')");
  exec_raw(db, "DELETE FROM spaces");
  EXPECT_EQ(query_text(db, "SELECT COUNT(*) FROM space_channels"), "0");
  EXPECT_EQ(query_text(db, "SELECT COUNT(*) FROM space_epochs"), "0");
  EXPECT_EQ(query_text(db, "SELECT COUNT(*) FROM space_outbox"), "0");
}

// Guards the rule that the migration changes nothing on a current file: a step that rebuilt or
// altered something on a second run would show in the text of the two snapshots.
TEST(VaultSchema, OpeningAgainChangesNothing) {
  TempDir dir;
  const auto path = dir / "vault.db";
  std::string first;
  {
    ChatVault vault = open_vault(path);
    first = schema_snapshot(vault.connection());
  }
  // The block above has closed the first vault by now; opened while it was still alive, this one
  // would be refused as locked.
  ChatVault again = open_vault(path);
  EXPECT_EQ(schema_snapshot(again.connection()), first);
}

// The old tables hold one row each, so the test shows both that columns are added and what
// existing rows read in them. Two columns are deliberately unlike today's schema:
// contacts.is_muted defaults to 1, and space_messages.is_deleted may be NULL.
TEST(VaultSchema, OlderVaultGainsMissingColumns) {
  TempDir dir;
  const auto path = dir / "vault.db";
  {
    // A plain database connection runs no migration, so the file keeps exactly the tables written
    // below until it is opened as a vault.
    auto db = sqlite::Database::open(path);
    ASSERT_TRUE(db);
    exec_raw(*db,
             "CREATE TABLE contacts (peer_id TEXT PRIMARY KEY, display_name TEXT NOT NULL, ik_sign_pub BLOB NOT "
             "NULL, ik_dh_pub BLOB NOT NULL, bundle_json TEXT, verification_status TEXT NOT NULL DEFAULT "
             "'unverified', relay_url TEXT, lan_endpoint TEXT, unread_count INTEGER NOT NULL DEFAULT 0, "
             "created_at_ms INTEGER NOT NULL, is_muted INTEGER NOT NULL DEFAULT 1);"
             "INSERT INTO contacts (peer_id, display_name, ik_sign_pub, ik_dh_pub, created_at_ms) "
             "VALUES ('quor_a', 'A', X'00', X'00', 1);"
             "CREATE TABLE messages (id TEXT PRIMARY KEY, peer_id TEXT NOT NULL, direction TEXT NOT NULL, "
             "body_ciphertext BLOB NOT NULL, sent_at_ms INTEGER NOT NULL, delivery_state TEXT NOT NULL, "
             "transport TEXT NOT NULL, proof_json TEXT NOT NULL);"
             "INSERT INTO messages VALUES ('m1', 'quor_a', 'incoming', X'00', 1, 'delivered', 'relay', '{}');"
             "CREATE TABLE space_messages (id TEXT PRIMARY KEY, space_id TEXT NOT NULL, channel_id TEXT NOT NULL, "
             "thread_root_id TEXT, sender_peer_id TEXT NOT NULL, sender_name TEXT NOT NULL, sender_role TEXT NOT "
             "NULL, epoch INTEGER NOT NULL, generation INTEGER NOT NULL, body_ciphertext BLOB NOT NULL, sent_at_ms "
             "INTEGER NOT NULL, transport TEXT NOT NULL, proof_json TEXT NOT NULL, is_deleted INTEGER);"
             "INSERT INTO space_messages VALUES ('s1', 'spc', 'ch', NULL, 'p', 'n', 'member', 1, 0, X'00', 1, 'lan',"
             " '{}', NULL);"
             "CREATE TABLE spaces (space_id TEXT PRIMARY KEY, name TEXT NOT NULL, relay_url TEXT, "
             "relay_token_ciphertext BLOB, current_epoch INTEGER NOT NULL DEFAULT 1, created_at_ms INTEGER NOT "
             "NULL, created_by TEXT NOT NULL);"
             "INSERT INTO spaces VALUES ('spc', 'S', NULL, NULL, 3, 1, 'me');"
             "CREATE TABLE session_restarts (peer_id TEXT PRIMARY KEY, due INTEGER NOT NULL DEFAULT 0, "
             "last_started_ms INTEGER NOT NULL DEFAULT 0);"
             "INSERT INTO session_restarts VALUES ('quor_a', 1, 5);");
  }
  ChatVault vault = open_vault(path);
  auto& db = vault.connection();
  // A column added with a default gives that value to rows already stored, and one added without a
  // default reads as NULL in them; query_text shows NULL as "<null>".
  EXPECT_EQ(query_text(db, "SELECT is_deleted FROM messages WHERE id = 'm1'"), "0");
  EXPECT_EQ(query_text(db, "SELECT reply_to_msg_id FROM messages WHERE id = 'm1'"), "<null>");
  // Three zeros joined as text. A NULL in any of the three would make the whole expression NULL,
  // so one comparison covers them all.
  EXPECT_EQ(query_text(db, "SELECT disappearing_ttl_secs || is_pinned || is_blocked FROM contacts"), "000");
  // A contact of before has never been seen saying a file is whole.
  EXPECT_EQ(query_text(db, "SELECT writes_whole_receipts FROM contacts"), "0");
  // The stored values 1 and 5 survive, and the two added columns read 0 each, which gives
  // "1/5/00".
  EXPECT_EQ(query_text(db, "SELECT due || '/' || last_started_ms || '/' || last_requeued_ms || requeue_owed "
                           "FROM session_restarts"),
            "1/5/00");
  // An existing column keeps its own definition.
  EXPECT_EQ(query_text(db, "SELECT is_muted FROM contacts"), "1");
  EXPECT_EQ(query_text(db, "SELECT is_pinned FROM space_messages"), "0");
  // The old nullable column is neither redefined nor filled in, so in an upgraded vault a
  // workspace message can have NULL in is_deleted, and queries on it have to allow for that.
  EXPECT_EQ(query_text(db, "SELECT COALESCE(is_deleted, 'none') FROM space_messages"), "none");
  // The stored epoch 3 is untouched, and the added column starts at 0, meaning no newer epoch has
  // been seen.
  EXPECT_EQ(query_text(db, "SELECT current_epoch || '/' || ahead_epoch_seen FROM spaces"), "3/0");
  // The old file had no starred_messages table at all, so both the table and its index come from
  // the migration.
  EXPECT_EQ(query_text(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_starred_time'"), "1");
  // Nobody who went before the upgrade gets a window for late posts.
  EXPECT_EQ(query_text(db, "SELECT COUNT(*) FROM space_departures"), "0");
}

// Transfers stored before their senders were kept cannot be attributed:
// they go, and both tables take the sender.
TEST(VaultSchema, ChunkTablesOfAnOlderVaultGainTheirSender) {
  // The old file holds an unfinished transfer, chunk 0 of 2, in tables that have no peer_id
  // column.
  TempDir dir;
  const auto path = dir / "vault.db";
  {
    auto db = sqlite::Database::open(path);
    ASSERT_TRUE(db);
    exec_raw(*db,
             "CREATE TABLE pending_attachments (attachment_id TEXT PRIMARY KEY, filename TEXT NOT NULL, mime_type "
             "TEXT NOT NULL, size_bytes INTEGER NOT NULL, sha256_hex TEXT NOT NULL, total_chunks INTEGER NOT NULL, "
             "created_at_ms INTEGER NOT NULL);"
             "INSERT INTO pending_attachments VALUES ('att_1', 'f', 'text/plain', 3, '', 2, 1);"
             "CREATE TABLE attachment_chunks (attachment_id TEXT NOT NULL, chunk_index INTEGER NOT NULL, "
             "total_chunks INTEGER NOT NULL, data_ciphertext BLOB NOT NULL, created_at_ms INTEGER NOT NULL, "
             "PRIMARY KEY (attachment_id, chunk_index));"
             "INSERT INTO attachment_chunks VALUES ('att_1', 0, 2, X'00', 1);");
  }
  ChatVault vault = open_vault(path);
  auto& db = vault.connection();
  // Both the transfer and its chunk must go; a chunk left behind would belong to no pending
  // transfer.
  EXPECT_EQ(query_text(db, "SELECT COUNT(*) FROM pending_attachments"), "0");
  EXPECT_EQ(query_text(db, "SELECT COUNT(*) FROM attachment_chunks"), "0");
  EXPECT_EQ(query_text(db, "SELECT COUNT(*) FROM pragma_table_info('pending_attachments') WHERE name = 'peer_id'"),
            "1");
  // The sender is second in the primary key, between the attachment and the chunk index, so the
  // same attachment id from two peers stays apart. SQLite cannot extend a primary key with ADD
  // COLUMN, so the table has to be made anew.
  EXPECT_EQ(query_text(db, "SELECT pk FROM pragma_table_info('attachment_chunks') WHERE name = 'peer_id'"), "2");
}

// An answered first message was once kept under its sender too: the key
// alone names it now, so a deleted contact's id stays in no such row.
TEST(VaultSchema, AnsweredHeadersOfAnOlderVaultKeepOnlyTheirKey) {
  // Only the content of rows differs in this older form, not the schema, so the file is made by
  // opening a current vault and inserting the old rows into it.
  TempDir dir;
  const auto path = dir / "vault.db";
  {
    ChatVault vault = open_vault(path);
    // Two rows carry a sender between the prefix and the key, one is already in the short form,
    // and one is a plain envelope id that must be left alone.
    exec_raw(vault.connection(),
             "INSERT INTO processed_envelopes VALUES ('x3dh:quor_00112233445566778899aabb:0a0b', 1), "
             "('x3dh:quor_ffeeddccbbaa998877665544:0c0d', 2), ('x3dh:0c0d', 3), "
             "('0e7c1b5e-8c1a-4c5e-9f3e-2b1d7a6c5e4f', 4)");
  }
  ChatVault vault = open_vault(path);
  // The second row shortens to x3dh:0c0d, which the third already holds. As envelope_id is the
  // primary key, the two have to end as one row, so four rows become three and the upgrade must
  // not fail on the duplicate.
  EXPECT_EQ(query_text(vault.connection(), "SELECT group_concat(envelope_id, ' ') FROM (SELECT envelope_id FROM "
                                           "processed_envelopes ORDER BY envelope_id)"),
            "0e7c1b5e-8c1a-4c5e-9f3e-2b1d7a6c5e4f x3dh:0a0b x3dh:0c0d");
}

// Kept workspace events of an older vault are counted as what they are:
// their sealed size, and whether their sender is a member; from then on
// the member list keeps the latter in step.
TEST(VaultSchema, HeldEventsOfAnOlderVaultAreCountedAndFollowTheMemberList) {
  TempDir dir;
  const auto path = dir / "vault.db";
  {
    // The old space_held_events table lacks from_member and sealed_bytes. Of the two senders,
    // quor_m is in the member list and quor_s is not.
    auto db = sqlite::Database::open(path);
    ASSERT_TRUE(db);
    exec_raw(*db,
             "CREATE TABLE spaces (space_id TEXT PRIMARY KEY, name TEXT NOT NULL, relay_url TEXT, "
             "relay_token_ciphertext BLOB, current_epoch INTEGER NOT NULL DEFAULT 1, created_at_ms INTEGER NOT "
             "NULL, created_by TEXT NOT NULL);"
             "INSERT INTO spaces VALUES ('spc', 'S', NULL, NULL, 3, 1, 'me');"
             "CREATE TABLE space_members (space_id TEXT NOT NULL, peer_id TEXT NOT NULL, display_name TEXT NOT NULL, "
             "ik_sign_pub BLOB NOT NULL, ik_dh_pub BLOB NOT NULL, role TEXT NOT NULL, joined_epoch INTEGER NOT NULL, "
             "joined_at_ms INTEGER NOT NULL, PRIMARY KEY (space_id, peer_id));"
             "INSERT INTO space_members VALUES ('spc', 'quor_m', 'M', X'00', X'00', 'member', 1, 1);"
             "CREATE TABLE space_held_events (id INTEGER PRIMARY KEY, space_id TEXT NOT NULL, sender_peer_id TEXT "
             "NOT NULL, needs_epoch INTEGER NOT NULL, shows_epoch INTEGER NOT NULL, transport TEXT NOT NULL, "
             "event_ciphertext BLOB NOT NULL, held_at_ms INTEGER NOT NULL, event_kind TEXT NOT NULL DEFAULT "
             "'message');"
             "INSERT INTO space_held_events VALUES (1, 'spc', 'quor_m', 4, 4, 'relay', X'0102', 1, 'message');"
             "INSERT INTO space_held_events VALUES (2, 'spc', 'quor_s', 4, 4, 'relay', X'010203', 1, 'message');");
  }
  ChatVault vault = open_vault(path);
  auto& db = vault.connection();
  // Each event prints as sender:from_member:sealed_bytes, in id order, and the same query is run
  // again after the member list changes.
  const std::string rows = "SELECT group_concat(sender_peer_id || ':' || from_member || ':' || sealed_bytes, ' ') "
                           "FROM (SELECT * FROM space_held_events ORDER BY id)";
  // X'0102' is 2 bytes and X'010203' is 3. The column default for from_member is 1, so the 0 of
  // quor_s shows that the migration works the flag out from the member list and does not leave the
  // default.
  EXPECT_EQ(query_text(db, rows), "quor_m:1:2 quor_s:0:3");
  // Neither statement names space_held_events, yet both flags flip. The schema itself keeps them
  // in step, so code that changes space_members need not update the events. The sizes stay as they
  // were.
  exec_raw(db, "DELETE FROM space_members WHERE peer_id = 'quor_m'");
  exec_raw(db, "INSERT INTO space_members VALUES ('spc', 'quor_s', 'S', X'00', X'00', 'member', 4, 1)");
  EXPECT_EQ(query_text(db, rows), "quor_m:0:2 quor_s:1:3");
}

TEST(VaultSchema, EnsureColumnAddsOnlyWhatIsMissing) {
  TempDir dir;
  ChatVault vault = open_vault(dir / "vault.db");
  auto& db = vault.connection();
  // Asks for TEXT where the column is INTEGER: the call succeeds and the type stays, because only
  // the name is compared. Changing a definition in the schema therefore never reaches vaults that
  // already have the column.
  ASSERT_TRUE(schema::ensure_column(db, "contacts", "is_muted", "TEXT"));
  EXPECT_EQ(query_text(db, "SELECT type FROM pragma_table_info('contacts') WHERE name = 'is_muted'"), "INTEGER");
  ASSERT_TRUE(schema::ensure_column(db, "contacts", "nickname", "TEXT"));
  EXPECT_EQ(query_text(db, "SELECT type FROM pragma_table_info('contacts') WHERE name = 'nickname'"), "TEXT");
  // A missing table is an error and not a silent skip, so a migration step must create a table
  // before it adds columns to it.
  auto missing_table = schema::ensure_column(db, "no_such_table", "x", "TEXT");
  ASSERT_FALSE(missing_table);
  EXPECT_EQ(missing_table.error().to_string(), "database error: no such table: no_such_table");
}

}  // namespace
}  // namespace quorvane::store
