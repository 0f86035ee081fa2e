/*
 * Checks how a vault stores one session record per peer, with a current and a previous slot, and
 * what it gives back when loading. Each test starts from a fixture vault that has an identity and
 * is unlocked, builds sessions from that identity's signed prekey, and passes them through
 * save_session and load_session. Some tests also read or edit the sessions table with raw SQL, to
 * see timestamps and to move ciphertexts between places.
 */
#include <gtest/gtest.h>

#include "store/sqlite_store.hpp"
#include "store/test_vault.hpp"

namespace quorvane::store {
namespace {

using testing::exec_raw;
using testing::open_vault;
using testing::query_text;
using testing::TempDir;

class VaultSessions : public ::testing::Test {
 protected:
  // session() takes the signed prekey from the unlocked material, so the identity has to exist
  // before a test body runs.
  void SetUp() override {
    ASSERT_TRUE(vault_.initialize_identity("Ann", std::nullopt, std::nullopt));
  }

  // A responder session; `seed` makes sessions tell apart.
  crypto::RatchetSession session(std::uint8_t seed) {
    const UnlockedMaterial* material = vault_.require_unlocked().value();
    crypto::Key32 shared;
    // One repeated byte gives each seed its own shared key, so sessions built from different seeds
    // compare unequal.
    shared.array().fill(seed);
    return crypto::RatchetSession::init_receiver("session-" + std::to_string(seed), shared, material->signed_prekey,
                                                 std::vector<std::uint8_t>(128, seed));
  }

  // Declaration order matters: options_ stores the address of clock_, and vault_ is opened with
  // both dir_ and options_. Destruction runs in reverse, so vault_ goes first.
  TempDir dir_;
  ManualClock clock_{1'700'000'000'000};
  VaultOptions options_ = [this] {
    VaultOptions options = testing::cheap_options();
    options.clock = &clock_;
    return options;
  }();
  ChatVault vault_ = open_vault(dir_ / "vault.db", options_);
};

TEST_F(VaultSessions, APeerWithoutRowHasNoSession) {
  EXPECT_EQ(vault_.load_session("quor_nobody").value(), std::nullopt);
}

TEST_F(VaultSessions, SavingKeepsThePreviousSlot) {
  const auto first = session(1);
  const auto previous = session(2);
  // With no row yet, a null previous leaves that slot empty.
  ASSERT_TRUE(vault_.save_session("quor_bob", first, nullptr));
  auto loaded = vault_.load_session("quor_bob").value();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->current, first);
  EXPECT_EQ(loaded->previous, std::nullopt);
  EXPECT_EQ(query_text(vault_.connection(), "SELECT updated_at_ms FROM sessions"), "1700000000000");

  clock_.advance_ms(5);
  ASSERT_TRUE(vault_.save_session("quor_bob", first, &previous));
  const auto second = session(3);
  clock_.advance_ms(5);
  // Here the row already holds a previous session, and null means keep it rather than clear it.
  ASSERT_TRUE(vault_.save_session("quor_bob", second, nullptr));
  loaded = vault_.load_session("quor_bob").value();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->current, second);
  EXPECT_EQ(loaded->previous, previous);
  // The start time plus two advances of 5 ms; the row carries the time of the latest save.
  EXPECT_EQ(query_text(vault_.connection(), "SELECT updated_at_ms FROM sessions"), "1700000000010");
  EXPECT_EQ(query_text(vault_.connection(), "SELECT COUNT(*) FROM sessions"), "1");
}

TEST_F(VaultSessions, SessionsSurviveAReopen) {
  const auto current = session(4);
  ASSERT_TRUE(vault_.save_session("quor_bob", current, &current));
  // A reopened vault starts locked, and loading then reports an error instead of an empty result.
  // Unlocking takes no passphrase because the identity was created without one.
  vault_ = testing::reopen_vault(std::move(vault_), options_);
  EXPECT_EQ(vault_.load_session("quor_bob").error().to_string(),
            "vault is locked; unlock with your passphrase first");
  ASSERT_TRUE(vault_.unlock(std::nullopt));
  auto loaded = vault_.load_session("quor_bob").value();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->current, current);
  EXPECT_EQ(loaded->previous, current);
}

TEST_F(VaultSessions, RecordsAreBoundToTheirPeerAndSlot) {
  const auto current = session(5);
  ASSERT_TRUE(vault_.save_session("quor_bob", current, &current));
  // Both peers store the same session, so the failures below can't come from a difference in
  // content.
  ASSERT_TRUE(vault_.save_session("quor_eve", current, &current));
  const std::string tampered = "crypto error: message authentication failed (ciphertext or header tampered)";

  // A previous session sealed for another peer fails the whole load.
  exec_raw(vault_.connection(),
           "UPDATE sessions SET prev_session_ciphertext = (SELECT prev_session_ciphertext FROM sessions "
           "WHERE peer_id = 'quor_eve') WHERE peer_id = 'quor_bob'");
  EXPECT_EQ(vault_.load_session("quor_bob").error().to_string(), tampered);
  // Only the current session is opened for sending: the previous stays sealed.
  const auto current_only = vault_.load_session("quor_bob", SessionsToOpen::CurrentOnly);
  ASSERT_TRUE(current_only) << current_only.error();
  EXPECT_EQ((*current_only)->current, current);
  // Empty here although the row still holds a previous ciphertext: after a CurrentOnly load, an
  // empty previous does not mean that none is stored.
  EXPECT_EQ((*current_only)->previous, std::nullopt);

  // The current record does not open in the previous slot either.
  exec_raw(vault_.connection(),
           "UPDATE sessions SET prev_session_ciphertext = session_ciphertext WHERE peer_id = 'quor_eve'");
  // The peer is right this time and just the slot differs, so the seal must cover the slot as
  // well.
  EXPECT_EQ(vault_.load_session("quor_eve").error().to_string(), tampered);
}

}  // namespace
}  // namespace quorvane::store
