#pragma once
// The vault database schema and the steps that bring any older vault file up
// to date. Every statement is conditional, so the whole migration runs on
// every open and changes nothing on a current file. There is no version
// number: the statements themselves describe the schema.

#include <string_view>

#include "common/sqlite.hpp"
#include "store/store_error.hpp"

namespace quorvane::store::schema {

// Creates missing tables and indexes and adds missing columns, in a fixed
// order; stops at the first failure, keeping what earlier steps did (no
// enclosing transaction).
StoreResult<void> migrate(sqlite::Database& db);

// Adds `column` with `definition` to `table` unless a column of exactly that
// name exists. Table, column and definition are our own constants and are
// spliced into the statement unquoted; never pass outside input.
StoreResult<void> ensure_column(sqlite::Database& db, std::string_view table, std::string_view column,
                                std::string_view definition);

// A step of `migrate`: the starred-message table and the contact
// flags `is_pinned` and `is_blocked`.
StoreResult<void> migrate_vault_ops(sqlite::Database& db);

// A step of `migrate`: `spaces.relay_token_url`, the relay URL a
// workspace's relay token was given for; tokens already stored are bound to
// the workspace's current URL.
StoreResult<void> migrate_workspace_relay_binding(sqlite::Database& db);

// A step of `migrate`: `spaces.ahead_epoch_seen`, the newest key epoch
// seen from other members beyond the workspace's own (0 when in step).
StoreResult<void> migrate_workspace_epoch_seen_ahead(sqlite::Database& db);
// A step of `migrate`: the table of workspace events kept until the commit
// that opens their epoch arrives.
StoreResult<void> migrate_held_space_events(sqlite::Database& db);
// Part of that step: what the bounds of kept events count, and the columns
// of a workspace that release them and tell of those refused.
StoreResult<void> migrate_held_event_room(sqlite::Database& db);

// A step of `migrate`: `space_refused_invitations`, the sealed welcomes to
// a workspace already held, kept with the workspace.
StoreResult<void> migrate_refused_space_invitations(sqlite::Database& db);

// The last step of `migrate`: indexes on the send time and on the expiry
// of direct and workspace messages, for search and the expiry purge.
StoreResult<void> migrate_search_and_expiry_indexes(sqlite::Database& db);

}  // namespace quorvane::store::schema
