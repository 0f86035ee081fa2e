/*
 * Builds the workspace side of a vault row by row: a workspace, a channel in it, then messages
 * that name both by id. The helpers share no state beyond the vault, so the caller passes the same
 * ids to each of them. Only the message helper needs the vault unlocked, since names are stored as
 * plain text and message bodies are sealed.
 */
#pragma once
// Test helpers: workspace, channel and workspace message rows written
// straight into a vault, the message text sealed as the workspace store
// seals it, for the direct-message side's readers (search, stars, forwarding).

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "store/sealed_json.hpp"
#include "store/sealed_text.hpp"
#include "store/sql_steps.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store::testing {

inline void insert_workspace(ChatVault& vault, std::string_view space_id, std::string_view name) {
  auto done = sql::execute(vault.connection(),
                           "INSERT INTO spaces (space_id, name, created_at_ms, created_by) "
                           "VALUES (?1, ?2, 0, 'quor_x')",
                           space_id, name);
  ASSERT_TRUE(done) << done.error();
}

inline void insert_channel(ChatVault& vault, std::string_view space_id, std::string_view channel_id,
                           std::string_view name) {
  // The channel id is bound first here, while the function takes the workspace id first; swapping
  // two string arguments would still compile.
  auto done = sql::execute(vault.connection(),
                           "INSERT INTO space_channels (channel_id, space_id, name, created_at_ms, created_by) "
                           "VALUES (?1, ?2, ?3, 0, 'quor_x')",
                           channel_id, space_id, name);
  ASSERT_TRUE(done) << done.error();
}

// The three ids have no defaults and are all part of the associated data, so each must be set
// before the row is inserted.
struct WorkspaceMessageRow {
  std::string id;
  std::string space_id;
  std::string channel_id;
  std::string text = "hello";
  std::string sender_name = "Cem";
  std::int64_t sent_at_ms = 1000;
  std::optional<std::string> thread_root_id = std::nullopt;
  std::optional<std::string> attachment_id = std::nullopt;
  bool is_deleted = false;
};

inline void insert_workspace_message(ChatVault& vault, const WorkspaceMessageRow& row) {
  auto material = vault.require_unlocked();
  ASSERT_TRUE(material) << material.error();
  // Uses the same ids that the row stores, so a reader can rebuild the associated data from the
  // columns and open the text.
  auto sealed = seal_bytes((*material)->vault_key, space_message_associated_data(row.id, row.space_id, row.channel_id),
                           as_bytes(row.text), vault.random());
  ASSERT_TRUE(sealed) << sealed.error();
  // Sender id, role, epoch and generation are fixed, so tests can tell senders apart only by
  // sender_name. expires_at_ms is not listed and takes the column's default.
  auto done = sql::execute(vault.connection(),
                           "INSERT INTO space_messages (id, space_id, channel_id, thread_root_id, sender_peer_id, "
                           "sender_name, sender_role, epoch, generation, body_ciphertext, sent_at_ms, transport, "
                           "proof_json, attachment_id, is_deleted) VALUES (?1, ?2, ?3, ?4, 'quor_x', ?5, 'member', "
                           "1, 0, ?6, ?7, 'relay', '{}', ?8, ?9)",
                           row.id, row.space_id, row.channel_id, row.thread_root_id, row.sender_name,
                           std::span<const std::uint8_t>(*sealed), row.sent_at_ms, row.attachment_id,
                           std::int64_t{row.is_deleted ? 1 : 0});
  ASSERT_TRUE(done) << done.error();
}

}  // namespace quorvane::store::testing
