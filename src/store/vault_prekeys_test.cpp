/*
 * Runs the pre-key methods against a real vault file in a temporary directory, with a clock that
 * the tests move by hand. Setting up the identity leaves 24 keys, ids 1 to 24, and the counter at
 * 25, and the expected ids are worked out from there. Raw SQL produces states the vault's own
 * methods would not, such as damaged or swapped records. The last tests lock and unlock the vault
 * to check what an unlock does to the pool.
 */
#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "store/sqlite_store.hpp"
#include "store/test_vault.hpp"

namespace quorvane::store {
namespace {

using testing::exec_raw;
using testing::open_vault;
using testing::query_text;
using testing::TempDir;

// Keeps the order of the list, so comparing with range() checks the sorting as well as the ids.
std::vector<std::uint32_t> ids_of(const std::vector<crypto::PublicOneTimePreKey>& opks) {
  std::vector<std::uint32_t> ids;
  for (const auto& opk : opks) {
    ids.push_back(opk.id);
  }
  return ids;
}

// Both ends are included. `last` must stay below the largest 32-bit value, or `id` would wrap and
// the loop would not end.
std::vector<std::uint32_t> range(std::uint32_t first, std::uint32_t last) {
  std::vector<std::uint32_t> ids;
  for (auto id = first; id <= last; ++id) {
    ids.push_back(id);
  }
  return ids;
}

// Member order matters: `vault_` is built from `dir_` and a pointer to `clock_`, so it is declared
// after them, and is destroyed before them.
class VaultPreKeys : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(vault_.initialize_identity("Ann", std::nullopt, std::nullopt)); }

  // The marker tells a missing row apart from a stored empty text.
  std::string next_id() { return vault_.get_meta("next_opk_id").value().value_or("<absent>"); }

  VaultOptions options() {
    VaultOptions o = testing::cheap_options();
    o.clock = &clock_;
    return o;
  }

  ManualClock clock_{1'765'000'000'000};
  TempDir dir_;
  ChatVault vault_ = open_vault(dir_ / "vault.db", options());
};

// Consuming key 1 leaves 23, so one key is made, under id 25. The table then holds 25 rows because
// the consumed one stays.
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

// A target of 10 returns all 24 keys, not ten of them. A target of 30 adds six, ids 25 to 30.
TEST_F(VaultPreKeys, ATargetAlreadyMetWritesNothing) {
  auto same = vault_.replenish_opks(10);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->size(), 24u);
  EXPECT_EQ(next_id(), "25");
  EXPECT_EQ(vault_.replenish_opks(30).value().size(), 30u);
  EXPECT_EQ(next_id(), "31");
}

// "+100" does parse: one key is added as 100 and the counter moves to 101. "ten" does not, so
// numbering falls back to 1.
TEST_F(VaultPreKeys, AnUnreadableCounterStartsAtOne) {
  ASSERT_TRUE(vault_.set_meta("next_opk_id", "+100"));
  ASSERT_TRUE(vault_.replenish_opks(25));
  EXPECT_EQ(next_id(), "101");
  // With the old rows in place, ids 1 and 2 would be stepped over; clearing them lets the fallback
  // show.
  exec_raw(vault_.connection(), "DELETE FROM one_time_prekeys");
  ASSERT_TRUE(vault_.set_meta("next_opk_id", "ten"));
  ASSERT_TRUE(vault_.replenish_opks(2));
  EXPECT_EQ(ids_of(vault_.list_available_public_opks().value()), range(1, 2));
}

TEST_F(VaultPreKeys, ACounterOnIdsInUseStepsOverThem) {
  // The counter points at ids that exist already, as after a lost meta row.
  ASSERT_TRUE(vault_.consume_opk(1));
  ASSERT_TRUE(vault_.consume_opk(2));
  ASSERT_TRUE(vault_.set_meta("next_opk_id", "23"));
  // Two keys are wanted: 23 and 24 are taken and skipped, 25 and 26 go in.
  auto topped_up = vault_.replenish_opks(24);
  ASSERT_TRUE(topped_up) << topped_up.error();
  EXPECT_EQ(ids_of(*topped_up), range(3, 26));
  EXPECT_EQ(next_id(), "27");
  EXPECT_EQ(query_text(vault_.connection(), "SELECT COUNT(*) FROM one_time_prekeys"), "26");
}

TEST_F(VaultPreKeys, IdsStopAtTheLargestValue) {
  ASSERT_TRUE(vault_.set_meta("next_opk_id", "4294967294"));
  // One key is missing, and it takes 4294967294.
  ASSERT_TRUE(vault_.replenish_opks(25));
  EXPECT_EQ(next_id(), "4294967295");
  // The last id is taken; nothing is left past it.
  auto refused = vault_.replenish_opks(27);
  // Two keys were wanted. The first fitted at 4294967295, the second had no id, and the rollback
  // removed the first again, hence 25 below.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "invalid workspace operation: No one-time pre-key id is left");
  EXPECT_EQ(vault_.count_available_opks().value(), 25u);
}

TEST_F(VaultPreKeys, LoadOpensOnlyAvailableKeys) {
  auto loaded = vault_.load_opk(5);
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_TRUE(*loaded);
  EXPECT_EQ((*loaded)->id, 5u);
  const auto listed = vault_.list_available_public_opks().value();
  // Ids run from 1 without gaps, so index 4 holds id 5.
  EXPECT_EQ((*loaded)->public_key, listed[4].public_key);
  EXPECT_EQ(crypto::x25519_public_key((*loaded)->secret), (*loaded)->public_key);

  ASSERT_TRUE(vault_.consume_opk(5));
  // A used key and an unknown one look the same to the caller: an empty result, not an error.
  EXPECT_EQ(vault_.load_opk(5).value(), std::nullopt);
  EXPECT_EQ(vault_.load_opk(999).value(), std::nullopt);
  EXPECT_TRUE(vault_.consume_opk(999));

  // A record moved to another row does not open there.
  exec_raw(vault_.connection(),
           "UPDATE one_time_prekeys SET secret_ciphertext = "
           "(SELECT secret_ciphertext FROM one_time_prekeys WHERE opk_id = 7) WHERE opk_id = 6");
  // The record was sealed under "opk:7" and is opened here under "opk:6", so authentication fails.
  EXPECT_EQ(vault_.load_opk(6).error().to_string(),
            "crypto error: message authentication failed (ciphertext or header tampered)");
}

// At 31 bytes the key is one short of the required length.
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

  // Only the flag is set and the secrets stay, which is enough to empty the pool.
  exec_raw(vault_.connection(), "UPDATE one_time_prekeys SET consumed = 1");
  const auto without = vault_.build_public_bundle(true).value();
  EXPECT_EQ(without.opk, std::nullopt);
  // A missing key leaves its field out of the JSON altogether instead of writing null.
  EXPECT_EQ(json::to_compact(without).find("\"opk\""), std::string::npos);
}

// A deleted name row gives the default name, and a relay of only white space counts as none.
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

namespace quorvane::store {
namespace {

// A restored vault's keys may have been handed out, used, or followed by
// keys of the same ids since the backup: none of them is offered again,
// fresh ones come at the next unlock under ids far from the old ones, and
// a retired key still opens, once and for a while, a first message that
// names it.
TEST_F(VaultPreKeys, RetiredKeysAreOfferedNoMoreAndFreshOnesComeUnderNewIds) {
  // Using a key and topping up first gives the pool both a consumed row and a later id, 25.
  ASSERT_TRUE(vault_.consume_opk(1));
  ASSERT_TRUE(vault_.replenish_opks(24));
  // Retiring is done while locked, to show that it needs no key material.
  vault_.lock();
  ASSERT_TRUE(vault_.retire_one_time_prekeys());
  EXPECT_EQ(vault_.count_available_opks().value(), 0u);
  EXPECT_TRUE(vault_.list_available_public_opks().value().empty());
  const std::uint64_t restart = std::stoull(next_id());
  EXPECT_GE(restart, 0x8000'0000ULL);

  ASSERT_TRUE(vault_.unlock(std::nullopt));
  const auto fresh = ids_of(vault_.list_available_public_opks().value());
  ASSERT_EQ(fresh.size(), 24u);
  // Retired rows are not listed, so the lowest id on offer is the restart point itself.
  EXPECT_EQ(fresh.front(), restart);
  EXPECT_EQ(vault_.build_public_bundle(true).value().opk->id, restart);
  auto retired = vault_.load_opk(5);
  ASSERT_TRUE(retired && *retired) << "within its grace a retired key still opens";
  ASSERT_TRUE(vault_.consume_opk(5));
  EXPECT_EQ(vault_.load_opk(5).value(), std::nullopt);

  // Advancing by exactly the grace tests the boundary: the retirement time then equals the cutoff,
  // and load_opk requires it to be later.
  clock_.advance_ms(ChatVault::kRetiredOpkGraceMs);
  EXPECT_EQ(vault_.load_opk(6).value(), std::nullopt) << "past its grace it opens nothing";
  vault_.lock();
  ASSERT_TRUE(vault_.unlock(std::nullopt));
  // The unlock has emptied the secrets of expired keys, while their rows remain.
  EXPECT_EQ(query_text(vault_.connection(), "SELECT COUNT(*) FROM one_time_prekeys "
                                            "WHERE retired_at_ms IS NOT NULL AND length(secret_ciphertext) > 0"),
            "0");
  // The erasing passes over keys that were never retired, and a filled pool gets no additions.
  EXPECT_EQ(ids_of(vault_.list_available_public_opks().value()), fresh);
}

// An unlock tops the pool up only when nothing is left to offer.
TEST_F(VaultPreKeys, AnUnlockFillsOnlyAnEmptyPool) {
  ASSERT_TRUE(vault_.consume_opk(1));
  vault_.lock();
  ASSERT_TRUE(vault_.unlock(std::nullopt));
  // The pool stays at 23; it is not brought back to 24.
  EXPECT_EQ(ids_of(vault_.list_available_public_opks().value()), range(2, 24));
  for (std::uint32_t id = 2; id <= 24; ++id) {
    ASSERT_TRUE(vault_.consume_opk(id));
  }
  vault_.lock();
  ASSERT_TRUE(vault_.unlock(std::nullopt));
  // The counter still stood at 25, and used ids are not given out again, so the new 24 end at 48.
  EXPECT_EQ(ids_of(vault_.list_available_public_opks().value()), range(25, 48));
}

}  // namespace
}  // namespace quorvane::store
