#pragma once
// Housekeeping of the vault database for the settings screen: what the vault
// holds and how large its file is, and a compaction that removes what has
// expired or lost its owner and then rewrites the file. The schema additions
// for stars and contact flags run with the migration (vault_schema.hpp).

#include <cstdint>
#include <string_view>
#include <tuple>

#include "common/json/codec.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store {

// A pending chunked attachment older than this is given up by compaction.
inline constexpr std::int64_t kStalePendingAttachmentMs = 86'400'000;

struct VaultStorageStats {
  std::uint64_t db_bytes = 0;  // database file plus its write-ahead log
  std::uint64_t contacts_count = 0;
  std::uint64_t spaces_count = 0;
  std::uint64_t channels_count = 0;
  std::uint64_t dm_messages_count = 0;     // not deleted
  std::uint64_t space_messages_count = 0;  // not deleted
  std::uint64_t attachments_count = 0;
  std::uint64_t attachments_bytes = 0;     // plaintext sizes
  std::uint64_t pending_chunks_count = 0;  // incomplete chunked attachments, not chunk rows
  std::uint64_t starred_count = 0;

  bool operator==(const VaultStorageStats&) const = default;

  static constexpr std::string_view json_name = "VaultStorageStats";
  static constexpr auto json_fields() {
    using S = VaultStorageStats;
    return std::tuple{json::field("db_bytes", &S::db_bytes),
                      json::field("contacts_count", &S::contacts_count),
                      json::field("spaces_count", &S::spaces_count),
                      json::field("channels_count", &S::channels_count),
                      json::field("dm_messages_count", &S::dm_messages_count),
                      json::field("space_messages_count", &S::space_messages_count),
                      json::field("attachments_count", &S::attachments_count),
                      json::field("attachments_bytes", &S::attachments_bytes),
                      json::field("pending_chunks_count", &S::pending_chunks_count),
                      json::field("starred_count", &S::starred_count)};
  }
};

struct VaultCompactionReport {
  std::uint64_t bytes_before = 0;
  std::uint64_t bytes_after = 0;
  std::uint64_t expired_purged = 0;
  std::uint64_t stale_chunks_removed = 0;  // pending attachment records, not chunk rows
  std::uint64_t orphaned_removed = 0;      // attachments, reactions and stars

  bool operator==(const VaultCompactionReport&) const = default;

  static constexpr std::string_view json_name = "VaultCompactionReport";
  static constexpr auto json_fields() {
    using R = VaultCompactionReport;
    return std::tuple{json::field("bytes_before", &R::bytes_before),
                      json::field("bytes_after", &R::bytes_after),
                      json::field("expired_purged", &R::expired_purged),
                      json::field("stale_chunks_removed", &R::stale_chunks_removed),
                      json::field("orphaned_removed", &R::orphaned_removed)};
  }
};

// Size of the database file plus its "-wal" file; a file whose size cannot
// be read counts 0, and the sum saturates. Never fails.
std::uint64_t current_db_disk_bytes(const ChatVault& vault);

// The vault's counts and sizes. A query that fails reads as 0. Needs the
// unlocked vault, and fails only without it.
StoreResult<VaultStorageStats> get_vault_storage_stats(ChatVault& vault);

// Purges expired messages, gives up pending attachments older than 24 hours
// and chunks without a pending record, removes orphaned attachments,
// reactions and stars, then checkpoints and vacuums the file. A failed
// purge or delete ends it (earlier deletions stay); a failed chunk
// clean-up, checkpoint or vacuum is ignored. Needs the unlocked vault.
StoreResult<VaultCompactionReport> compact_vault(ChatVault& vault);

}  // namespace quorvane::store
