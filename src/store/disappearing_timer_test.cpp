/*
 * Checks the timer between two vaults: what the acting side stores, what the peer stores once it
 * receives the envelope, and what happens when there is no contact row or no envelope can be
 * built. The last test moves the test clock to show that an expiry is fixed when its message is
 * written. Stored timers are read straight from the contacts table, so the checks do not rest on
 * what the tested function returns.
 */
#include "store/disappearing_timer.hpp"

#include <gtest/gtest.h>

#include <string>

#include "store/message_expiry.hpp"
#include "store/outgoing_messages.hpp"
#include "store/test_two_vaults.hpp"

namespace quorvane::store {
namespace {

using testing::count_rows;

class DisappearingTimer : public testing::PairedVaultTest {
 protected:
  std::string stored_timer(ChatVault& vault, std::string_view peer_id) {
    auto& db = testing::raw_connection(vault);
    return testing::query_text(db, fmt::format("SELECT disappearing_ttl_secs FROM contacts WHERE peer_id = '{}'",
                                               peer_id));
  }
};

TEST_F(DisappearingTimer, SetsTheTimerAndTellsThePeer) {
  // Bob's vault learns of Ann through her first message.
  auto hello = encrypt_outgoing_dm_rich(vault_, bob_id_, "hi", std::nullopt, std::nullopt, "relay");
  ASSERT_TRUE(hello) << hello.error();
  ASSERT_TRUE(process_incoming_envelope(bob_vault_, hello->envelope.value(), "relay"));

  struct Case {
    std::int64_t seconds;
    std::string stored_here;
    std::string stored_at_peer;
  };
  // The largest value, 2^63 - 1, fits the unsigned count on the wire and returns to a signed
  // column unchanged.
  const Case cases[] = {
      {3600, "3600", "3600"},
      {0, "0", "0"},
      {-5, "-5", "0"},  // kept as given here; a negative timer is off, and the peer is told so
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807", "9223372036854775807"},
  };
  // The cases share one row on each side, so each has to overwrite the value left by the one
  // before.
  for (const Case& c : cases) {
    auto envelope = set_dm_disappearing_timer(vault_, bob_id_, c.seconds);
    ASSERT_TRUE(envelope) << c.seconds << ": " << envelope.error();
    // The outer result says the timer was stored; the optional inside says there is an envelope
    // for the peer.
    ASSERT_TRUE(*envelope) << c.seconds;
    EXPECT_EQ(stored_timer(vault_, bob_id_), c.stored_here);
    bob_receives_change(**envelope, "timer");
    EXPECT_EQ(stored_timer(bob_vault_, local_peer_id_), c.stored_at_peer) << c.seconds;
  }
}

TEST_F(DisappearingTimer, NoContactIsAnError) {
  const std::string stranger = "quor_000000000000000000000000";
  auto envelope = set_dm_disappearing_timer(vault_, stranger, 60);
  ASSERT_FALSE(envelope);
  ASSERT_TRUE(envelope.error().is<StoreError::ContactNotFound>()) << envelope.error();
  EXPECT_EQ(envelope.error().get_if<StoreError::ContactNotFound>()->peer_id, stranger);
}

TEST_F(DisappearingTimer, TheTimerStaysWhenThePeerCannotBeTold) {
  const testing::TestPeer carol;  // met through X3DH only: no session and no stored bundle
  const auto keys = carol.identity.public_identity();
  ASSERT_TRUE(ensure_contact_from_x3dh(vault_, keys.peer_id, keys.ik_sign_pub, keys.ik_dh_pub));
  auto envelope = set_dm_disappearing_timer(vault_, keys.peer_id, 60);
  ASSERT_TRUE(envelope) << envelope.error();
  EXPECT_FALSE(*envelope);
  EXPECT_EQ(stored_timer(vault_, keys.peer_id), "60");

  vault_.lock();  // no key: the timer is still set, nothing is sent
  // The timer is a plain column and can be written without the vault key; sealing the envelope is
  // the step that fails.
  auto locked = set_dm_disappearing_timer(vault_, bob_id_, 30);
  ASSERT_TRUE(locked) << locked.error();
  EXPECT_FALSE(*locked);
  EXPECT_EQ(stored_timer(vault_, bob_id_), "30");
}

TEST_F(DisappearingTimer, ChangingTheTimerLeavesStoredExpiriesAlone) {
  ASSERT_TRUE(set_dm_disappearing_timer(vault_, bob_id_, 10));
  auto early = encrypt_outgoing_dm_rich(vault_, bob_id_, "soon gone", std::nullopt, std::nullopt, "relay");
  ASSERT_TRUE(early) << early.error();
  // The timer counts seconds and the expiry milliseconds: 10 becomes 10'000 on top of the time of
  // sending.
  EXPECT_EQ(early->message.expires_at_ms, kStartMs + 10'000);

  ASSERT_TRUE(set_dm_disappearing_timer(vault_, bob_id_, 0));
  auto late = encrypt_outgoing_dm_rich(vault_, bob_id_, "stays", std::nullopt, std::nullopt, "relay");
  ASSERT_TRUE(late) << late.error();
  EXPECT_FALSE(late->message.expires_at_ms);

  // This brings the clock up to the early message's expiry. The late message has none, so the
  // purge must keep it; the query by id shows that the one row left is the right one.
  clock_.advance_ms(10'000);
  ASSERT_TRUE(purge_expired_messages(vault_));
  EXPECT_EQ(count_rows(vault_, "SELECT COUNT(*) FROM messages"), 1);
  EXPECT_EQ(count_rows(vault_, fmt::format("SELECT COUNT(*) FROM messages WHERE id = '{}'", late->message.id)), 1);
}

}  // namespace
}  // namespace quorvane::store
