/*
 * Checks that epoch states survive a round trip through the vault, lie sealed on disk, and fail to
 * load with the right error. The fixture builds a one-member state for an epoch from a chosen fill
 * byte, and reads the stored blob past the store's own functions. Raw SQL then moves or damages
 * rows in ways the store itself would not.
 */
#include "store/space/space_epochs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "store/space/test_space_seed.hpp"
#include "store/test_messages.hpp"

namespace quorvane::store::space {
namespace {

using store::testing::exec_raw;
using store::testing::raw_connection;

class SpaceEpochsTest : public store::testing::UnlockedVaultTest {
 protected:
  // Every byte of the epoch secret is `fill`, so two fills give states that differ and a test can
  // look for the known bytes. The vault must be unlocked, since the member is made from its
  // identity.
  crypto::group::GroupEpochState state(std::uint64_t epoch, std::uint8_t fill) {
    crypto::Key32 secret;
    std::fill(secret.array().begin(), secret.array().end(), fill);
    const auto& identity = vault_.require_unlocked().value()->identity;
    const std::vector<crypto::group::SpaceMemberRecord> members{
        testing::member_of(identity, "Ann", SpaceRole::Owner, 1)};
    auto built = crypto::group::GroupEpochState::from_epoch_secret("spc_a", epoch, secret, members);
    EXPECT_TRUE(built);
    return std::move(*built);
  }

  // Selects by epoch alone, so it suits a test that keeps a single workspace.
  std::vector<std::uint8_t> stored_bytes(std::uint64_t epoch) {
    auto& db = raw_connection(vault_);
    auto statement = db.prepare("SELECT state_ciphertext FROM space_epochs WHERE epoch = ?1").value();
    EXPECT_TRUE(statement.bind(1, static_cast<std::int64_t>(epoch)));
    EXPECT_EQ(statement.step().value(), sqlite::StepResult::Row);
    return statement.column_blob(0).value();
  }
};

TEST_F(SpaceEpochsTest, StatesAreStoredSealedAndReloaded) {
  testing::seed_space(vault_, "spc_a");
  auto two = state(2, 0x5A);
  // Adds a sender chain first, so the comparison after loading covers more than a freshly derived
  // state.
  ASSERT_TRUE(crypto::group::ensure_sender_chain(two, "quor_someone"));
  ASSERT_TRUE(save_space_epoch(vault_, two));
  auto loaded = load_space_epoch(vault_, "spc_a", 2);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, two);

  // Neither the secret nor its JSON is in the file in the clear.
  const auto bytes = stored_bytes(2);
  // A blob shorter than the 32-byte secret would pass the search below without proving anything.
  ASSERT_GE(bytes.size(), 32u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "QRV1");
  const auto& secret = two.epoch_secret.array();
  EXPECT_EQ(std::search(bytes.begin(), bytes.end(), secret.begin(), secret.end()), bytes.end());
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()).find("epoch_secret"), std::string::npos);

  // A second save of the same epoch replaces the row.
  clock_.advance_ms(5);
  // Same epoch, other secret and no added chain: loading `newer` shows the blob was replaced, and
  // the time of start plus 5 that the row was stamped again.
  auto newer = state(2, 0x11);
  ASSERT_TRUE(save_space_epoch(vault_, newer));
  auto& db = raw_connection(vault_);
  EXPECT_EQ(store::testing::query_text(db, "SELECT COUNT(*) FROM space_epochs"), "1");
  EXPECT_EQ(store::testing::query_text(db, "SELECT updated_at_ms FROM space_epochs"), std::to_string(kStartMs + 5));
  EXPECT_EQ(load_space_epoch(vault_, "spc_a", 2).value(), newer);

  // Reopening the vault file reads the same state.
  vault_.lock();
  ASSERT_TRUE(vault_.unlock(std::nullopt));
  EXPECT_EQ(load_space_epoch(vault_, "spc_a", 2).value(), newer);
}

TEST_F(SpaceEpochsTest, LoadFailures) {
  testing::seed_space(vault_, "spc_a");
  auto& db = raw_connection(vault_);
  // Gives the error a local epoch to name: 3 here against the 5 asked for, and 0 for a workspace
  // that does not exist.
  exec_raw(db, "UPDATE spaces SET current_epoch = 3");
  auto missing = load_space_epoch(vault_, "spc_a", 5);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "crypto error: group epoch mismatch: local epoch 3, packet epoch 5");
  EXPECT_EQ(load_space_epoch(vault_, "spc_none", 5).error().to_string(),
            "crypto error: group epoch mismatch: local epoch 0, packet epoch 5");

  ASSERT_TRUE(save_space_epoch(vault_, state(2, 1)));
  // Epoch 2 is the only row, so this copies its blob to epoch 3. It was sealed under
  // "space_epoch:spc_a:2" and is opened under "space_epoch:spc_a:3", so authentication fails.
  exec_raw(db, "INSERT INTO space_epochs SELECT space_id, 3, state_ciphertext, updated_at_ms FROM space_epochs");
  EXPECT_EQ(load_space_epoch(vault_, "spc_a", 3).error().to_string(),
            "crypto error: message authentication failed (ciphertext or header tampered)");

  exec_raw(db, "UPDATE space_epochs SET state_ciphertext = x'515256310102' WHERE epoch = 2");
  EXPECT_TRUE(store::testing::is_crypto_error<crypto::CryptoError::DecryptionFailed>(
      load_space_epoch(vault_, "spc_a", 2).error()));

  // Built before the lock, because the helper needs the identity of an unlocked vault.
  const auto again = state(2, 1);
  vault_.lock();
  EXPECT_TRUE(load_space_epoch(vault_, "spc_a", 2).error().is<StoreError::VaultLocked>());
  EXPECT_TRUE(save_space_epoch(vault_, again).error().is<StoreError::VaultLocked>());
}

}  // namespace
}  // namespace quorvane::store::space
