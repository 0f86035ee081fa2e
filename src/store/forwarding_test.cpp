/*
 * Checks forwarding against a real unlocked vault, with rows placed straight into the direct and
 * workspace tables. The cases cover the choice of table, each refusal with its error, the new
 * identity of a forwarded attachment, the exact moment of expiry and text that is not valid UTF-8.
 * The fixture supplies one workspace with one channel, and tests move the vault's lock and clock
 * themselves where a case depends on them.
 */
#include "store/forwarding.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "store/attachments.hpp"
#include "store/test_messages.hpp"
#include "store/test_workspace_rows.hpp"

namespace quorvane::store {
namespace {

using testing::count_rows;
using testing::insert_message;
using testing::MessageRow;
using testing::WorkspaceMessageRow;

constexpr std::string_view kPeer = "quor_0123456789abcdef01234567";
constexpr std::string_view kSpace = "spc_00000000000000aa";
constexpr std::string_view kChannel = "ch_0000000000aa";

// The vault and its clock come from the base fixture, so the base SetUp has to run before the
// workspace and channel can be inserted.
class Forwarding : public testing::UnlockedVaultTest {
 protected:
  void SetUp() override {
    UnlockedVaultTest::SetUp();
    testing::insert_workspace(vault_, kSpace, "Team");
    testing::insert_channel(vault_, kSpace, kChannel, "general");
  }

  // Fills in only the ids and the text; tests set the deletion mark or the attachment on the
  // returned row before inserting it.
  WorkspaceMessageRow workspace_row(std::string id, std::string text) {
    WorkspaceMessageRow row{.id = std::move(id), .space_id = std::string(kSpace),
                            .channel_id = std::string(kChannel)};
    row.text = std::move(text);
    return row;
  }
};

TEST_F(Forwarding, ScopeSelectsTheTable) {
  // Both tables get a row under the same id, so the scope alone can decide which text comes back.
  insert_message(vault_, MessageRow{.id = "same-id", .peer_id = std::string(kPeer), .text = "direct"});
  testing::insert_workspace_message(vault_, workspace_row("same-id", "workspace"));
  struct Case {
    std::string scope;
    std::string text;
  };
  // The scope is compared exactly: "Space" with a capital and the empty text both select the
  // direct message, and only "space" the workspace one.
  const Case cases[] = {{"dm", "direct"}, {"DM", "direct"}, {"", "direct"}, {"Space", "direct"},
                        {"space", "workspace"}};
  for (const Case& c : cases) {
    auto forward = prepare_forward_raw(vault_, c.scope, "same-id");
    ASSERT_TRUE(forward) << c.scope << ": " << forward.error();
    EXPECT_EQ(forward->text, c.text) << c.scope;
    EXPECT_FALSE(forward->attachment);
  }
}

TEST_F(Forwarding, Refusals) {
  insert_message(vault_, MessageRow{.id = "deleted", .peer_id = std::string(kPeer), .is_deleted = true});
  auto deleted_workspace = workspace_row("s-deleted", "x");
  deleted_workspace.is_deleted = true;
  testing::insert_workspace_message(vault_, deleted_workspace);
  insert_message(vault_, MessageRow{.id = "garbled", .peer_id = std::string(kPeer)});
  // Overwrites the sealed body after the insert, leaving a row that is found, live and not
  // deleted, so that opening the text is the step that fails.
  ASSERT_TRUE(sql::execute(vault_.connection(), "UPDATE messages SET body_ciphertext = x'00' WHERE id = 'garbled'"));
  // The file is announced with three chunks, but the test stores none and adds no row to
  // `attachments`, so it counts as not found.
  ASSERT_TRUE(sql::execute(vault_.connection(),
                           "INSERT INTO pending_attachments (attachment_id, filename, mime_type, size_bytes, "
                           "sha256_hex, total_chunks, created_at_ms) VALUES ('att_half', 'f', 'x/y', 9, 'ab', 3, 0)"));
  insert_message(vault_, MessageRow{.id = "half", .peer_id = std::string(kPeer), .attachment_id = "att_half"});

  struct Case {
    std::string scope;
    std::string id;
    std::string error;
  };
  // The id "deleted" exists only among the direct messages, so asking for it in the workspace
  // scope shows that a miss in one table never falls back to the other.
  const Case cases[] = {
      {"dm", "absent", "invalid workspace operation: Message not found"},
      {"space", "deleted", "invalid workspace operation: Message not found"},
      {"dm", "deleted", "invalid workspace operation: Cannot forward deleted message"},
      {"space", "s-deleted", "invalid workspace operation: Cannot forward deleted message"},
      {"dm", "half", "invalid workspace operation: Attachment att_half not found"},
  };
  for (const Case& c : cases) {
    auto forward = prepare_forward_raw(vault_, c.scope, c.id);
    ASSERT_FALSE(forward) << c.id;
    EXPECT_EQ(forward.error().to_string(), c.error) << c.id;
  }
  // Kept out of the table above because it is matched by the kind of error, not by its text.
  auto garbled = prepare_forward_raw(vault_, "dm", "garbled");
  ASSERT_FALSE(garbled);
  EXPECT_TRUE(testing::is_crypto_error<crypto::CryptoError::DecryptionFailed>(garbled.error())) << garbled.error();

  // Locking comes last, as the cases before it need the key. The id is absent on purpose:
  // VaultLocked instead of "Message not found" shows that the lock is checked before the lookup.
  vault_.lock();
  auto locked = prepare_forward_raw(vault_, "dm", "absent");
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().is<StoreError::VaultLocked>());
}

TEST_F(Forwarding, AttachmentsGetANewShortIdAndTheSameBytes) {
  const std::vector<std::uint8_t> bytes = testing::patterned_bytes(3000);
  const std::string source_id = "att_0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(save_raw_encrypted_attachment(vault_, source_id, "photo.png", "image/png", bytes));
  insert_message(vault_, MessageRow{.id = "m", .peer_id = std::string(kPeer), .text = "look",
                                    .attachment_id = source_id});
  auto workspace = workspace_row("s", "team photo");
  workspace.attachment_id = source_id;
  testing::insert_workspace_message(vault_, workspace);

  std::set<std::string> ids;
  // The direct message is forwarded twice, so the set of ids also shows that a repeat of the same
  // source gets a fresh id.
  for (const auto& [scope, id, text] : {std::tuple{"dm", "m", "look"}, std::tuple{"space", "s", "team photo"},
                                        std::tuple{"dm", "m", "look"}}) {
    auto forward = prepare_forward_raw(vault_, scope, id);
    ASSERT_TRUE(forward) << forward.error();
    EXPECT_EQ(forward->text, text);
    ASSERT_TRUE(forward->attachment);
    const RawAttachmentInput& copy = *forward->attachment;
    // Four characters of "att_" and 16 hex digits make 20, while the source id has 32 digits and
    // is 36 long.
    ASSERT_EQ(copy.attachment_id.size(), 20U);
    EXPECT_TRUE(copy.attachment_id.starts_with("att_"));
    // The search starts at position 4, past the prefix, whose letters "t" and "_" are not hex
    // digits.
    EXPECT_EQ(copy.attachment_id.find_first_not_of("0123456789abcdef", 4), std::string::npos) << copy.attachment_id;
    EXPECT_NE(copy.attachment_id, source_id);
    EXPECT_EQ(copy.filename, "photo.png");
    EXPECT_EQ(copy.mime_type, "image/png");
    EXPECT_TRUE(std::ranges::equal(copy.bytes, bytes));
    ids.insert(copy.attachment_id);
  }
  EXPECT_EQ(ids.size(), 3U);  // every forward is a new file
  // It also shows that preparing a forward stores no copy: after three forwards the one saved file
  // is still the only row.
  EXPECT_EQ(count_rows(vault_, "SELECT COUNT(*) FROM attachments"), 1);  // the source is untouched
}

// No purge has come yet: a message from its expiry on is not found, nor its file handed out.
TEST_F(Forwarding, AnExpiredMessageIsNotFoundBeforeAnyPurge) {
  const std::string photo = "att_0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(save_raw_encrypted_attachment(vault_, photo, "p.png", "image/png", testing::patterned_bytes(100)));
  // One millisecond ahead is the closest expiry that is still live. With the clock at 1000 the
  // messages expire at 1001: 1001 <= 1000 is false, so they can be forwarded.
  const std::int64_t now = clock_.now_ms();
  insert_message(vault_, MessageRow{.id = "m", .peer_id = std::string(kPeer), .attachment_id = photo,
                                    .expires_at_ms = now + 1});
  auto workspace = workspace_row("s", "team photo");
  workspace.attachment_id = photo;
  testing::insert_workspace_message(vault_, workspace);
  ASSERT_TRUE(
      sql::execute(vault_.connection(), "UPDATE space_messages SET expires_at_ms = ?1 WHERE id = 's'", now + 1));

  // Both messages must forward with their file first; otherwise the refusal below could have some
  // cause other than the clock.
  for (const auto& [scope, id] : {std::pair{"dm", "m"}, std::pair{"space", "s"}}) {
    auto live = prepare_forward_raw(vault_, scope, id);
    ASSERT_TRUE(live) << id << ": " << live.error();
    EXPECT_TRUE(live->attachment) << id;
  }
  // Brings the clock exactly to the expiry, where 1001 <= 1001 holds: the boundary itself already
  // counts as expired. The rows are still in their tables, so the refusal comes from the
  // comparison with the clock.
  clock_.advance_ms(1);
  for (const auto& [scope, id] : {std::pair{"dm", "m"}, std::pair{"space", "s"}}) {
    auto expired = prepare_forward_raw(vault_, scope, id);
    ASSERT_FALSE(expired) << id;
    EXPECT_EQ(expired.error().to_string(), "invalid workspace operation: Message not found") << id;
  }
}

TEST_F(Forwarding, InvalidUtf8IsReplaced) {
  // The byte FF occurs nowhere in valid UTF-8, so this text cannot come back unchanged.
  insert_message(vault_, MessageRow{.id = "m", .peer_id = std::string(kPeer), .text = std::string("ok\xFF!")});
  auto forward = prepare_forward_raw(vault_, "dm", "m");
  ASSERT_TRUE(forward) << forward.error();
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character. One bad byte becomes one such
  // character, and the valid text on both sides stays.
  EXPECT_EQ(forward->text, "ok\xEF\xBF\xBD!");
}

}  // namespace
}  // namespace quorvane::store
