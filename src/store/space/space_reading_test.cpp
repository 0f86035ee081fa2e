/*
 * Checks the workspace readers against a real unlocked vault: ordering, absence versus error, the
 * conversion of odd stored values, previews, key lengths and the member upsert. Tests seed rows
 * through shared helpers, then use raw SQL to store values that the normal writers are not used
 * for here, and read the result back through the public functions.
 */
#include "store/space/space_reading.hpp"

#include <gtest/gtest.h>

#include "common/json/codec.hpp"
#include "store/space/test_space_seed.hpp"
#include "store/test_messages.hpp"
#include "store/test_workspace_rows.hpp"

namespace quorvane::store::space {
namespace {

using store::testing::exec_raw;
using store::testing::raw_connection;
using testing::member_of;
using testing::seed_member;
using testing::seed_space;

// Each test gets a fresh fixture whose vault is already unlocked, which the summary, channel and
// role readers require. `bob_` serves as a member other than the local user.
class SpaceReadingTest : public store::testing::UnlockedVaultTest {
 protected:
  const crypto::IdentityKeyPair& me() { return vault_.require_unlocked().value()->identity; }
  store::testing::TestPeer bob_;
};

TEST_F(SpaceReadingTest, ListsWorkspacesOldestFirst) {
  // A vault without workspaces gives an empty list, not an error.
  auto empty = list_spaces(vault_);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
  // Seeded neither in ascending nor in descending order, so neither insertion order nor its
  // reverse could pass.
  seed_space(vault_, "spc_5", 5);
  seed_space(vault_, "spc_3", 3);
  seed_space(vault_, "spc_9", 9);
  auto spaces = list_spaces(vault_);
  ASSERT_TRUE(spaces) << spaces.error();
  ASSERT_EQ(spaces->size(), 3u);
  EXPECT_EQ((*spaces)[0].space_id, "spc_3");
  EXPECT_EQ((*spaces)[2].space_id, "spc_9");
}

TEST_F(SpaceReadingTest, MissingWorkspaceIsAbsentForSummaryAndAnErrorForRoles) {
  // The same missing id is a success holding nothing for `get_space`, but an error for the three
  // readers after it, which have no way to return an absence.
  auto space = get_space(vault_, "spc_none");
  ASSERT_TRUE(space) << space.error();
  EXPECT_FALSE(space->has_value());
  auto role = require_my_space_role(vault_, "spc_none");
  ASSERT_FALSE(role);
  EXPECT_EQ(role.error().to_string(), "workspace spc_none not found");
  EXPECT_FALSE(build_space_metadata(vault_, "spc_none"));
  EXPECT_TRUE(get_space_epoch_num(vault_, "spc_none").error().is<StoreError::SpaceNotFound>());
}

TEST_F(SpaceReadingTest, SummaryAppliesTheReadRules) {
  seed_space(vault_, "spc_a", 1, "https://relay.test");
  auto& db = raw_connection(vault_);
  // Epoch 0 must read back as 1. A single zero byte is enough for the token, since the reader only
  // asks whether the column is null.
  exec_raw(db, "UPDATE spaces SET current_epoch = 0, relay_token_ciphertext = x'00' WHERE space_id = 'spc_a'");
  store::testing::insert_channel(vault_, "spc_a", "ch_1", "general");
  // Stores a negative lifetime, which must read as 0, and an upper-case policy word, which must
  // read as `AllMembers`.
  exec_raw(db, "UPDATE space_channels SET disappearing_ttl_secs = -5, unread_count = 4, "
               "write_policy = 'MODERATORS_AND_ABOVE' WHERE channel_id = 'ch_1'");
  // Only Bob gets a row, so the summary has to fall back to the default role for the local user.
  seed_member(vault_, "spc_a", member_of(bob_.identity, "Bob", SpaceRole::Admin, 10));

  auto space = get_space(vault_, "spc_a");
  ASSERT_TRUE(space && *space) << (space ? "absent" : space.error().to_string());
  const SpaceSummary& summary = **space;
  EXPECT_EQ(summary.current_epoch, 1u);
  EXPECT_TRUE(summary.has_custom_relay_token);
  EXPECT_EQ(summary.my_role, SpaceRole::Member);  // the local user has no row
  EXPECT_EQ(summary.unread_total, 4u);
  ASSERT_EQ(summary.channels.size(), 1u);
  EXPECT_EQ(summary.channels[0].disappearing_ttl_secs, 0u);
  EXPECT_EQ(summary.channels[0].write_policy, ChannelWritePolicy::AllMembers);
  ASSERT_EQ(summary.members.size(), 1u);
  EXPECT_FALSE(summary.members[0].is_self);
  // A 32-byte key takes two hex digits per byte, hence 64 characters.
  EXPECT_EQ(summary.members[0].ik_sign_pub_hex.size(), 64u);

  const std::string text = json::to_compact(summary);
  // Compares positions in the JSON text, so this pins the order in which the fields are written.
  EXPECT_LT(text.find("\"channels\""), text.find("\"members\""));
  EXPECT_NE(text.find("\"my_role\":\"member\""), std::string::npos);
  EXPECT_EQ(text.find("token\":\""), std::string::npos);  // only the flag, never the token
}

TEST_F(SpaceReadingTest, ChannelPreviewIsTheNewestTopLevelText) {
  seed_space(vault_, "spc_a");
  store::testing::insert_channel(vault_, "spc_a", "ch_1", "general");
  store::testing::insert_channel(vault_, "spc_a", "ch_2", "quiet");
  store::testing::insert_workspace_message(
      vault_, {.id = "m1", .space_id = "spc_a", .channel_id = "ch_1", .text = "first", .sent_at_ms = 100});
  store::testing::insert_workspace_message(
      vault_, {.id = "m2", .space_id = "spc_a", .channel_id = "ch_1", .text = "second", .sent_at_ms = 200});
  // The reply is the latest message of all, so the preview would read "reply" if the thread filter
  // were lost.
  store::testing::insert_workspace_message(vault_, {.id = "r1", .space_id = "spc_a", .channel_id = "ch_1",
                                                    .text = "reply", .sent_at_ms = 300, .thread_root_id = "m1"});
  auto channels = list_space_channels(vault_, "spc_a");
  ASSERT_TRUE(channels) << channels.error();
  ASSERT_EQ(channels->size(), 2u);
  EXPECT_EQ((*channels)[0].last_message_preview, "second");
  EXPECT_EQ((*channels)[0].last_message_at_ms, 200);
  // The channel without messages has neither a preview nor a time.
  EXPECT_FALSE((*channels)[1].last_message_preview);
  EXPECT_FALSE((*channels)[1].last_message_at_ms);

  // A body that no longer opens leaves the time and loses the text.
  auto& db = raw_connection(vault_);
  // Replaces the body of the newest message with two bytes that cannot be opened. `m2` is still
  // the newest row, so the preview must go null and not fall back to "first".
  exec_raw(db, "UPDATE space_messages SET body_ciphertext = x'0102' WHERE id = 'm2'");
  channels = list_space_channels(vault_, "spc_a");
  ASSERT_TRUE(channels) << channels.error();
  EXPECT_FALSE((*channels)[0].last_message_preview);
  EXPECT_EQ((*channels)[0].last_message_at_ms, 200);
}

TEST_F(SpaceReadingTest, MemberKeysMustBe32Bytes) {
  seed_space(vault_, "spc_a");
  seed_member(vault_, "spc_a", member_of(bob_.identity, "Bob", SpaceRole::Member, 10));
  auto& db = raw_connection(vault_);
  // Cuts one key to 31 bytes and leaves the signing key at 32. The error names the shorter length,
  // and it reaches the caller through `get_space`, which returns no partial summary.
  exec_raw(db, "UPDATE space_members SET ik_dh_pub = substr(ik_dh_pub, 1, 31)");
  auto space = get_space(vault_, "spc_a");
  ASSERT_FALSE(space);
  EXPECT_EQ(space.error().to_string(), "crypto error: invalid key length: expected 32, got 31");
}

TEST_F(SpaceReadingTest, MemberUpsertKeepsTheJoinTime) {
  seed_space(vault_, "spc_a");
  auto first = member_of(me(), "Ann", SpaceRole::Member, 10);
  seed_member(vault_, "spc_a", first);
  auto second = first;
  second.role = SpaceRole::Moderator;
  // The second write differs in both role and join time; the role must change to `Moderator` while
  // the time stays at 10.
  second.joined_at_ms = 99;
  seed_member(vault_, "spc_a", second);
  auto members = list_space_member_records(vault_, "spc_a");
  ASSERT_TRUE(members) << members.error();
  ASSERT_EQ(members->size(), 1u);
  EXPECT_EQ((*members)[0].joined_at_ms, 10);
  EXPECT_EQ((*members)[0].role, SpaceRole::Moderator);
  EXPECT_EQ(require_my_space_role(vault_, "spc_a").value(), SpaceRole::Moderator);

  // The new epoch is read back through two separate queries, the plain epoch reader and the
  // settings row.
  ASSERT_TRUE(update_space_epoch_header(vault_, "spc_a", 4, "abcd"));
  EXPECT_EQ(get_space_epoch_num(vault_, "spc_a").value(), 4u);
  EXPECT_EQ(build_space_metadata(vault_, "spc_a").value().epoch, 4u);
  EXPECT_TRUE(get_space(vault_, "spc_a").value()->members[0].is_self);
}

TEST_F(SpaceReadingTest, WritePolicyOfAMissingChannelIsChannelNotFound) {
  seed_space(vault_, "spc_a");
  store::testing::insert_channel(vault_, "spc_a", "ch_1", "general");
  EXPECT_EQ(get_channel_write_policy(vault_, "spc_a", "ch_1").value(), ChannelWritePolicy::AllMembers);
  // `ch_1` does exist, but in `spc_a`. Asking for it under `spc_b` shows that the channel id alone
  // is not enough.
  auto missing = get_channel_write_policy(vault_, "spc_b", "ch_1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "channel ch_1 not found");
}

}  // namespace
}  // namespace quorvane::store::space
