#pragma once
// Test fixture: three real vault files (Ann, Bob, Cem) that know each
// other's bundles, and the delivery of workspace envelopes between them
// through the vault's own incoming path.

#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "store/contacts.hpp"
#include "store/incoming_envelopes.hpp"
#include "store/space/space_fanout.hpp"
#include "store/space/space_lifecycle.hpp"
#include "store/space/space_membership.hpp"
#include "store/space/space_reading.hpp"
#include "store/test_messages.hpp"

namespace quorvane::store::space::testing {

// Only the envelopes addressed to `to`, so the other members miss the event.
inline std::vector<OutgoingSpaceEnvelope> addressed_to(const std::vector<OutgoingSpaceEnvelope>& envelopes,
                                                       const std::string& to) {
  std::vector<OutgoingSpaceEnvelope> kept;
  for (const auto& outgoing : envelopes) {
    if (outgoing.peer_id == to) {
      kept.push_back(outgoing);
    }
  }
  return kept;
}

class ThreeVaultsTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t kStartMs = 1'700'000'000'000;

  void SetUp() override {
    for (auto [vault, name] : std::initializer_list<std::pair<ChatVault*, const char*>>{
             {&ann_, "Ann"}, {&bob_, "Bob"}, {&cem_, "Cem"}}) {
      auto created = vault->initialize_identity(name, std::nullopt, std::nullopt);
      ASSERT_TRUE(created) << created.error();
      ids_[vault] = created->peer_id;
    }
    for (ChatVault* from : all()) {
      auto bundle = from->build_public_bundle(/*include_opk=*/false);
      ASSERT_TRUE(bundle) << bundle.error();
      for (ChatVault* to : all()) {
        if (to != from) {
          ASSERT_TRUE(upsert_contact_from_bundle(*to, *bundle, std::nullopt));
        }
      }
    }
  }

  std::vector<ChatVault*> all() { return {&ann_, &bob_, &cem_}; }
  const std::string& id(ChatVault& vault) { return ids_.at(&vault); }
  ChatVault& vault_of(const std::string& peer_id) {
    for (ChatVault* vault : all()) {
      if (ids_.at(vault) == peer_id) {
        return *vault;
      }
    }
    ADD_FAILURE() << "unknown peer " << peer_id;
    return ann_;
  }
  const crypto::IdentityKeyPair& identity(ChatVault& vault) { return vault.require_unlocked().value()->identity; }

  // Each envelope goes to its recipient's vault; every one must apply.
  std::vector<IncomingEnvelopeOutcome> deliver(const std::vector<OutgoingSpaceEnvelope>& envelopes) {
    std::vector<IncomingEnvelopeOutcome> outcomes;
    for (const auto& outgoing : envelopes) {
      auto outcome = process_incoming_envelope(vault_of(outgoing.peer_id), outgoing.envelope, "relay");
      EXPECT_TRUE(outcome) << outgoing.peer_id << ": " << outcome.error();
      if (outcome) {
        outcomes.push_back(std::move(*outcome));
      }
    }
    return outcomes;
  }

  // Ann creates `name` and invites Bob as admin and Cem as member (epoch 3
  // on all three); returns the workspace id.
  std::string three_member_space(std::string name = "Team") {
    auto space = create_space(ann_, NewSpace{.name = std::move(name), .first_channel_name = "general"});
    EXPECT_TRUE(space) << space.error();
    if (!space) {
      return {};
    }
    auto bob = invite_member_to_space(ann_, space->space_id, id(bob_), SpaceRole::Admin);
    EXPECT_TRUE(bob) << bob.error();
    deliver(bob->envelopes);
    auto cem = invite_member_to_space(ann_, space->space_id, id(cem_), SpaceRole::Member);
    EXPECT_TRUE(cem) << cem.error();
    deliver(cem->envelopes);
    return space->space_id;
  }

  // Every workspace row of the vault, as one text, for "changed nothing" checks.
  static std::string workspace_rows(ChatVault& vault) {
    auto& db = store::testing::raw_connection(vault);
    std::string rows;
    for (const char* query :
         {"SELECT group_concat(quote(space_id) || name || current_epoch || confirmation_tag_short || "
          "ifnull(relay_url, '-'), '|') FROM spaces",
          "SELECT group_concat(channel_id || space_id || name || topic || write_policy, '|') FROM space_channels",
          "SELECT group_concat(space_id || peer_id || role || joined_epoch, '|') FROM space_members",
          "SELECT group_concat(space_id || epoch || hex(state_ciphertext), '|') FROM space_epochs",
          "SELECT group_concat(id || hex(body_ciphertext) || is_pinned || is_deleted, '|') FROM space_messages",
          "SELECT group_concat(message_id || emoji, '|') FROM message_reactions",
          "SELECT COUNT(*) FROM processed_envelopes", "SELECT group_concat(hex(session_ciphertext)) FROM sessions"}) {
      rows += store::testing::query_text(db, query) + "\n";
    }
    return rows;
  }

  store::testing::TempDir dir_;
  ManualClock clock_{kStartMs};
  VaultOptions options_ = [this] {
    VaultOptions options = store::testing::cheap_options();
    options.clock = &clock_;
    return options;
  }();
  ChatVault ann_ = store::testing::open_vault(dir_ / "ann.db", options_);
  ChatVault bob_ = store::testing::open_vault(dir_ / "bob.db", options_);
  ChatVault cem_ = store::testing::open_vault(dir_ / "cem.db", options_);
  std::map<const ChatVault*, std::string> ids_;
};

}  // namespace quorvane::store::space::testing
