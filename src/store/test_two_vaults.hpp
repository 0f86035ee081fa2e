#pragma once
// Test fixture: two real vault files, Ann's (`vault_`) and Bob's, that know
// each other, so what one vault sends the other can process.

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "store/contacts.hpp"
#include "store/incoming_envelopes.hpp"
#include "store/test_messages.hpp"

namespace quorvane::store::testing {

class PairedVaultTest : public UnlockedVaultTest {
 protected:
  void SetUp() override {
    UnlockedVaultTest::SetUp();
    auto bob = bob_vault_.initialize_identity("Bob", std::nullopt, std::nullopt);
    ASSERT_TRUE(bob) << bob.error();
    bob_id_ = bob->peer_id;
    auto bundle = bob_vault_.build_public_bundle(/*include_opk=*/true);
    ASSERT_TRUE(bundle) << bundle.error();
    ASSERT_TRUE(upsert_contact_from_bundle(vault_, *bundle, std::nullopt));
  }

  // Bob processes an envelope of Ann's; the outcome must be a change of `kind`.
  void bob_receives_change(const crypto::WireEnvelope& envelope, std::string_view kind) {
    auto outcome = process_incoming_envelope(bob_vault_, envelope, "relay");
    ASSERT_TRUE(outcome) << outcome.error();
    const auto* changed = std::get_if<incoming::DirectMessageChanged>(&*outcome);
    ASSERT_NE(changed, nullptr);
    EXPECT_EQ(changed->kind, kind);
    EXPECT_EQ(changed->peer_id, local_peer_id_);
  }

  TempDir bob_dir_;
  ChatVault bob_vault_ = open_vault(bob_dir_ / "bob.db", options_with(clock_));
  std::string bob_id_;
};

}  // namespace quorvane::store::testing
