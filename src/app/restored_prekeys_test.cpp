// One-time pre-keys stay one-time across a restore. Ann publishes her keys
// at the in-app relay and backs up; Bob then takes one of them from the
// relay and writes first, and Ann tops her keys up. She restores the older
// backup: Dave, who first writes after that, must not get the key Bob
// used, his first message must arrive, and every key the relay still hands
// out must be one that Ann's restored vault holds.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/two_peers_testkit.hpp"
#include "store/sql_steps.hpp"

namespace quorvane::app {
namespace {

using testing::eventually_under_load;
using testing::Peer;

constexpr const char* kBackupPassphrase = "backup passphrase";

class RestoredPreKeys : public testing::TwoPeers {
 protected:
  RestoredPreKeys() : TwoPeers({"Host", "Ann", "Bob", "Dave"}) {}

  void SetUp() override {
    TwoPeers::SetUp();
    for (Peer* peer : {&ann, &bob, &dave}) {
      testing::configure_transport(peer->profile, store::TransportMode::ServerOnly, relay_url);
    }
  }
  void TearDown() override {
    dave.dispatcher.cancel_in_flight();
    TwoPeers::TearDown();
  }

  // The id of the one-time pre-key the relay would hand out next for Ann.
  std::optional<std::uint32_t> next_key_at_relay() {
    auto bundle = relay_state().peek_bundle(ann.id());
    return bundle && *bundle && (*bundle)->opk ? std::optional((*bundle)->opk->id) : std::nullopt;
  }
  // The ids of Ann's one-time pre-keys that a first message has used.
  std::vector<std::uint32_t> ann_used_keys() {
    auto vault = ann.state().vault->lock();
    std::vector<std::uint32_t> ids;
    EXPECT_TRUE(store::sql::for_each_row(
        (*vault)->connection(), "SELECT opk_id FROM one_time_prekeys WHERE consumed = 1 ORDER BY opk_id",
        [&](store::RowReader& columns) { ids.push_back(static_cast<std::uint32_t>(columns.int64(0))); }));
    return ids;
  }
  // Whether Ann's vault opens the key `id` and it is the public key `given`.
  bool ann_holds(const crypto::PublicOneTimePreKey& given) {
    auto vault = ann.state().vault->lock();
    auto held = (*vault)->load_opk(given.id);
    return held && *held && (*held)->public_key == given.public_key;
  }
  // `from` learns Ann from the relay, taking one of her keys, and writes first.
  void first_message(Peer& from, const std::string& text) {
    from.command("add_contact_by_peer_id", {{"peerId", ann.id()}});
    from.command("send_message", {{"peerId", ann.id()}, {"text", text}});
    ASSERT_TRUE(eventually_under_load([&] { return std::ranges::count(ann.received_texts(), text) == 1; })) << text;
  }

  Peer dave{peers[3], peers.executor(), peers.discovery_port};
};

TEST_F(RestoredPreKeys, NoKeyIsHandedOutTwiceAndEveryKeyHandedOutOpensForTheRestoredVault) {
  const std::string backup = (ann.profile.dir.path() / "older.quorvault").string();
  ann.sync();
  ASSERT_TRUE(eventually_under_load([&] { return next_key_at_relay() == 1u; }));
  ann.command("export_encrypted_backup", {{"backupPassphrase", kBackupPassphrase}, {"destPath", backup}});

  // Bob's first message after the backup uses key 1; Ann tops her keys up,
  // which makes key 25 and publishes it.
  bob.sync();
  first_message(bob, "Bob writes after the backup");
  const std::vector<std::uint32_t> used_by_bob = ann_used_keys();
  ASSERT_EQ(used_by_bob, std::vector<std::uint32_t>{1});
  ann.command("replenish_prekeys", testing::Json::object());
  ASSERT_EQ(next_key_at_relay(), 2u);

  ann.command("restore_encrypted_backup", {{"backupPassphrase", kBackupPassphrase}, {"srcPath", backup}});
  ASSERT_TRUE(eventually_under_load([&] { return next_key_at_relay() != 2u; }))
      << "the restored vault published its keys";

  dave.sync();
  first_message(dave, "Dave writes after the restore");
  const std::vector<std::uint32_t> used_by_dave = ann_used_keys();
  ASSERT_EQ(used_by_dave.size(), 1u);
  EXPECT_NE(used_by_dave, used_by_bob) << "Dave and Bob agreed keys with the same one-time pre-key";

  // Whoever asks next gets a key Ann holds, never one handed out before.
  std::set<std::uint32_t> handed_out{used_by_bob.front(), used_by_dave.front()};
  while (auto bundle = relay_state().fetch_bundle(ann.id()).value()) {
    if (!bundle->opk) break;
    EXPECT_TRUE(handed_out.insert(bundle->opk->id).second) << "key " << bundle->opk->id << " handed out again";
    EXPECT_TRUE(ann_holds(*bundle->opk)) << "key " << bundle->opk->id << " does not open for the restored vault";
    ASSERT_LE(handed_out.size(), 100u);
  }
  EXPECT_GE(handed_out.size(), 2u + 23u) << "the restored vault publishes a full set of fresh keys";
}

}  // namespace
}  // namespace quorvane::app
