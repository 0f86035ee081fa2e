#include "store/message_history.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "store/message_expiry.hpp"
#include "store/message_rows.hpp"
#include "store/newest_window.hpp"
#include "store/page_parts.hpp"
#include "store/pending_changes.hpp"
#include "store/pending_receipts.hpp"
#include "store/sql_steps.hpp"

namespace quorvane::store {

namespace {

// Runs a query over the conversation's rows (bound: peer, limit, then
// `more`) after the purge and the lock check, reading the rows with
// `read_message_rows`.
template <class... More>
StoreResult<std::vector<StoredMessage>> read_conversation(ChatVault& vault, std::string_view query,
                                                          std::string_view peer_id, std::uint32_t limit,
                                                          const More&... more) {
  static_cast<void>(purge_expired_messages(vault));
  if (auto material = vault.require_unlocked(); !material) {
    return std::unexpected(std::move(material.error()));
  }
  auto statement = sql::prepare(vault.connection(), query, peer_id, std::int64_t{limit}, more...);
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  return read_message_rows(vault, *statement);
}

}  // namespace

StoreResult<std::vector<StoredMessage>> list_messages(ChatVault& vault, std::string_view peer_id,
                                                      std::uint32_t limit, std::optional<std::string_view> before) {
  // In a long conversation the latest messages are the ones that must be
  // shown first; older ones are read a window at a time.
  static const NewestWindowQueries windows(ListShape{.table = "messages",
                                                     .columns = "SELECT " + std::string(kMessageRowColumns),
                                                     .list = "{0}.peer_id = ?1",
                                                     .limit = "?2",
                                                     .before = "?3"});
  return read_conversation(vault, windows.ending(before), peer_id, limit, before);
}

StoreResult<std::vector<StoredMessage>> list_oldest_messages(ChatVault& vault, std::string_view peer_id,
                                                             std::uint32_t limit) {
  static const std::string query = fmt::format(
      "SELECT {} FROM messages WHERE peer_id = ?1 ORDER BY sent_at_ms ASC, rowid ASC LIMIT ?2", kMessageRowColumns);
  return read_conversation(vault, query, peer_id, limit);
}

StoreResult<std::uint64_t> clear_dm_history(ChatVault& vault, std::string_view peer_id) {
  if (auto deleted = sql::execute(vault.connection(), "DELETE FROM messages WHERE peer_id = ?1", peer_id); !deleted) {
    return std::unexpected(std::move(deleted.error()));
  }
  const auto removed = static_cast<std::uint64_t>(vault.connection().changes());
  static_cast<void>(forget_pending_dm_changes(vault, peer_id, ChangesToForget::OfClearedMessages));
  static_cast<void>(
      sql::execute(vault.connection(), "UPDATE contacts SET unread_count = 0 WHERE peer_id = ?1", peer_id));
  // Receipts for messages no longer held would only tell the peer of them.
  static_cast<void>(drop_pending_receipts(vault, peer_id));
  cleanup_orphaned_attachments_and_reactions(vault);
  vault.truncate_log_after_commit();
  return removed;
}

}  // namespace quorvane::store
