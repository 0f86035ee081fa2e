#pragma once
// Test fixture: three real vault files (Ann, Bob, Cem) that know each
// other's bundles, and the delivery of workspace envelopes between them
// through the vault's own incoming path.

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "store/contacts.hpp"
#include "store/incoming_envelopes.hpp"
#include "store/space/space_fanout.hpp"
#include "store/space/space_incoming_events.hpp"
#include "store/space/space_lifecycle.hpp"
#include "store/space/space_membership.hpp"
#include "store/space/space_outbox.hpp"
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

  ThreeVaultsTest() : ThreeVaultsTest(HeldEventLimits{}) {}
  // Vaults that keep early workspace events within `limits`.
  explicit ThreeVaultsTest(const HeldEventLimits& limits) : options_(options_with(limits)) {}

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
    for (const auto& [vault, id] : ids_) {
      if (id == peer_id) {
        return *vault;
      }
    }
    ADD_FAILURE() << "unknown peer " << peer_id;
    return ann_;
  }
  const crypto::IdentityKeyPair& identity(ChatVault& vault) { return vault.require_unlocked().value()->identity; }

  // Each envelope goes to its recipient's vault; every one must apply.
  // Kept events a commit made due are released as the application does,
  // a step at a time; the posts released are in `released_`.
  std::vector<IncomingEnvelopeOutcome> deliver(const std::vector<OutgoingSpaceEnvelope>& envelopes) {
    released_.clear();
    std::vector<IncomingEnvelopeOutcome> outcomes;
    for (const auto& outgoing : envelopes) {
      ChatVault& to = vault_of(outgoing.peer_id);
      auto outcome = process_incoming_envelope(to, outgoing.envelope, "relay");
      EXPECT_TRUE(outcome) << outgoing.peer_id << ": " << outcome.error();
      if (outcome) {
        release_due(to, *outcome);
        outcomes.push_back(std::move(*outcome));
      }
    }
    return outcomes;
  }

  // Releases what `outcome` made due, in steps of `step` events.
  void release_due(ChatVault& vault, const IncomingEnvelopeOutcome& outcome, std::size_t step = 8) {
    const auto* change = std::get_if<incoming::SpaceChanged>(&outcome);
    for (bool more = change != nullptr && change->held_events_due; more;) {
      auto released = release_due_space_events(vault, change->space_id, step);
      ASSERT_TRUE(released) << released.error();
      released_.insert(released_.end(), released->messages.begin(), released->messages.end());
      more = released->more_due;
    }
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

  // Takes what `vault` keeps for the members of the workspace as a road
  // would: a file's chunks sealed when the member's turn comes, each copy
  // settled as confirmed. `each` gets every entry with its envelopes.
  void take_kept_copies(ChatVault& vault, const std::string& space_id,
                        const std::function<void(const KeptSpaceCopy&, const std::vector<OutgoingSpaceEnvelope>&)>& each) {
    auto kept = list_kept_space_copies(vault, space_id, 0, 1000);
    ASSERT_TRUE(kept) << kept.error();
    for (const auto& entry : *kept) {
      std::vector<OutgoingSpaceEnvelope> copies;
      if (entry.copy) {
        copies.push_back(*entry.copy);
      } else if (entry.file_attachment_id && entry.post_id) {
        auto chunks = own_file_chunk_events(vault, space_id, *entry.file_attachment_id);
        ASSERT_TRUE(chunks) << chunks.error();
        auto sealed = seal_waiting_file(vault, *entry.post_id, entry.peer_id, *chunks);
        ASSERT_TRUE(sealed) << sealed.error();
        copies = std::move(*sealed);
      }
      for (const auto& copy : copies) {
        ASSERT_TRUE(settle_space_copy(vault, copy.envelope.id, SpaceRoad::Relay));
      }
      each(entry, copies);
    }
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

  VaultOptions options_with(const HeldEventLimits& limits) {
    VaultOptions options = store::testing::cheap_options();
    options.clock = &clock_;
    options.held_events = limits;
    return options;
  }

  // Another vault with an identity, which knows the three and is known to
  // them as a contact (no member of anything yet).
  ChatVault& add_contact_vault(std::string_view name) {
    auto& vault = *extra_.emplace_back(
        std::make_unique<ChatVault>(store::testing::open_vault(dir_ / fmt::format("{}.db", name), options_)));
    auto created = vault.initialize_identity(name, std::nullopt, std::nullopt);
    EXPECT_TRUE(created) << created.error();
    ids_[&vault] = created ? created->peer_id : std::string();
    for (ChatVault* other : all()) {
      for (auto [from, to] : {std::pair{&vault, other}, std::pair{other, &vault}}) {
        auto bundle = from->build_public_bundle(/*include_opk=*/false);
        EXPECT_TRUE(bundle) << bundle.error();
        EXPECT_TRUE(upsert_contact_from_bundle(*to, *bundle, std::nullopt));
      }
    }
    return vault;
  }

  store::testing::TempDir dir_;
  ManualClock clock_{kStartMs};
  VaultOptions options_;
  ChatVault ann_ = store::testing::open_vault(dir_ / "ann.db", options_);
  ChatVault bob_ = store::testing::open_vault(dir_ / "bob.db", options_);
  ChatVault cem_ = store::testing::open_vault(dir_ / "cem.db", options_);
  std::vector<std::unique_ptr<ChatVault>> extra_;
  std::map<ChatVault*, std::string> ids_;
  std::vector<StoredSpaceMessage> released_;  // by the last `deliver`
};

}  // namespace quorvane::store::space::testing
