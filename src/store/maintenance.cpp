/*
 * Measures what the vault stores and shrinks it on disk. Both entry points first require the
 * unlocked vault, then work through its one connection. Compaction measures, deletes, rewrites the
 * file and measures again. It opens no transaction around these steps: VACUUM cannot run inside
 * one, and deletions already committed outlast a later failure.
 */
#include "store/maintenance.hpp"

#include <filesystem>
#include <limits>
#include <system_error>

#include "store/message_expiry.hpp"
#include "store/sql_steps.hpp"

namespace quorvane::store {
namespace {

std::uint64_t file_size_or_zero(const std::filesystem::path& path) {
  std::error_code error;
  // The error_code overload does not throw, so a missing log file simply counts as 0.
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  return error ? 0 : static_cast<std::uint64_t>(size);
}

// The single number a statement gives; none when it fails or is not a
// non-negative integer.
std::uint64_t count_or_zero(ChatVault& vault, std::string_view query) {
  const std::int64_t value = sql::int64_or_zero(vault.connection(), query);
  // A negative value would wrap to a huge unsigned number if it were cast directly.
  return value > 0 ? static_cast<std::uint64_t>(value) : 0;
}

}  // namespace

std::uint64_t current_db_disk_bytes(const ChatVault& vault) {
  const std::uint64_t db = file_size_or_zero(vault.path());
  std::filesystem::path wal = vault.path();
  // `+=` extends the file name, vault.db to vault.db-wal, where `/=` would name a child of it.
  wal += "-wal";
  const std::uint64_t log = file_size_or_zero(wal);
  // Compares before adding, so the sum cannot wrap: with `db` 10 below the maximum, `room` is 10
  // and a log of 25 gives the maximum.
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - db;
  return log > room ? std::numeric_limits<std::uint64_t>::max() : db + log;
}

StoreResult<VaultStorageStats> get_vault_storage_stats(ChatVault& vault) {
  if (auto material = vault.require_unlocked(); !material) {
    return std::unexpected(std::move(material.error()));
  }
  VaultStorageStats stats;
  // SUM over no rows is NULL; COALESCE makes an empty table a real 0.
  stats.attachments_bytes = count_or_zero(vault, "SELECT COALESCE(SUM(size_bytes), 0) FROM attachments");
  stats.db_bytes = current_db_disk_bytes(vault);
  stats.contacts_count = count_or_zero(vault, "SELECT COUNT(*) FROM contacts");
  stats.spaces_count = count_or_zero(vault, "SELECT COUNT(*) FROM spaces");
  stats.channels_count = count_or_zero(vault, "SELECT COUNT(*) FROM space_channels");
  stats.dm_messages_count = count_or_zero(vault, "SELECT COUNT(*) FROM messages WHERE is_deleted = 0");
  stats.space_messages_count = count_or_zero(vault, "SELECT COUNT(*) FROM space_messages WHERE is_deleted = 0");
  stats.attachments_count = count_or_zero(vault, "SELECT COUNT(*) FROM attachments");
  stats.pending_chunks_count = count_or_zero(vault, "SELECT COUNT(*) FROM pending_attachments");
  stats.starred_count = count_or_zero(vault, "SELECT COUNT(*) FROM starred_messages");
  return stats;
}

StoreResult<VaultCompactionReport> compact_vault(ChatVault& vault) {
  if (auto material = vault.require_unlocked(); !material) {
    return std::unexpected(std::move(material.error()));
  }
  VaultCompactionReport report;
  // Taken before the first deletion and with the log included, so the figures can differ even when
  // no row is removed.
  report.bytes_before = current_db_disk_bytes(vault);

  auto purged = purge_expired_messages(vault);
  if (!purged) {
    return std::unexpected(std::move(purged.error()));
  }
  report.expired_purged = *purged;

  // The comparison below is strict: at a time of 100,000,000 the cutoff is 13,600,000, so a record
  // from 13,600,000 stays and one from 13,599,999 goes.
  const std::int64_t cutoff_ms = vault.clock().now_ms() - kStalePendingAttachmentMs;
  // Must come before the chunk clean-up, which then also drops the chunks of the records given up
  // here.
  if (auto stale = sql::execute(vault.connection(), "DELETE FROM pending_attachments WHERE created_at_ms < ?1",
                                cutoff_ms);
      !stale) {
    return std::unexpected(std::move(stale.error()));
  }
  // Read at once, because the next DELETE replaces the connection's change count.
  report.stale_chunks_removed = static_cast<std::uint64_t>(vault.connection().changes());

  // Chunks that no pending record claims can never be assembled.
  static_cast<void>(sql::execute(vault.connection(),
                                 "DELETE FROM attachment_chunks WHERE NOT EXISTS (SELECT 1 FROM pending_attachments p "
                                 "WHERE p.attachment_id = attachment_chunks.attachment_id "
                                 "AND p.peer_id = attachment_chunks.peer_id)"));

  auto orphans = delete_orphaned_rows(vault);
  if (!orphans) {
    return std::unexpected(std::move(orphans.error()));
  }
  report.orphaned_removed = *orphans;

  // In WAL mode VACUUM writes the rewritten file into the log; only a
  // truncating checkpoint after it lets the file and the log shrink.
  static_cast<void>(
      vault.connection().exec("PRAGMA wal_checkpoint(TRUNCATE); VACUUM; PRAGMA wal_checkpoint(TRUNCATE);"));
  // Only meaningful after the last checkpoint, while the log no longer holds the rewritten pages.
  report.bytes_after = current_db_disk_bytes(vault);
  return report;
}

}  // namespace quorvane::store
