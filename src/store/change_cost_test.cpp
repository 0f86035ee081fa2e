// What a contact's changes cost the disk: a change that changes nothing
// (the same text again, a deletion of a deleted message) costs what a plain
// message costs, with no truncation of the log, and
// the truncations of a batch of real changes are gathered into one, which
// still takes the old texts off the disk.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/sqlite_fault_testkit.hpp"
#include "store/disk_traces_testkit.hpp"
#include "store/test_conversation.hpp"

namespace quorvane::store {
namespace {

namespace kind = crypto::message_kind;
using testing::must;

constexpr int kFlood = 20;

// Ann has sent Bob a message; Bob's vault is opened again under a file
// layer that counts the syncs of the files opened through it: his alone.
class ChangeCost : public testing::TwoVaultTest {
 protected:
  void SetUp() override {
    TwoVaultTest::SetUp();
    introduce(ann_, bob_, /*with_opk=*/true);
    const crypto::WireEnvelope hello = send(ann_, bob_id_, "the first draft of the plan");
    message_id_ = hello.id;
    receive(bob_, hello);
    bob_ = testing::reopen_vault(std::move(bob_), options_with(clock_));
    must(bob_.unlock(std::nullopt));
  }

  // Bob's files close before the counter they were opened through.
  void TearDown() override { const ChatVault closing = std::move(bob_); }

  crypto::WireEnvelope edit(std::string text) {
    return control(ann_, bob_id_, kind::EditMessage{message_id_, std::move(text)});
  }
  crypto::WireEnvelope deletion() { return control(ann_, bob_id_, kind::DeleteMessage{message_id_}); }

  int bobs_syncs() { return files_.counts()[static_cast<std::size_t>(sqlite::testing::FileCall::Sync)]; }

  sqlite::testing::FailingFileLayer files_;
  std::string message_id_;
};

// Each flood starts right after a truncation, as the plain messages do:
// the first commit then writes a fresh log header, whatever it holds.
TEST_F(ChangeCost, ChangesThatChangeNothingCostWhatPlainMessagesCost) {
  receive(bob_, edit("the plan, final"));
  int before = bobs_syncs();
  for (int i = 0; i < kFlood; ++i) {
    receive(bob_, send(ann_, bob_id_, "plain " + std::to_string(i)));
  }
  const int plain = bobs_syncs() - before;

  receive(bob_, edit("the plan, final, really"));
  before = bobs_syncs();
  for (int i = 0; i < kFlood; ++i) {
    receive(bob_, edit("the plan, final, really"));
  }
  EXPECT_EQ(bobs_syncs() - before, plain) << "the same text again";

  receive(bob_, deletion());
  before = bobs_syncs();
  for (int i = 0; i < kFlood; ++i) {
    receive(bob_, deletion());
  }
  EXPECT_EQ(bobs_syncs() - before, plain) << "a deleted message deleted again";
}

TEST_F(ChangeCost, ABatchOfChangesPaysForOneTruncation) {
  receive(bob_, edit("the first edit"));  // each measured step starts right after a truncation
  int before = bobs_syncs();
  receive(bob_, edit("edit 0"));
  const int one_edit = bobs_syncs() - before;
  ASSERT_GT(one_edit, 0);

  std::vector<crypto::WireEnvelope> flood;
  for (int i = 1; i <= kFlood; ++i) {
    flood.push_back(edit("edit " + std::to_string(i)));
  }
  const std::vector<std::uint8_t> text_before_batch =
      testing::sealed_prefix(bob_, "SELECT body_ciphertext FROM messages WHERE id = '" + message_id_ + "'");
  before = bobs_syncs();
  for (const auto& envelope : flood) {
    const auto gathering = bob_.gather_log_truncation();  // as the incoming loop does, envelope by envelope
    receive(bob_, envelope);
  }
  EXPECT_LT(bobs_syncs() - before, one_edit) << "gathered, not done at each commit";
  bob_.truncate_gathered_log();
  EXPECT_EQ(bobs_syncs() - before, one_edit) << "one truncation for the batch";
  EXPECT_FALSE(testing::on_disk(bob_, text_before_batch)) << "the batch's truncation takes the old texts";
  bob_.truncate_gathered_log();
  EXPECT_EQ(bobs_syncs() - before, one_edit) << "nothing left to truncate";
}

}  // namespace
}  // namespace quorvane::store
