/*
 * Checks the storage figures, their JSON form and the compaction against a real vault on disk.
 * Each fixture test fills the vault with a known set of rows, runs the call and compares exact
 * counts or the rows left. Rows are planted mostly by direct inserts, so ages, missing owners and
 * deletion marks can be chosen freely. Ages are taken from the fixture's clock, and the compaction
 * tests rely on the vault reading the same time.
 */
#include "store/maintenance.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "store/attachments.hpp"
#include "store/dm_and_channel_testkit.hpp"

namespace quorvane::store {
namespace {

using testing::count_rows;
using testing::insert_message;
using testing::MessageRow;
using testing::WorkspaceMessageRow;

// Compared word for word with the error, so rewording the message in the store breaks the
// locked-vault test.
constexpr std::string_view kLocked = "vault is locked; unlock with your passphrase first";

class Maintenance : public testing::DmAndChannelTest {
 protected:
  // A failed ASSERT in a helper like this one leaves only the helper; the test records the failure
  // and runs on.
  void store_attachment(std::string_view id, std::size_t size) {
    ASSERT_TRUE(save_raw_encrypted_attachment(vault_, id, "f.bin", "application/octet-stream",
                                              testing::patterned_bytes(size)));
  }

  // Writes a pending record of the given age with chunks 0 to `chunks` - 1. Each record announces
  // 4 chunks, so a caller that passes 3 or fewer leaves it incomplete.
  void insert_pending(std::string_view id, std::int64_t created_at_ms, int chunks) {
    ASSERT_TRUE(sql::execute(vault_.connection(),
                             "INSERT INTO pending_attachments (attachment_id, filename, mime_type, size_bytes, "
                             "sha256_hex, total_chunks, created_at_ms) VALUES (?1, 'f', 'x/y', 10, 'ab', 4, ?2)",
                             id, created_at_ms));
    for (int index = 0; index < chunks; ++index) {
      insert_chunk(id, index);
    }
  }

  // Stamped with the current time whatever the record's age, so a chunk is never old by itself.
  // Neither insert names peer_id, so record and chunk both take the column's default, and the
  // clean-up in `compact_vault` compares that column as well as the id.
  void insert_chunk(std::string_view id, int index) {
    ASSERT_TRUE(sql::execute(vault_.connection(),
                             "INSERT INTO attachment_chunks (attachment_id, chunk_index, total_chunks, "
                             "data_ciphertext, created_at_ms) VALUES (?1, ?2, 4, x'00', ?3)",
                             id, index, clock_.now_ms()));
  }

  // Works the size out again without calling `current_db_disk_bytes`, so the stats test does not
  // compare that function with itself.
  std::uint64_t disk_bytes() {
    std::error_code ignored;
    std::filesystem::path wal = vault_.path();
    wal += "-wal";
    const auto wal_size = std::filesystem::exists(wal) ? std::filesystem::file_size(wal) : 0;
    return std::filesystem::file_size(vault_.path(), ignored) + wal_size;
  }
};

// Mixes live and deleted messages, whole and pending attachments, and stars of both scopes, so
// that a count taken from the wrong table or without its filter shows up as a wrong number.
TEST_F(Maintenance, StatsOfAKnownFixture) {
  ASSERT_TRUE(ensure_self_notes_contact(vault_));
  testing::insert_channel(vault_, kSpace, "ch_0000000000bb", "random");
  store_attachment("att_a", 3);
  store_attachment("att_b", 5);
  insert_message(vault_, MessageRow{.id = "m1", .peer_id = bob_.peer_id(), .attachment_id = "att_a"});
  insert_message(vault_, MessageRow{.id = "m2", .peer_id = bob_.peer_id()});
  insert_message(vault_, MessageRow{.id = "m3", .peer_id = bob_.peer_id(), .is_deleted = true});
  testing::insert_workspace_message(
      vault_, WorkspaceMessageRow{.id = "s1", .space_id = std::string(kSpace), .channel_id = std::string(kChannel)});
  testing::insert_workspace_message(vault_, WorkspaceMessageRow{.id = "s2", .space_id = std::string(kSpace),
                                                                .channel_id = std::string(kChannel),
                                                                .is_deleted = true});
  insert_pending("att_p", clock_.now_ms(), 3);  // three chunk rows, one pending attachment
  testing::insert_star(vault_, "dm", "m1");
  testing::insert_star(vault_, "space", "s1");
  testing::insert_star(vault_, "dm", "m3");

  auto stats = get_vault_storage_stats(vault_);
  ASSERT_TRUE(stats) << stats.error();
  VaultStorageStats expected;
  // Read after the stats, with no write in between, so both see the same file sizes.
  expected.db_bytes = disk_bytes();
  expected.contacts_count = 2;
  expected.spaces_count = 1;
  // "random" is added above; the other channel and the one workspace come with the fixture.
  expected.channels_count = 2;
  // m1 and m2; m3 is marked deleted and left out, as s2 is from the workspace count below.
  expected.dm_messages_count = 2;
  expected.space_messages_count = 1;
  expected.attachments_count = 2;
  // 3 + 5 bytes, the sizes handed to `store_attachment`; the pending one is not included.
  expected.attachments_bytes = 8;
  expected.pending_chunks_count = 1;
  // The star on m3 counts too: the query counts star rows without looking at their messages.
  expected.starred_count = 3;
  EXPECT_EQ(*stats, expected);
  EXPECT_GT(stats->db_bytes, 0U);
  // The real size varies, so a fixed one stands in before the text is compared. The order of the
  // keys follows `json_fields`.
  expected.db_bytes = 4096;
  EXPECT_EQ(json::to_compact(expected),
            "{\"db_bytes\":4096,\"contacts_count\":2,\"spaces_count\":1,\"channels_count\":2,"
            "\"dm_messages_count\":2,\"space_messages_count\":1,\"attachments_count\":2,\"attachments_bytes\":8,"
            "\"pending_chunks_count\":1,\"starred_count\":3}");
}

// All five values differ, so two fields swapped in `json_fields` would change the text.
TEST(VaultCompactionReport, WritesItsFiguresInOrder) {
  const VaultCompactionReport report{.bytes_before = 9000, .bytes_after = 4000, .expired_purged = 3,
                                     .stale_chunks_removed = 1, .orphaned_removed = 2};
  EXPECT_EQ(json::to_compact(report),
            "{\"bytes_before\":9000,\"bytes_after\":4000,\"expired_purged\":3,\"stale_chunks_removed\":1,"
            "\"orphaned_removed\":2}");
}

TEST_F(Maintenance, DiskBytesCountsTheDatabaseAndItsLog) {
  std::filesystem::path wal = vault_.path();
  wal += "-wal";
  ASSERT_TRUE(vault_.connection().exec("PRAGMA wal_checkpoint(TRUNCATE);"));
  // `exists` is asked first because this overload of `file_size` throws when the file is missing.
  EXPECT_EQ(current_db_disk_bytes(vault_), std::filesystem::file_size(vault_.path()) +
                                               (std::filesystem::exists(wal) ? std::filesystem::file_size(wal) : 0));

  // Without a log file the figure is the database file's size alone.
  testing::TempDir other;
  {
    // A rollback journal instead of WAL, so this connection leaves no log behind. The inner scope
    // closes it before the vault opens the same file.
    auto plain = sqlite::Database::open(other / "plain.db");
    ASSERT_TRUE(plain);
    ASSERT_TRUE(plain->exec("PRAGMA journal_mode = DELETE; CREATE TABLE t (x);"));
  }
  auto reopened = ChatVault::open(other / "plain.db", testing::cheap_options());
  ASSERT_TRUE(reopened) << reopened.error();
  std::filesystem::path other_wal = other / "plain.db-wal";
  // Opening the vault may have created a log, so it is removed to be sure; `remove` just returns
  // false when there is none.
  std::filesystem::remove(other_wal);
  EXPECT_EQ(current_db_disk_bytes(*reopened), std::filesystem::file_size(other / "plain.db"));
}

TEST_F(Maintenance, LockedVaultRefusesStatsAndCompaction) {
  // Both calls check the lock before anything else, so neither reads a count nor deletes a row
  // here.
  vault_.lock();
  auto stats = get_vault_storage_stats(vault_);
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().to_string(), kLocked);
  auto report = compact_vault(vault_);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().to_string(), kLocked);
}

// Sets up one row for each reason to go and a similar one that must stay, then checks both the
// reported counts and the exact rows left.
TEST_F(Maintenance, CompactionRemovesStaleOrphanedAndExpiredRows) {
  // The rows at the boundary only mean something if `compact_vault` sees this same time: one
  // millisecond later, att_day would be stale as well.
  const std::int64_t now = clock_.now_ms();
  // Pending attachments at the 24-hour boundary, with their chunks.
  insert_pending("att_stale", now - kStalePendingAttachmentMs - 1, 2);
  // Exactly 24 hours old, so equal to the cutoff and kept by the strict comparison; att_stale is
  // one millisecond older and goes.
  insert_pending("att_day", now - kStalePendingAttachmentMs, 1);
  insert_pending("att_young", now - 23 * 3'600'000, 2);
  insert_chunk("att_early", 0);  // arrived before its announcement: dropped however young
  insert_pending("att_gone", now - 3'600'000, 1);  // its message was deleted: dropped however young

  // Stored attachments: one named by a direct message, one by a workspace
  // message, one by nothing.
  store_attachment("att_dm", 4);
  store_attachment("att_space", 4);
  store_attachment("att_orphan", 4);
  insert_message(vault_, MessageRow{.id = "m1", .peer_id = bob_.peer_id(), .attachment_id = "att_dm"});
  insert_message(vault_, MessageRow{.id = "deleted", .peer_id = bob_.peer_id(), .is_deleted = true});
  // This message and the next give att_day and att_young an owner; without them both records would
  // go the way of att_gone.
  insert_message(vault_, MessageRow{.id = "m_day", .peer_id = bob_.peer_id(), .attachment_id = "att_day"});
  insert_message(vault_, MessageRow{.id = "m_young", .peer_id = bob_.peer_id(), .attachment_id = "att_young"});
  testing::insert_workspace_message(vault_,
                                    WorkspaceMessageRow{.id = "s1", .space_id = std::string(kSpace),
                                                        .channel_id = std::string(kChannel),
                                                        .attachment_id = "att_space"});

  testing::insert_reaction(vault_, "dm", "deleted", "quor_a", "x", 1);  // message still there: stays
  testing::insert_reaction(vault_, "dm", "absent", "quor_a", "x", 1);   // orphan
  testing::insert_reaction(vault_, "space", "s1", "quor_a", "x", 1);    // stays
  testing::insert_star(vault_, "dm", "m1");                             // stays
  // Stars are judged more strictly than reactions: the message row is still there but marked
  // deleted, which keeps the reaction above and drops this star.
  testing::insert_star(vault_, "dm", "deleted");                        // orphan
  testing::insert_star(vault_, "space", "s1");                          // stays
  testing::insert_star(vault_, "space", "absent");                      // orphan

  auto report = compact_vault(vault_);
  ASSERT_TRUE(report) << report.error();
  // No message here was given an expiry time, so the purge finds nothing.
  EXPECT_EQ(report->expired_purged, 0U);
  // Only att_stale. att_gone is an hour old, so it falls to the orphan step and is counted there.
  EXPECT_EQ(report->stale_chunks_removed, 1U);  // records, not chunk rows
  // The attachment att_orphan, the reaction to "absent", the two orphaned stars and the pending
  // record att_gone, 5 in all.
  EXPECT_EQ(report->orphaned_removed, 1U + 1U + 2U + 1U);
  EXPECT_EQ(report->bytes_after, current_db_disk_bytes(vault_));

  // Collects the first column of each row, with "?" for a null. A query that cannot be prepared
  // gives an empty list, which fails the comparisons below since each expects rows.
  auto ids = [&](std::string_view query) {
    std::vector<std::string> found;
    auto statement = vault_.connection().prepare(query);
    while (statement && statement->step() == sqlite::StepResult::Row) {
      found.push_back(statement->column_text(0).value_or("?"));
    }
    return found;
  };
  using Ids = std::vector<std::string>;
  EXPECT_EQ(ids("SELECT attachment_id FROM pending_attachments ORDER BY 1"), (Ids{"att_day", "att_young"}));
  // Three of the seven chunk rows are left. Two went with att_stale, one with att_gone, and
  // att_early never had a record.
  EXPECT_EQ(ids("SELECT attachment_id || ':' || chunk_index FROM attachment_chunks ORDER BY 1"),
            (Ids{"att_day:0", "att_young:0", "att_young:1"}));
  EXPECT_EQ(ids("SELECT attachment_id FROM attachments ORDER BY 1"), (Ids{"att_dm", "att_space"}));
  EXPECT_EQ(ids("SELECT scope || ':' || message_id FROM message_reactions ORDER BY 1"),
            (Ids{"dm:deleted", "space:s1"}));
  EXPECT_EQ(ids("SELECT scope || ':' || message_id FROM starred_messages ORDER BY 1"), (Ids{"dm:m1", "space:s1"}));
}

// The log must be empty afterwards, or the rewritten file sits in it and the
// vault takes more room on disk than before.
TEST_F(Maintenance, CompactionGivesBackTheSpaceOfDeletedRows) {
  // Enough rows that they outweigh the empty schema by far.
  for (int i = 0; i < 80; ++i) {
    // Expires at the present moment, which already counts as expired. The texts come to 80 times
    // 8,000, or 640,000 characters.
    insert_message(vault_, MessageRow{.id = "m" + std::to_string(i), .peer_id = bob_.peer_id(),
                                      .text = std::string(8000, 'x'), .expires_at_ms = clock_.now_ms()});
  }
  // Moves the rows into the database file first, so that `bytes_before` does not count them a
  // second time in the log and the drop cannot come from emptying the log alone.
  ASSERT_TRUE(vault_.connection().exec("PRAGMA wal_checkpoint(TRUNCATE);"));
  auto report = compact_vault(vault_);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->expired_purged, 80U);
  // Deleting rows only frees pages inside the file; falling below half takes the VACUUM and the
  // checkpoint after it.
  EXPECT_LT(report->bytes_after, report->bytes_before / 2) << report->bytes_before;
  std::filesystem::path wal = vault_.path();
  wal += "-wal";
  // Either outcome will do: the log file may be gone, or be there with no bytes in it.
  EXPECT_TRUE(!std::filesystem::exists(wal) || std::filesystem::file_size(wal) == 0);

  // A second run must find nothing left to do. The three counts are unsigned, so one sum of 0
  // covers them together.
  auto report_again = compact_vault(vault_);
  ASSERT_TRUE(report_again) << report_again.error();
  EXPECT_EQ(report_again->expired_purged + report_again->stale_chunks_removed + report_again->orphaned_removed, 0U);
}

}  // namespace
}  // namespace quorvane::store
