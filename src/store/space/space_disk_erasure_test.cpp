// A channel or a whole workspace that leaves a device leaves its files: by
// every road (deleting a channel or hearing of its deletion, leaving,
// being removed), neither the vault file nor its write-ahead log keeps the
// sealed posts, the names and topic in their plain columns, or the posts'
// files, whose rows go with them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/disk_traces_testkit.hpp"
#include "store/space/space_channels_admin.hpp"
#include "store/space/space_messages.hpp"
#include "store/space/test_space_vaults.hpp"

namespace quorvane::store::space {
namespace {

using store::testing::on_disk;
using store::testing::sealed_prefix;

constexpr std::string_view kSpaceName = "Orchard Cooperative Board";
constexpr std::string_view kChannelName = "harvest-ledger";
constexpr std::string_view kTopic = "quarterly cider accounts";
constexpr std::string_view kFileName = "pressing-schedule-draft.pdf";

// Ann's workspace with Bob (admin) and Cem; a second channel holds a post
// with a file, and everyone has it.
class WorkspaceErasure : public testing::ThreeVaultsTest {
 protected:
  void SetUp() override {
    ThreeVaultsTest::SetUp();
    space_id_ = three_member_space(std::string(kSpaceName));
    auto channel = create_space_channel(ann_, space_id_, kChannelName, kTopic, ChannelWritePolicy::AllMembers);
    ASSERT_TRUE(channel) << channel.error();
    deliver(channel->envelopes);
    channel_id_ = channel->channel.channel_id;
    RawAttachmentInput file{.attachment_id = "att_5e11a2b3c4d5e6f7",
                            .filename = std::string(kFileName),
                            .mime_type = "application/pdf",
                            .bytes = store::testing::secret_copy(store::testing::patterned_bytes(900, 7))};
    auto posted = encrypt_outgoing_space_with_raw_attachment(ann_, space_id_, channel_id_, std::nullopt,
                                                             "the press runs at dawn", file, "local");
    ASSERT_TRUE(posted) << posted.error();
    ASSERT_TRUE(posted->file_chunks.empty());
    deliver(posted->envelopes);
    post_id_ = posted->message.id;
  }

 public:
  // Each takes the channel or the workspace off the devices it checks.
  void channel_deleted() {
    auto deleted = delete_space_channel(ann_, space_id_, channel_id_);
    ASSERT_TRUE(deleted) << deleted.error();
    deliver(deleted->envelopes);
  }
  void owner_deletes_workspace() {
    auto left = leave_or_delete_space(ann_, space_id_);
    ASSERT_TRUE(left) << left.error();
    deliver(*left);
  }
  void member_leaves() {
    auto left = leave_or_delete_space(bob_, space_id_);
    ASSERT_TRUE(left) << left.error();
    deliver(*left);
  }
  void member_removed() {
    auto removed = remove_member_from_space(ann_, space_id_, id(bob_));
    ASSERT_TRUE(removed) << removed.error();
    deliver(removed->envelopes);
  }

 protected:
  struct Traces {
    std::vector<std::uint8_t> post;
    std::vector<std::uint8_t> file;
  };

  Traces traces(ChatVault& vault) {
    return {sealed_prefix(vault, "SELECT body_ciphertext FROM space_messages WHERE id = '" + post_id_ + "'"),
            sealed_prefix(vault, "SELECT data_ciphertext FROM attachments")};
  }

  std::string space_id_;
  std::string channel_id_;
  std::string post_id_;
};

struct Road {
  const char* name;
  void (WorkspaceErasure::*erase)();
  bool on_anns_device;  // the devices that lose the channel or the workspace
  bool on_bobs_device;
  bool whole_workspace;
};

class ErasedOnEveryRoad : public WorkspaceErasure, public ::testing::WithParamInterface<Road> {};

TEST_P(ErasedOnEveryRoad, LeavesNeitherTheFileNorTheLog) {
  std::vector<ChatVault*> erasing;
  if (GetParam().on_anns_device) {
    erasing.push_back(&ann_);
  }
  if (GetParam().on_bobs_device) {
    erasing.push_back(&bob_);
  }
  std::vector<Traces> before;
  for (ChatVault* vault : erasing) {
    before.push_back(traces(*vault));
    for (std::string_view plain : {kSpaceName, kChannelName, kTopic, kFileName}) {
      ASSERT_TRUE(on_disk(*vault, plain)) << plain << " is written before it is erased";
    }
  }

  (this->*GetParam().erase)();

  for (std::size_t at = 0; at < erasing.size(); ++at) {
    ChatVault& vault = *erasing[at];
    const std::string side = &vault == &ann_ ? "Ann" : "Bob";
    EXPECT_FALSE(on_disk(vault, before[at].post)) << side << ": the sealed post";
    EXPECT_FALSE(on_disk(vault, before[at].file)) << side << ": the sealed file";
    EXPECT_EQ(store::testing::count_rows(vault, "SELECT COUNT(*) FROM attachments"), 0) << side;
    for (std::string_view plain : {kChannelName, kTopic, kFileName}) {
      EXPECT_FALSE(on_disk(vault, plain)) << side << ": " << plain;
    }
    EXPECT_EQ(on_disk(vault, kSpaceName), !GetParam().whole_workspace) << side;
  }
}

const Road kRoads[] = {
    {"ChannelDeletedAndHeardOf", &WorkspaceErasure::channel_deleted, true, true, false},
    {"OwnerDeletesWorkspace", &WorkspaceErasure::owner_deletes_workspace, true, false, true},
    {"MemberLeaves", &WorkspaceErasure::member_leaves, false, true, true},
    {"MemberRemoved", &WorkspaceErasure::member_removed, false, true, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, ErasedOnEveryRoad, ::testing::ValuesIn(kRoads),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace quorvane::store::space
