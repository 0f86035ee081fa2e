// Any statement that deletes what people wrote or named truncates the log
// once it commits, whether or not its path asked: a new road that erases
// cannot leave the rows behind in the write-ahead log.

#include "store/log_truncation.hpp"

#include <gtest/gtest.h>

#include <string>

#include "store/disk_traces_testkit.hpp"
#include "store/test_vault.hpp"

namespace quorvane::store {
namespace {

using testing::exec_raw;
using testing::on_disk;

struct WrittenRow {
  const char* table;
  const char* insert;  // writes the marker "penguin-ledger-7"
  const char* erase;
};

// The workspace's row goes by its own statement; its channel by the cascade.
const WrittenRow kRows[] = {
    {"messages",
     "INSERT INTO messages (id, peer_id, direction, body_ciphertext, sent_at_ms, delivery_state, transport, "
     "proof_json) VALUES ('m', 'quor_a', 'incoming', X'00', 1, 'delivered', 'relay', 'penguin-ledger-7')",
     "DELETE FROM messages"},
    {"space_messages",
     "INSERT INTO spaces (space_id, name, created_at_ms, created_by) VALUES ('spc_1', 'S', 1, 'me');"
     "INSERT INTO space_messages (id, space_id, channel_id, sender_peer_id, sender_name, sender_role, epoch, "
     "generation, body_ciphertext, sent_at_ms, transport, proof_json) VALUES ('p', 'spc_1', 'ch_1', 'quor_a', "
     "'penguin-ledger-7', 'member', 1, 0, X'00', 1, 'relay', '{}')",
     "DELETE FROM space_messages"},
    {"spaces (a channel by its cascade)",
     "INSERT INTO spaces (space_id, name, created_at_ms, created_by) VALUES ('spc_1', 'S', 1, 'me');"
     "INSERT INTO space_channels (channel_id, space_id, name, topic, created_at_ms, created_by) VALUES ('ch_1', "
     "'spc_1', 'general', 'penguin-ledger-7', 1, 'me')",
     "DELETE FROM spaces"},
    {"attachments",
     "INSERT INTO attachments VALUES ('att_1', 'penguin-ledger-7', 'text/plain', 1, '', X'00', 1)",
     "DELETE FROM attachments"},
    {"contacts",
     "INSERT INTO contacts (peer_id, display_name, ik_sign_pub, ik_dh_pub, created_at_ms) VALUES ('quor_a', "
     "'penguin-ledger-7', X'00', X'00', 1)",
     "DELETE FROM contacts"},
};

TEST(LogTruncation, ARowOfWrittenContentDeletedByAnyStatementLeavesTheLog) {
  for (const WrittenRow& row : kRows) {
    testing::TempDir dir;
    ChatVault vault = testing::open_vault(dir / "vault.db");
    exec_raw(vault.connection(), row.insert);
    ASSERT_TRUE(on_disk(vault, "penguin-ledger-7")) << row.table;
    exec_raw(vault.connection(), row.erase);
    EXPECT_FALSE(on_disk(vault, "penguin-ledger-7")) << row.table;
  }
}

TEST(LogTruncation, InsideATransactionItWaitsForTheCommit) {
  testing::TempDir dir;
  ChatVault vault = testing::open_vault(dir / "vault.db");
  exec_raw(vault.connection(), kRows[0].insert);
  exec_raw(vault.connection(), std::string("BEGIN; ") + kRows[0].erase);
  EXPECT_TRUE(on_disk(vault, "penguin-ledger-7")) << "the deletion is not committed yet";
  exec_raw(vault.connection(), "COMMIT");
  EXPECT_FALSE(on_disk(vault, "penguin-ledger-7"));
}

}  // namespace
}  // namespace quorvane::store
