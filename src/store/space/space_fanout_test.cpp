/*
 * Runs the fan-out on an unlocked vault whose workspace has the local user and three peers, each
 * peer also a contact with a stored bundle. The tests bend single contact rows, by blocking one or
 * by raw SQL, and then compare the recipients in order. They also look into the envelopes for
 * addressing, session opening and the LAN endpoint.
 */
#include "store/space/space_fanout.hpp"

#include <gtest/gtest.h>

#include "store/contact_flags.hpp"
#include "store/contacts.hpp"
#include "store/space/test_space_seed.hpp"
#include "store/test_messages.hpp"

namespace quorvane::store::space {
namespace {

using store::testing::exec_raw;
using store::testing::raw_connection;

class SpaceFanoutTest : public store::testing::UnlockedVaultTest {
 protected:
  void SetUp() override {
    UnlockedVaultTest::SetUp();
    testing::seed_space(vault_, "spc_1");
    const auto& me = vault_.require_unlocked().value()->identity;
    testing::seed_member(vault_, "spc_1", testing::member_of(me, "Ann", SpaceRole::Owner, 1));
    // The local user was seeded with 1 and the peers follow with 2, 3 and 4, which gives the join
    // order Cem, Dee, Eve that the tests expect.
    std::int64_t joined = 2;
    for (auto* peer : {&cem_, &dee_, &eve_}) {
      ASSERT_TRUE(upsert_contact_from_bundle(vault_, peer->bundle("Peer"), std::nullopt));
      testing::seed_member(vault_, "spc_1", testing::member_of(peer->identity, "Peer", SpaceRole::Member, joined++));
    }
  }

  static crypto::group::SpaceWireEvent event() {
    return crypto::group::SpaceWireEvent{crypto::group::SignedSpaceMessageDelete{
        .space_id = "spc_1", .channel_id = "ch_1", .target_msg_id = "m1", .actor_peer_id = "quor_x",
        .timestamp_ms = 1, .signature_b64 = "sig"}};
  }

  std::vector<std::string> recipients(const std::vector<OutgoingSpaceEnvelope>& envelopes) {
    std::vector<std::string> ids;
    for (const auto& e : envelopes) {
      ids.push_back(e.peer_id);
    }
    return ids;
  }

  store::testing::TestPeer cem_, dee_, eve_;
};

TEST_F(SpaceFanoutTest, WrapsForEveryOtherMemberInJoinOrderBlockedOrNot) {
  ASSERT_TRUE(set_contact_blocked(vault_, dee_.peer_id(), true));
  auto envelopes = fanout_space_event(vault_, "spc_1", event(), std::nullopt);
  ASSERT_TRUE(envelopes) << envelopes.error();
  EXPECT_EQ(recipients(*envelopes), (std::vector<std::string>{cem_.peer_id(), dee_.peer_id(), eve_.peer_id()}));

  const auto& first = (*envelopes)[0];
  EXPECT_EQ(first.envelope.from_peer_id, local_peer_id_);
  EXPECT_EQ(first.envelope.to_peer_id, cem_.peer_id());
  EXPECT_FALSE(first.lan_endpoint);
  auto payload = first.envelope.decode_payload();
  ASSERT_TRUE(payload);
  EXPECT_TRUE(payload->x3dh_init.has_value());  // the first event opens the session
}

TEST_F(SpaceFanoutTest, UnreachableAndExcludedMembersAreLeftOut) {
  auto& db = raw_connection(vault_);
  // Without a bundle, and with no session opened yet in this test, there is nothing to seal for
  // Cem with. Dee stays reachable and is missing from the result only through the exclusion.
  exec_raw(db, "UPDATE contacts SET bundle_json = NULL, lan_endpoint = '' WHERE peer_id = '" + cem_.peer_id() + "'");
  exec_raw(db, "UPDATE contacts SET lan_endpoint = '10.0.0.2:7000' WHERE peer_id = '" + eve_.peer_id() + "'");
  auto envelopes = fanout_space_event(vault_, "spc_1", event(), dee_.peer_id());
  ASSERT_TRUE(envelopes) << envelopes.error();
  ASSERT_EQ(recipients(*envelopes), (std::vector<std::string>{eve_.peer_id()}));
  EXPECT_EQ((*envelopes)[0].lan_endpoint, "10.0.0.2:7000");

  // An excluded id that matches no member removes nobody: Dee is back, while Cem still has no
  // bundle.
  auto again = fanout_space_event(vault_, "spc_1", event(), std::string_view("quor_nobody"));
  ASSERT_TRUE(again) << again.error();
  ASSERT_EQ(recipients(*again), (std::vector<std::string>{dee_.peer_id(), eve_.peer_id()}));
  // Each wrap draws a new id, so the same event sent twice to Eve makes two distinct envelopes.
  EXPECT_NE((*again)[1].envelope.id, (*envelopes)[0].envelope.id);

  // An unknown workspace has no members to wrap for, which gives an empty list and not an error.
  EXPECT_TRUE(fanout_space_event(vault_, "spc_none", event(), std::nullopt).value().empty());
  // The failure that the fan-out swallowed for Cem comes back to the caller when the peer is
  // wrapped alone.
  auto missing = wrap_space_event_for_peer(vault_, cem_.peer_id(), event());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<StoreError::MissingContactBundle>());
}

}  // namespace
}  // namespace quorvane::store::space
