// Ann restores an older backup, and Bob goes on as he was. Ann's side
// starts their session afresh, and nothing Bob sent in between is lost:
// not when Ann knew him only from his X3DH header (his bundle is fetched,
// from the relay or from his LAN node, and one that is not his own is
// refused), not when he first wrote after the backup, not his edits and
// deletions waiting at the relay. A relay that gives an envelope another id
// gets it refused, and the message still arrives once under its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "app/restore_journey_testkit.hpp"
#include "store/contacts.hpp"
#include "store/pending_changes.hpp"
#include "store/pending_receipts.hpp"
#include "store/session_restart.hpp"

namespace quorvane::app {
namespace {

using testing::eventually_under_load;
using testing::Peer;

class RestoredSessions : public testing::RestoreJourney {
 protected:
  void SetUp() override {
    RestoreJourney::SetUp();
    for (Peer* peer : {&ann, &bob}) {
      testing::use_quick_lan(*peer);
    }
  }

  void use_relay_only() {
    for (Peer* peer : {&ann, &bob}) {
      testing::configure_transport(peer->profile, store::TransportMode::ServerOnly, relay_url);
    }
    connect_both();
  }

  // Ann knows Bob only from the X3DH header of his first message.
  void forget_bobs_bundle() { execute(ann, "UPDATE contacts SET bundle_json = NULL WHERE peer_id = ?1", bob.id()); }

  // Bob writes first (Ann learns him from his X3DH header), then they chat
  // on: three messages each way, as the users did.
  void chat(const std::string& when) {
    for (int i = 1; i <= 3; ++i) {
      talk(bob, ann, fmt::format("{}, Bob {}", when, i));
      talk(ann, bob, fmt::format("{}, Ann {}", when, i));
    }
  }

  // Nothing of Ann's waits to go to Bob: what the backup holds sends him
  // nothing he could not read, so only a fresh session of Ann's can reach him.
  void settle_ann() {
    ASSERT_TRUE(eventually_under_load([&] {
      auto vault = ann.state().vault->lock();
      return store::list_pending_receipts(**vault, 10).value_or(std::vector<store::PendingReceipt>{1}).empty();
    }));
    ASSERT_TRUE(eventually_under_load([&] { return unconfirmed_outgoing(ann) == 0; }));
  }

  // Bob writes while Ann is away; his message waits at the relay.
  std::string bob_writes_while_ann_is_away(const std::string& text) {
    ann.state().stop_client_transports();
    const std::string id = send(bob, ann, text);
    EXPECT_TRUE(eventually_under_load(
        [&] { return bob.count_messages("id = '" + id + "' AND delivery_state = 'sent_via_relay'") == 1; }));
    return id;
  }

  // What Ann holds of Bob: his keys, his bundle, his trust, and the mark.
  std::string ann_holds_of_bob() {
    return query_text(ann,
                      "SELECT hex(ik_sign_pub) || hex(ik_dh_pub) || ' ' || COALESCE(bundle_json, 'no bundle') || ' ' "
                      "|| verification_status || ' ' || COALESCE((SELECT due FROM session_restarts r "
                      "WHERE r.peer_id = contacts.peer_id), 'unmarked') FROM contacts WHERE peer_id = ?1",
                      bob.id());
  }
  bool ann_logged(const std::string& text) {
    auto history = ann.state().log_history->lock();
    return std::ranges::any_of(**history,
                               [&](const LogEntry& entry) { return entry.message.find(text) != std::string::npos; });
  }

  // After the restore both sides read each other again.
  void expect_talking_both_ways() {
    talk(ann, bob, "Ann after the restore");
    talk(bob, ann, "Bob answers");
    EXPECT_EQ(unreadable_notices(bob), 0u) << "Bob never missed a message of Ann's";
  }
};

// Over the relay. Bob writes while Ann restores; Ann cannot read it, and
// the relay first hands out a bundle of someone else's keys under Bob's
// identifier, which is refused and changes nothing. Once the relay holds
// Bob's own bundle, Ann's next connection starts the session, and Bob's
// message from the gap arrives with no one writing.
TEST_F(RestoredSessions, OverTheRelayABundleFetchedForTheContactStartsTheSessionAndNothingIsLost) {
  forget_bobs_bundle();
  use_relay_only();
  chat("before the backup");
  settle_ann();
  const std::string held_at_backup = ann_holds_of_bob();
  back_up(ann);
  chat("after the backup");
  bob_writes_while_ann_is_away("while Ann restores");

  ASSERT_TRUE(
      eventually_under_load([&] { return relay_state().peek_bundle(bob.id()).value_or(std::nullopt).has_value(); }));
  auto eve = testing::make_profile("Eve");
  crypto::PreKeyBundle swapped = eve->bundle(false);
  swapped.peer_id = bob.id();
  swapped.display_name = "Bob";
  ASSERT_TRUE(relay_state().store_bundle(swapped, {}, false));

  restore(ann);
  ASSERT_TRUE(eventually_under_load([&] { return ann_logged("Refused the bundle the relay gave for " + bob.id()); }));
  EXPECT_EQ(ann_holds_of_bob(), held_at_backup.substr(0, held_at_backup.rfind(' ')) + " 1");
  EXPECT_EQ(bob.count_changes_of_kind("session_restart"), 0u);
  EXPECT_FALSE(holds_from(ann, bob, "while Ann restores"));

  bob.sync();  // registers his own bundle again
  ASSERT_TRUE(eventually_under_load([&] {
    const auto held = relay_state().peek_bundle(bob.id()).value_or(std::nullopt);
    return held && held->ik_sign_pub != swapped.ik_sign_pub;
  }));
  ann.sync();
  EXPECT_TRUE(eventually_under_load([&] { return holds_from(ann, bob, "while Ann restores"); }));
  EXPECT_TRUE(ann_logged("Fetched the bundle of " + bob.id()));
  expect_talking_both_ways();
}

// LAN only, Bob's node hearing Ann's beacons and Ann's none of Bob's. Ann's
// node takes Bob's last message before the restore, but her receipt finds
// no road to him; once her restored node is up, her side fetches Bob's
// bundle from his node and starts the session, and Bob's message arrives
// again with no one writing.
TEST_F(RestoredSessions, OnTheLanTheRestoredSideStartsTheSessionOnceTheRoadIsUp) {
  forget_bobs_bundle();
  const net::testing::BeaconTap tap(peers.discovery_port);
  testing::hear_no_beacons(ann, tap);
  for (Peer* peer : {&bob, &ann}) {
    testing::configure_transport(peer->profile, store::TransportMode::LanOnly);
    peer->sync();
  }
  ASSERT_TRUE(eventually_under_load([&] { return bob.state().discovered_lan_endpoint(ann.id()).has_value(); }));
  execute(ann, "UPDATE contacts SET lan_endpoint = ?2 WHERE peer_id = ?1", bob.id(), bob.lan_endpoint());
  chat("before the backup");
  settle_ann();
  back_up(ann);
  chat("after the backup");

  execute(ann, "UPDATE contacts SET lan_endpoint = 'http://127.0.0.1:1' WHERE peer_id = ?1", bob.id());
  // A send run begun before keeps the road it found, and could still carry
  // Ann's receipt to Bob.
  ASSERT_TRUE(eventually_under_load([&] { return !ann.state().lan_flush_runs->running(bob.id()); }));
  const std::string gap = send(bob, ann, "taken before the restore");
  ASSERT_TRUE(eventually_under_load([&] { return holds_from(ann, bob, "taken before the restore"); }));
  ASSERT_TRUE(eventually_under_load(
      [&] { return bob.count_messages("id = '" + gap + "' AND delivery_state = 'sent_via_lan'") == 1; }));
  // Hearing no beacons, Ann's restored side tries Bob's node again only every
  // retry period: a first try that a loaded machine makes time out goes again soon.
  ann.state().transport_settings.lan_retry_period = std::chrono::milliseconds(200);
  restore(ann);
  EXPECT_TRUE(eventually_under_load([&] { return holds_from(ann, bob, "taken before the restore"); }));
  EXPECT_TRUE(ann_logged("Fetched the bundle of " + bob.id()));
  expect_talking_both_ways();
}

// Ann's side started their session afresh moments before she restores an
// older backup (as when an envelope of Bob's sealed in a session another
// copy of her vault started could not be read). The restored vault starts
// its own session at once all the same, and each reads the other without
// waiting for a minute to pass.
TEST_F(RestoredSessions, ARestoreMomentsAfterAStartOfItsOwnTalksAtOnce) {
  use_relay_only();
  chat("before the backup");
  settle_ann();
  back_up(ann);
  // When Bob last took a session start of Ann's.
  const auto bobs_last_start = [&] {
    return query_text(bob, "SELECT CAST(last_started_ms AS TEXT) FROM session_restarts WHERE peer_id = ?1", ann.id());
  };
  const auto bob_took_a_start_since = [&](const std::string& before) {
    return eventually_under_load([&] { return bobs_last_start() != before; });
  };
  const std::string before_any = bobs_last_start();
  {
    auto vault = ann.state().vault->lock();
    ASSERT_TRUE(store::restart_session(**vault, bob.id()));
  }
  ann.sync();
  ASSERT_TRUE(bob_took_a_start_since(before_any));
  const std::string after_first = bobs_last_start();

  restore(ann);
  ASSERT_TRUE(bob_took_a_start_since(after_first)) << "the restore started its session at once";
  expect_talking_both_ways();
}

// Bob first writes to Ann after her backup: the restored vault does not
// know him and cannot read what he sends while she restores. Ann's side
// fetches his bundle, he becomes a contact with a notice that a message
// could not be read, and their fresh session has him send it again.
TEST_F(RestoredSessions, SomeoneWhoFirstWroteAfterTheBackupIsShownAndTheConversationGoesOn) {
  use_relay_only();
  {
    auto vault = ann.state().vault->lock();
    ASSERT_TRUE(store::delete_contact(**vault, bob.id()));
  }
  back_up(ann);
  chat("after the backup");
  bob_writes_while_ann_is_away("while Ann restores");

  restore(ann);
  EXPECT_TRUE(eventually_under_load([&] { return holds_from(ann, bob, "while Ann restores"); }));
  EXPECT_EQ(unreadable_notices(ann), 1u) << "Ann learns that Bob wrote";
  EXPECT_EQ(query_text(ann, "SELECT verification_status FROM contacts WHERE peer_id = ?1", bob.id()), "unverified");
  expect_talking_both_ways();
}

// Bob edits one message and deletes another for everyone while Ann is
// away; the relay takes both, sealed in the session Ann's restore loses.
// After the restore both changes reach Ann all the same.
TEST_F(RestoredSessions, EditsAndDeletionsWaitingAtTheRelayApplyAfterARestore) {
  use_relay_only();
  const std::string edited = send(bob, ann, "tpyo");
  const std::string deleted = send(bob, ann, "regret");
  ASSERT_TRUE(eventually_under_load([&] { return holds_from(ann, bob, "regret"); }));
  settle_ann();
  back_up(ann);

  ann.state().stop_client_transports();
  bob.command("edit_dm_message", {{"peerId", ann.id()}, {"msgId", edited}, {"newText", "typo"}});
  bob.command("delete_dm_message", {{"peerId", ann.id()}, {"msgId", deleted}});
  ASSERT_TRUE(eventually_under_load([&] {
    auto vault = bob.state().vault->lock();
    return store::list_pending_dm_changes(**vault, 10).value_or(std::vector<store::PendingDmChange>{1}).empty();
  })) << "the relay took both";

  restore(ann);
  EXPECT_TRUE(eventually_under_load([&] { return holds_from(ann, bob, "typo"); }));
  EXPECT_TRUE(eventually_under_load(
      [&] { return ann.count_messages("id = '" + deleted + "' AND is_deleted = 1") == 1; }));
  EXPECT_FALSE(holds_from(ann, bob, "tpyo"));
}

// The relay gives Ann's message to Bob under an id of its own. Bob refuses
// it, so nothing is stored under the relay's id; the message goes again
// (Ann's side sends it again unconfirmed, or their session starts afresh),
// and Bob holds it once, under its own id, and Ann's copy reads delivered.
TEST_F(RestoredSessions, AnEnvelopeTheRelayRelabelsIsRefusedAndTheMessageArrivesOnceUnderItsOwnId) {
  use_relay_only();
  talk(ann, bob, "hello");
  // His acknowledgement in, or the relay keeps "hello" for him too, and
  // nothing of Ann's still on its way (a second copy a flush handed over
  // beside the send would wait for him as well).
  ASSERT_TRUE(
      eventually_under_load([&] { return ann.state().relay_handovers->size() == 0 && pending_for(bob) == 0; }));
  bob.state().stop_client_transports();
  // Away for the relay too, or it hands the message to his closing connection.
  ASSERT_TRUE(eventually_under_load([&] {
    const auto online = relay_state().online_peer_ids();
    return std::ranges::find(online, bob.id()) == online.end();
  }));
  const std::string id = send(ann, bob, "relabelled on its way");
  ASSERT_TRUE(eventually_under_load([&] { return pending_for(bob) == 1 && ann_state_of(id) == "sent_via_relay"; }))
      << pending_for(bob) << " queued, " << ann_state_of(id);
  crypto::WireEnvelope relabelled = relay_state().list_pending_envelopes(bob.id()).value().at(0);
  ASSERT_EQ(relabelled.id, id);
  ASSERT_TRUE(relay_state().ack_envelope(bob.id(), id));
  relabelled.id = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
  ASSERT_TRUE(relay_state().enqueue_envelope(relabelled));

  bob.sync();
  ASSERT_TRUE(eventually_under_load([&] { return pending_for(bob) == 0; })) << "Bob answered the relabelled one";
  EXPECT_EQ(bob.count_messages("id = '" + relabelled.id + "'"), 0u);

  {
    auto vault = bob.state().vault->lock();
    ASSERT_TRUE(store::mark_all_sessions_for_restart(**vault));
  }
  bob.sync();
  EXPECT_TRUE(eventually_under_load([&] { return ann_state_of(id) == "delivered"; }));
  EXPECT_EQ(bob.count_messages("direction = 'incoming' AND id = '" + id + "'"), 1u);
  EXPECT_EQ(bob.count_messages("direction = 'incoming' AND id = '" + relabelled.id + "'"), 0u);
  EXPECT_EQ(std::ranges::count(bob.received_texts(), std::string("relabelled on its way")), 1);
}

// Ann's backup restored on another device, Cy's program, starts a session
// with Bob there, and Cy goes away. Bob's next message, sealed in that
// session, cannot be read by Ann's own program, which starts one of its own
// in answer seconds after Cy's: Bob sends the message again in it at once,
// not a minute later, and they talk on.
class RestoredElsewhere : public testing::RestoreJourney {
 protected:
  RestoredElsewhere() : RestoreJourney({"Host", "Ann", "Bob", "Cy"}) {}

  void SetUp() override {
    RestoreJourney::SetUp();
    for (Peer* peer : {&ann, &bob, &cy}) {
      testing::configure_transport(peer->profile, store::TransportMode::ServerOnly, relay_url);
    }
    connect_both();
  }
  void TearDown() override {
    cy.dispatcher.cancel_in_flight();
    RestoreJourney::TearDown();
  }

  // When Bob last took a session start from Ann's identity.
  std::string bobs_last_start() {
    return query_text(bob, "SELECT CAST(last_started_ms AS TEXT) FROM session_restarts WHERE peer_id = ?1", ann.id());
  }

  Peer cy{peers[3], peers.executor(), peers.discovery_port};
};

TEST_F(RestoredElsewhere, BobsMessageSealedInTheOtherDevicesSessionReachesAnnAtOnce) {
  talk(bob, ann, "before the backup");
  talk(ann, bob, "Ann answers before the backup");
  // Their session began long ago, so what Ann cannot read starts one afresh.
  execute(ann, "UPDATE session_restarts SET last_started_ms = last_started_ms - ?2 WHERE peer_id = ?1", bob.id(),
          2 * store::kSessionStartIntervalMs);
  back_up(ann);
  const std::string before = bobs_last_start();
  cy.command("restore_encrypted_backup", {{"backupPassphrase", kBackupPassphrase}, {"srcPath", backup_file(ann)}});
  ASSERT_TRUE(eventually_under_load([&] { return bobs_last_start() != before; })) << "Bob took Cy's start";
  cy.state().stop_client_transports();

  talk(bob, ann, "after Cy's restore");
  talk(ann, bob, "Ann answers");
  talk(bob, ann, "Bob answers");
}

}  // namespace
}  // namespace quorvane::app
