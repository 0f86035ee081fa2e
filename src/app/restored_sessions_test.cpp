// Ann restores an older backup in which Bob is known only from his X3DH
// header (he wrote first, so no bundle of his was ever stored). Ann's side
// fetches his bundle, from the relay or from his LAN node, starts a fresh
// session with him, and what Bob sent in between arrives without anyone
// writing; a bundle that is not Bob's own is refused.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "app/two_peers_testkit.hpp"
#include "store/pending_receipts.hpp"
#include "store/sql_steps.hpp"

namespace quorvane::app {
namespace {

using testing::eventually_under_load;
using testing::Peer;
using testing::TwoPeers;

constexpr const char* kBackupPassphrase = "backup passphrase";

bool has(const std::vector<std::string>& texts, const std::string& text) {
  return std::ranges::find(texts, text) != texts.end();
}

class RestoredSessions : public TwoPeers {
 protected:
  void SetUp() override {
    TwoPeers::SetUp();
    for (Peer* peer : {&ann, &bob}) {
      testing::use_quick_lan(*peer);
    }
    // Ann knows Bob only from the X3DH header of his first message.
    execute(ann, "UPDATE contacts SET bundle_json = NULL WHERE peer_id = ?1", bob.id());
  }

  template <class... Args>
  static void execute(Peer& peer, std::string_view sql, const Args&... args) {
    auto vault = peer.state().vault->lock();
    ASSERT_TRUE(store::sql::execute((*vault)->connection(), sql, args...));
  }
  static std::string query_text(Peer& peer, std::string_view sql, const std::string& arg) {
    auto vault = peer.state().vault->lock();
    return store::sql::query_optional((*vault)->connection(), sql,
                                      [](store::RowReader& columns) { return columns.text(0); }, arg)
        .value_or(std::nullopt)
        .value_or("<none>");
  }

  // The message's id.
  static std::string send(Peer& from, const Peer& to, const std::string& text) {
    return from.command("send_message", {{"peerId", to.id()}, {"text", text}})["id"];
  }
  // `from` writes, `to` reads it.
  void talk(Peer& from, Peer& to, const std::string& text) {
    send(from, to, text);
    ASSERT_TRUE(eventually_under_load([&] { return has(to.received_texts(), text); })) << text;
  }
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
    ASSERT_TRUE(eventually_under_load(
        [&] { return ann.count_messages("direction = 'outgoing' AND delivery_state <> 'delivered'") == 0; }));
  }

  std::string backup_file() { return (ann.profile.dir.path() / "older.quorvault").string(); }
  void back_up() {
    ann.command("export_encrypted_backup", {{"backupPassphrase", kBackupPassphrase}, {"destPath", backup_file()}});
  }
  void restore() {
    ann.command("restore_encrypted_backup", {{"backupPassphrase", kBackupPassphrase}, {"srcPath", backup_file()}});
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
  // The conversation's notices that a message could not be read.
  static std::size_t unreadable_notices(Peer& holder) {
    return holder.count_messages("direction = 'incoming' AND transport = 'local'");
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
  for (Peer* peer : {&ann, &bob}) {
    testing::configure_transport(peer->profile, store::TransportMode::ServerOnly, relay_url);
  }
  connect_both();
  chat("before the backup");
  settle_ann();
  const std::string held_at_backup = ann_holds_of_bob();
  back_up();
  chat("after the backup");

  ann.state().stop_client_transports();
  const std::string gap = send(bob, ann, "while Ann restores");
  ASSERT_TRUE(eventually_under_load(
      [&] { return bob.count_messages("id = '" + gap + "' AND delivery_state = 'sent_via_relay'") == 1; }));

  ASSERT_TRUE(
      eventually_under_load([&] { return relay_state().peek_bundle(bob.id()).value_or(std::nullopt).has_value(); }));
  auto eve = testing::make_profile("Eve");
  crypto::PreKeyBundle swapped = eve->bundle(false);
  swapped.peer_id = bob.id();
  swapped.display_name = "Bob";
  ASSERT_TRUE(relay_state().store_bundle(swapped, {}, false));

  restore();
  ASSERT_TRUE(eventually_under_load([&] { return ann_logged("Refused the bundle the relay gave for " + bob.id()); }));
  EXPECT_EQ(ann_holds_of_bob(), held_at_backup.substr(0, held_at_backup.rfind(' ')) + " 1");
  EXPECT_EQ(bob.count_changes_of_kind("session_restart"), 0u);
  EXPECT_FALSE(has(ann.received_texts(), "while Ann restores"));

  bob.sync();  // registers his own bundle again
  ASSERT_TRUE(eventually_under_load([&] {
    const auto held = relay_state().peek_bundle(bob.id()).value_or(std::nullopt);
    return held && held->ik_sign_pub != swapped.ik_sign_pub;
  }));
  ann.sync();
  EXPECT_TRUE(eventually_under_load([&] { return has(ann.received_texts(), "while Ann restores"); }));
  EXPECT_TRUE(ann_logged("Fetched the bundle of " + bob.id()));
  expect_talking_both_ways();
}

// LAN only, Bob's node hearing Ann's beacons. Ann's node takes Bob's last
// message before the restore, but her receipt finds no road to him; once
// her restored node is up, her side fetches Bob's bundle from his node and
// starts the session, and Bob's message arrives again with no one writing.
TEST_F(RestoredSessions, OnTheLanTheRestoredSideStartsTheSessionOnceTheRoadIsUp) {
  for (Peer* peer : {&bob, &ann}) {
    testing::configure_transport(peer->profile, store::TransportMode::LanOnly);
    peer->sync();
  }
  ASSERT_TRUE(eventually_under_load([&] { return bob.state().discovered_lan_endpoint(ann.id()).has_value(); }));
  execute(ann, "UPDATE contacts SET lan_endpoint = ?2 WHERE peer_id = ?1", bob.id(), bob.lan_endpoint());
  chat("before the backup");
  settle_ann();
  back_up();
  chat("after the backup");

  execute(ann, "UPDATE contacts SET lan_endpoint = 'http://127.0.0.1:1' WHERE peer_id = ?1", bob.id());
  const std::string gap = send(bob, ann, "taken before the restore");
  const std::string at_ann = "direction = 'incoming' AND id = '" + gap + "'";
  ASSERT_TRUE(eventually_under_load([&] { return ann.count_messages(at_ann) == 1; }));
  ASSERT_TRUE(eventually_under_load(
      [&] { return bob.count_messages("id = '" + gap + "' AND delivery_state = 'sent_via_lan'") == 1; }));
  restore();
  const std::string confirmed_to_bob = "id = '" + gap + "' AND delivery_state IN ('delivered', 'read')";
  ASSERT_TRUE(eventually_under_load(
      [&] { return ann.count_messages(at_ann) == 1 || bob.count_messages(confirmed_to_bob) == 1; }));
  if (ann.count_messages(at_ann) == 0) {
    // Ann's node heard Bob's beacon in time and her receipt found him: the
    // message counts as delivered, and this run cannot show the resend.
    GTEST_SKIP() << "Ann's receipt reached Bob before the restore";
  }
  EXPECT_TRUE(ann_logged("Fetched the bundle of " + bob.id()));
  expect_talking_both_ways();
}

}  // namespace
}  // namespace quorvane::app
