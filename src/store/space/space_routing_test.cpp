/*
 * Runs the routing queries against an unlocked test vault with seeded rows, and uses raw SQL for
 * states such as a damaged token or a changed relay URL. Tokens are sealed with the same key and
 * associated data the reader uses, so they open and the outcome then depends on the URL binding. A
 * workspace has to be seeded before its token is stored, because the token is written by an UPDATE
 * of that row.
 */
#include "store/space/space_routing.hpp"

#include <gtest/gtest.h>

#include "store/contacts.hpp"
#include "store/sealed_json.hpp"
#include "store/space/test_space_seed.hpp"
#include "store/test_messages.hpp"

namespace quorvane::store::space {
namespace {

using store::testing::exec_raw;
using store::testing::raw_connection;
using testing::seed_space;

class SpaceRoutingTest : public store::testing::UnlockedVaultTest {
 protected:
  // Stores `token` sealed for the workspace, given for `for_url`.
  void store_token(std::string_view space_id, std::string_view token, std::string_view for_url) {
    // Any other associated data would make the token fail to open, and the tests would then see a
    // crypto error instead of the URL check.
    auto sealed = seal_bytes(vault_.require_unlocked().value()->vault_key, space_token_associated_data(space_id),
                             as_bytes(token), vault_.random());
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(sql::execute(vault_.connection(),
                             "UPDATE spaces SET relay_token_ciphertext = ?2, relay_token_url = ?3 WHERE space_id = ?1",
                             space_id, std::span<const std::uint8_t>(*sealed), for_url));
  }
};

// Five of the six workspaces are not LAN-only, yet a single relay comes out.
TEST_F(SpaceRoutingTest, CustomRelaysAreDistinctAndSkipLanOnly) {
  seed_space(vault_, "spc_1", 1, "https://r.test/", "custom_server");
  store_token("spc_1", " tok-1 ", "https://r.test/");
  seed_space(vault_, "spc_2", 2, "  https://r.test ", "hybrid");
  store_token("spc_2", "tok-2", "  https://r.test ");
  // These three leave no URL: "///" loses all its slashes, the spaces are filtered out by the SQL,
  // and the tabs are trimmed away afterwards.
  seed_space(vault_, "spc_3", 3, "///");
  seed_space(vault_, "spc_4", 4, "   ");
  seed_space(vault_, "spc_5", 5, "\t\t");
  seed_space(vault_, "spc_6", 6, "https://lan.test", "lan_only");
  auto relays = list_custom_space_relays(vault_);
  ASSERT_TRUE(relays) << relays.error();
  ASSERT_EQ(relays->size(), 1u);
  EXPECT_EQ((*relays)[0], (CustomSpaceRelay{"https://r.test", "tok-1"}));

  // LAN-only keeps a workspace out of the relay list, but its own route still reports the stored
  // relay.
  auto lan = space_routing_config(vault_, "spc_6");
  ASSERT_TRUE(lan) << lan.error();
  EXPECT_EQ(lan->relay_url, "https://lan.test");
  EXPECT_EQ(lan->transport_policy, SpaceTransportPolicy::LanOnly);
  EXPECT_FALSE(space_routing_config(vault_, "spc_4").value().relay_url);
  EXPECT_TRUE(space_routing_config(vault_, "spc_none").error().is<StoreError::SpaceNotFound>());
}

TEST_F(SpaceRoutingTest, TokenIsTrimmedAndBlankIsAbsent) {
  seed_space(vault_, "spc_1", 1, "https://r.test");
  store_token("spc_1", "  secret ", "https://r.test");
  EXPECT_EQ(space_routing_config(vault_, "spc_1").value().relay_token, "secret");
  // This overwrites the first token. The blob still opens, but its text trims to nothing and is
  // reported as absent.
  store_token("spc_1", "   ", "https://r.test");
  EXPECT_FALSE(space_routing_config(vault_, "spc_1").value().relay_token);
}

TEST_F(SpaceRoutingTest, DamagedTokenFailsTheRouteButNotTheRelayList) {
  seed_space(vault_, "spc_1", 1, "https://r.test");
  auto& db = raw_connection(vault_);
  // The bound URL matches the workspace's, so the failure can only come from opening the blob.
  exec_raw(db, "UPDATE spaces SET relay_token_ciphertext = x'00112233', relay_token_url = 'https://r.test'");
  auto config = space_routing_config(vault_, "spc_1");
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().to_string(),
            "crypto error: message authentication failed (ciphertext or header tampered)");
  auto relays = list_custom_space_relays(vault_);
  ASSERT_TRUE(relays) << relays.error();
  // The relay is still worth connecting to, so it is listed without its token.
  EXPECT_EQ(*relays, (std::vector<CustomSpaceRelay>{{"https://r.test", std::nullopt}}));
}

// The token goes only to the relay it was given for: when another member's
// commit points the workspace at another relay, the token stays home.
TEST_F(SpaceRoutingTest, TokenNeverTravelsToAnotherRelayUrl) {
  seed_space(vault_, "spc_1", 1, "https://mine.test");
  // The bound URL has a trailing slash that the workspace's lacks; both normalise to the same
  // text, so the token is given out.
  store_token("spc_1", "secret", "https://mine.test/");
  EXPECT_EQ(space_routing_config(vault_, "spc_1").value().relay_token, "secret");

  auto& db = raw_connection(vault_);
  // Only the workspace's URL changes; the sealed token and its bound URL stay in the row.
  exec_raw(db, "UPDATE spaces SET relay_url = 'https://theirs.test'");
  auto config = space_routing_config(vault_, "spc_1");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->relay_url, "https://theirs.test");
  EXPECT_FALSE(config->relay_token);
  EXPECT_EQ(list_custom_space_relays(vault_).value(),
            (std::vector<CustomSpaceRelay>{{"https://theirs.test", std::nullopt}}));

  exec_raw(db, "UPDATE spaces SET relay_url = NULL");
  EXPECT_FALSE(space_routing_config(vault_, "spc_1").value().relay_token);
  // Going back to the first URL brings the token back, which shows that it was withheld and not
  // erased.
  exec_raw(db, "UPDATE spaces SET relay_url = 'https://mine.test'");
  EXPECT_EQ(space_routing_config(vault_, "spc_1").value().relay_token, "secret");
}

// A vault from before the binding keeps its token for the relay it names.
TEST_F(SpaceRoutingTest, UpgradeBindsStoredTokensToTheCurrentUrl) {
  seed_space(vault_, "spc_1", 1, "https://old.test");
  store_token("spc_1", "secret", "https://old.test");
  {
    // The block ends this reference before the vault is moved and reopened; the connection is
    // fetched again afterwards.
    auto& db = raw_connection(vault_);
    // Without the column the table has the shape from before the binding, so reopening has to add
    // and fill it.
    exec_raw(db, "ALTER TABLE spaces DROP COLUMN relay_token_url");
  }
  vault_ = store::testing::reopen_vault(std::move(vault_), options_with(clock_));
  ASSERT_TRUE(vault_.unlock(std::nullopt));
  EXPECT_EQ(space_routing_config(vault_, "spc_1").value().relay_token, "secret");
  auto& db = raw_connection(vault_);
  EXPECT_EQ(store::testing::query_text(db, "SELECT relay_token_url FROM spaces"), "https://old.test");
}

// The members cover the device itself, a peer with no contact row, one with a bundle, and one
// whose contact has lost its bundle.
TEST_F(SpaceRoutingTest, MembersWithoutSessionOrBundleAreMissing) {
  seed_space(vault_, "spc_1");
  store::testing::TestPeer with_bundle;
  store::testing::TestPeer bare_contact;
  store::testing::TestPeer stranger;
  ASSERT_TRUE(upsert_contact_from_bundle(vault_, with_bundle.bundle("B"), std::nullopt));
  ASSERT_TRUE(upsert_contact_from_bundle(vault_, bare_contact.bundle("C"), std::nullopt));
  auto& db = raw_connection(vault_);
  exec_raw(db, "UPDATE contacts SET bundle_json = NULL WHERE peer_id = '" + bare_contact.peer_id() + "'");
  const auto& me = vault_.require_unlocked().value()->identity;
  // The device's own entry has neither session nor contact here and must still not be reported.
  testing::seed_member(vault_, "spc_1", testing::member_of(me, "Ann", SpaceRole::Owner, 1));
  testing::seed_member(vault_, "spc_1", testing::member_of(stranger.identity, "S", SpaceRole::Member, 2));
  testing::seed_member(vault_, "spc_1", testing::member_of(with_bundle.identity, "B", SpaceRole::Member, 3));
  testing::seed_member(vault_, "spc_1", testing::member_of(bare_contact.identity, "C", SpaceRole::Member, 4));
  auto missing = members_missing_pairwise_channel(vault_, "spc_1");
  ASSERT_TRUE(missing) << missing.error();
  // The order follows the seeded positions: the stranger at 2 comes before the bare contact at 4.
  EXPECT_EQ(*missing, (std::vector<std::string>{stranger.peer_id(), bare_contact.peer_id()}));
  // An unknown workspace has no members, so the answer is an empty list and not an error.
  EXPECT_TRUE(members_missing_pairwise_channel(vault_, "spc_none").value().empty());
}

}  // namespace
}  // namespace quorvane::store::space
