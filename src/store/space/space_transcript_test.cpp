/*
 * Runs the channel export against a vault seeded with one workspace, one channel and three
 * messages. One test compares the JSON and Markdown output with golden files; the other checks
 * file permissions, replacement of an existing file, a destination that cannot be replaced, and
 * unknown ids. The golden comparison relies on fixed ids, names and times, so a change to the
 * seeded rows means new golden files.
 */
#include "store/space/space_transcript.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "store/private_file.hpp"
#include "store/space/space_messages.hpp"
#include "store/space/test_space_seed.hpp"
#include "store/test_messages.hpp"
#include "store/test_workspace_rows.hpp"

namespace quorvane::store::space {
namespace {

namespace fs = std::filesystem;

// Read as binary, so the comparison is byte for byte. A file that cannot be opened gives an empty
// string, which shows up as a mismatch against the expected text.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The golden file's text; with QUORVANE_WRITE_GOLDEN set, `actual` is
// written as the new golden file first (then review the diff).
std::string golden(const std::string& name, const std::string& actual) {
  const fs::path path = fs::path(QUORVANE_SOURCE_DIR) / "store" / "testdata" / name;
  if (std::getenv("QUORVANE_WRITE_GOLDEN") != nullptr) {
    // The stream is a temporary, closed at the end of this statement, so the read below sees the
    // whole text. In this mode the comparison matches by construction; only the diff shows a
    // change.
    std::ofstream(path, std::ios::binary) << actual;
  }
  return file_text(path);
}

class ChannelExportTest : public store::testing::UnlockedVaultTest {
 protected:
  void SetUp() override {
    UnlockedVaultTest::SetUp();
    testing::seed_space(vault_, "spc_00000000000000aa", 1);
    store::testing::insert_channel(vault_, "spc_00000000000000aa", "ch_0000000000bb", "general");
    auto& db = store::testing::raw_connection(vault_);
    // No WHERE clause is needed here or below, as the vault holds a single channel and a single
    // workspace. Topic and epoch both go into the information the renderer gets about the channel.
    store::testing::exec_raw(db, "UPDATE space_channels SET topic = 'Weekly plans'");
    store::testing::exec_raw(db, "UPDATE spaces SET current_epoch = 4");
    // One proof serves all three messages; its epoch 4 agrees with the workspace's epoch set above
    // and with each message's own.
    const SpaceCiphertextProof proof{.protocol = std::string(kSpaceProofProtocol),
                                     .epoch = 4,
                                     .generation = 0,
                                     .confirmation_tag_short = "0011223344556677",
                                     .sender_sig_short = "c2lnbmF0dXJlLi4u",
                                     .ciphertext_bytes = 10,
                                     .ciphertext_sha256 = "8899aabbccddeeff",
                                     .wire_preview_b64 = "AAAAAAAAAAAAAA=="};
    // Gives each message its own id, generation and time: the third has n = 2, an id ending in 2
    // and a send time of `kStartMs` + 2000. It is appended as one digit, so the ids keep their
    // length for up to ten messages.
    int n = 0;
    // An owner, a guest and a deleted message with empty text, so that the golden files show
    // different roles and how a deletion is rendered.
    for (auto [sender, role, text, deleted] :
         {std::tuple{"Dee", SpaceRole::Owner, "Welcome all", false},
          std::tuple{"Eve", SpaceRole::Guest, "Thanks!", false}, std::tuple{"Dee", SpaceRole::Owner, "", true}}) {
      StoredSpaceMessage message{.id = "00000000-0000-4000-8000-00000000000" + std::to_string(n),
                                 .space_id = "spc_00000000000000aa",
                                 .channel_id = "ch_0000000000bb",
                                 .sender_peer_id = "quor_00000000000000000000000" + std::to_string(n),
                                 .sender_name = sender,
                                 .sender_role = role,
                                 .epoch = 4,
                                 .generation = static_cast<std::uint32_t>(n),
                                 .text = text,
                                 .sent_at_ms = kStartMs + 1'000 * n,
                                 .transport = "relay",
                                 .proof = proof,
                                 .is_deleted = deleted};
      ASSERT_TRUE(insert_space_message(vault_, message).value());
      ++n;
    }
  }
};

TEST_F(ChannelExportTest, BothFormatsMatchTheirGoldenFiles) {
  // Missing folders are made, as the direct-message export makes them.
  const fs::path json_out = dir_ / "out" / "2024" / "channel.json";
  // The format is given in capitals to cover the case-insensitive match.
  auto count = export_channel_transcript(vault_, "spc_00000000000000aa", "ch_0000000000bb", "JSON", json_out);
  ASSERT_TRUE(count) << count.error();
  // The deleted message is included in the count.
  EXPECT_EQ(*count, 3u);
  EXPECT_EQ(file_text(json_out), golden("space_channel_export.json", file_text(json_out)));
  const fs::path md_out = dir_ / "channel.md";
  ASSERT_TRUE(export_channel_transcript(vault_, "spc_00000000000000aa", "ch_0000000000bb", "markdown", md_out));
  EXPECT_EQ(file_text(md_out), golden("space_channel_export.md", file_text(md_out)));
}

TEST_F(ChannelExportTest, WrittenOwnerOnlyAndWholeOrNotAtAll) {
  const fs::path out = dir_ / "t.md";
  // The old file is made longer than the transcript and then opened to other readers (0744). The
  // checks below would notice if its content or its permissions survived the export.
  ASSERT_TRUE(write_private_file(out, std::string(50'000, 'x')));
  fs::permissions(out, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(export_channel_transcript(vault_, "spc_00000000000000aa", "ch_0000000000bb", "md", out));
  struct stat info {};
  ASSERT_EQ(::stat(out.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777u, 0600u);
  EXPECT_TRUE(file_text(out).starts_with("# Quorvane Transcript"));

  // A destination that cannot be replaced keeps what it held, and no
  // partial file is left beside it.
  const fs::path taken = dir_ / "taken";
  // A folder with something in it stands where the file should go. The ids are valid, so the
  // lookups pass and it is the write itself that fails.
  fs::create_directories(taken / "inside");
  auto refused = export_channel_transcript(vault_, "spc_00000000000000aa", "ch_0000000000bb", "md", taken);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<StoreError::Io>()) << refused.error();
  EXPECT_TRUE(fs::is_directory(taken / "inside"));
  // The iterator does not descend into folders, which is enough: a temporary file beside `taken`
  // would lie directly in this one.
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }

  // The channel id exists, but the workspace is looked up first and decides the error.
  EXPECT_TRUE(export_channel_transcript(vault_, "spc_none", "ch_0000000000bb", "md", dir_ / "n.md")
                  .error()
                  .is<StoreError::SpaceNotFound>());
  EXPECT_TRUE(export_channel_transcript(vault_, "spc_00000000000000aa", "ch_none", "md", dir_ / "n.md")
                  .error()
                  .is<StoreError::ChannelNotFound>());
}

}  // namespace
}  // namespace quorvane::store::space
