#include <gtest/gtest.h>

#include "store/sqlite_store.hpp"
#include "store/test_vault.hpp"

namespace quorvane::store {
namespace {

using testing::exec_raw;
using testing::open_vault;
using testing::query_text;
using testing::TempDir;

std::vector<std::uint32_t> ids_of(const std::vector<crypto::PublicOneTimePreKey>& opks) {
  std::vector<std::uint32_t> ids;
  for (const auto& opk : opks) {
    ids.push_back(opk.id);
  }
  return ids;
}

std::vector<std::uint32_t> range(std::uint32_t first, std::uint32_t last) {
  std::vector<std::uint32_t> ids;
  for (auto id = first; id <= last; ++id) {
    ids.push_back(id);
  }
  return ids;
}

class VaultPreKeys : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(vault_.initialize_identity("Ann", std::nullopt, std::nullopt)); }

  std::string next_id() { return vault_.get_meta("next_opk_id").value().value_or("<absent>"); }

  TempDir dir_;
  ChatVault vault_ = open_vault(dir_ / "vault.db");
};

TEST_F(VaultPreKeys, ConsumedKeysAreReplacedWithNewIds) {
  EXPECT_EQ(ids_of(vault_.list_available_public_opks().value()), range(1, 24));
  EXPECT_EQ(next_id(), "25");
  ASSERT_TRUE(vault_.consume_opk(1));
  EXPECT_EQ(query_text(vault_.connection(), "SELECT consumed || ':' || length(secret_ciphertext) FROM "
                                            "one_time_prekeys WHERE opk_id = 1"),
            "1:0");
  auto topped_up = vault_.replenish_opks(24);
  ASSERT_TRUE(topped_up) << topped_up.error();
  EXPECT_EQ(ids_of(*topped_up), range(2, 25));
  EXPECT_EQ(next_id(), "26");
  EXPECT_EQ(query_text(vault_.connection(), "SELECT COUNT(*) FROM one_time_prekeys"), "25");
}

TEST_F(VaultPreKeys, ATargetAlreadyMetWritesNothing) {
  auto same = vault_.replenish_opks(10);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->size(), 24u);
  EXPECT_EQ(next_id(), "25");
  EXPECT_EQ(vault_.replenish_opks(30).value().size(), 30u);
  EXPECT_EQ(next_id(), "31");
}

TEST_F(VaultPreKeys, AnUnreadableCounterStartsAtOne) {
  ASSERT_TRUE(vault_.set_meta("next_opk_id", "+100"));
  ASSERT_TRUE(vault_.replenish_opks(25));
  EXPECT_EQ(next_id(), "101");
  exec_raw(vault_.connection(), "DELETE FROM one_time_prekeys");
  ASSERT_TRUE(vault_.set_meta("next_opk_id", "ten"));
  ASSERT_TRUE(vault_.replenish_opks(2));
  EXPECT_EQ(ids_of(vault_.list_available_public_opks().value()), range(1, 2));
}

TEST_F(VaultPreKeys, AFailedTopUpLeavesNoRowsAndNoCounter) {
  // The counter points at ids that exist already, as after a lost meta row.
  ASSERT_TRUE(vault_.consume_opk(1));
  ASSERT_TRUE(vault_.consume_opk(2));
  ASSERT_TRUE(vault_.set_meta("next_opk_id", "23"));
  auto failed = vault_.replenish_opks(24);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<StoreError::Sql>());
  EXPECT_EQ(failed.error().to_string(), "database error: UNIQUE constraint failed: one_time_prekeys.opk_id");
  EXPECT_EQ(next_id(), "23");
  EXPECT_EQ(query_text(vault_.connection(), "SELECT COUNT(*) FROM one_time_prekeys"), "24");

  ASSERT_TRUE(vault_.set_meta("next_opk_id", "25"));
  EXPECT_EQ(ids_of(vault_.replenish_opks(24).value()), range(3, 26));
}

TEST_F(VaultPreKeys, IdsStopAtTheLargestValue) {
  ASSERT_TRUE(vault_.set_meta("next_opk_id", "4294967294"));
  ASSERT_TRUE(vault_.replenish_opks(25));
  EXPECT_EQ(next_id(), "4294967295");
  // The next one would reuse the last id, which the table refuses.
  EXPECT_FALSE(vault_.replenish_opks(27));
  EXPECT_EQ(vault_.count_available_opks().value(), 25u);
}

TEST_F(VaultPreKeys, LoadOpensOnlyAvailableKeys) {
  auto loaded = vault_.load_opk(5);
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_TRUE(*loaded);
  EXPECT_EQ((*loaded)->id, 5u);
  const auto listed = vault_.list_available_public_opks().value();
  EXPECT_EQ((*loaded)->public_key, listed[4].public_key);
  EXPECT_EQ(crypto::x25519_public_key((*loaded)->secret), (*loaded)->public_key);

  ASSERT_TRUE(vault_.consume_opk(5));
  EXPECT_EQ(vault_.load_opk(5).value(), std::nullopt);
  EXPECT_EQ(vault_.load_opk(999).value(), std::nullopt);
  EXPECT_TRUE(vault_.consume_opk(999));

  // A record moved to another row does not open there.
  exec_raw(vault_.connection(),
           "UPDATE one_time_prekeys SET secret_ciphertext = "
           "(SELECT secret_ciphertext FROM one_time_prekeys WHERE opk_id = 7) WHERE opk_id = 6");
  EXPECT_EQ(vault_.load_opk(6).error().to_string(),
            "crypto error: message authentication failed (ciphertext or header tampered)");
}

TEST_F(VaultPreKeys, MalformedPublicKeysAreCountedButNotListed) {
  exec_raw(vault_.connection(), "UPDATE one_time_prekeys SET public_key = zeroblob(31) WHERE opk_id = 1");
  EXPECT_EQ(vault_.count_available_opks().value(), 24u);
  EXPECT_EQ(ids_of(vault_.list_available_public_opks().value()), range(2, 24));
}

TEST_F(VaultPreKeys, BundleOffersTheLowestAvailableKeyWithoutConsumingIt) {
  auto bundle = vault_.build_public_bundle(true);
  ASSERT_TRUE(bundle) << bundle.error();
  EXPECT_TRUE(bundle->verify());
  ASSERT_TRUE(bundle->opk);
  EXPECT_EQ(bundle->opk->id, 1u);
  EXPECT_EQ(vault_.build_public_bundle(true)->opk->id, 1u);
  EXPECT_EQ(bundle->spk_id, 1u);
  EXPECT_EQ(bundle->display_name, "Ann");
  EXPECT_EQ(bundle->relay_url, std::nullopt);

  ASSERT_TRUE(vault_.consume_opk(1));
  EXPECT_EQ(vault_.build_public_bundle(true)->opk->id, 2u);
  EXPECT_EQ(vault_.build_public_bundle(false)->opk, std::nullopt);

  exec_raw(vault_.connection(), "UPDATE one_time_prekeys SET consumed = 1");
  const auto without = vault_.build_public_bundle(true).value();
  EXPECT_EQ(without.opk, std::nullopt);
  EXPECT_EQ(json::to_compact(without).find("\"opk\""), std::string::npos);
}

TEST_F(VaultPreKeys, BundleNameAndRelayFollowTheSettings) {
  exec_raw(vault_.connection(), "DELETE FROM meta WHERE key = 'display_name'");
  ASSERT_TRUE(vault_.set_meta("relay_url", " \t"));
  auto bundle = vault_.build_public_bundle(false).value();
  EXPECT_EQ(bundle.display_name, "QuorUser");
  EXPECT_EQ(bundle.relay_url, std::nullopt);
  ASSERT_TRUE(vault_.set_meta("relay_url", "https://r.test"));
  EXPECT_EQ(vault_.build_public_bundle(false)->relay_url, "https://r.test");
}

}  // namespace
}  // namespace quorvane::store
