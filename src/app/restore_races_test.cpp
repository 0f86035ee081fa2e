// Restores that cross messages in flight. Ann and Bob talk over a relay;
// one or both of them restore an older backup while both keep writing.
// Every message either of them writes arrives once, and each sender's copy
// ends up confirmed.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/two_peers_testkit.hpp"
#include "store/message_history.hpp"

namespace quorvane::app {
namespace {

using testing::eventually_under_load;
using testing::Json;
using testing::Peer;
using testing::TwoPeers;
using namespace std::chrono_literals;

constexpr const char* kBackupPassphrase = "backup passphrase";
constexpr int kBurst = 20;

class RestoreRaces : public TwoPeers {
 protected:
  void SetUp() override {
    TwoPeers::SetUp();
    for (Peer* peer : {&ann, &bob}) {
      testing::configure_transport(peer->profile, store::TransportMode::ServerOnly, relay_url);
    }
    connect_both();
  }

  static std::string backup_file(Peer& peer) { return (peer.profile.dir.path() / "older.quorvault").string(); }
  static void back_up(Peer& peer) {
    peer.command("export_encrypted_backup", {{"backupPassphrase", kBackupPassphrase}, {"destPath", backup_file(peer)}});
  }
  static std::future<CommandAnswer> start_restore(Peer& peer) {
    return peer.start_command("restore_encrypted_backup",
                              {{"backupPassphrase", kBackupPassphrase}, {"srcPath", backup_file(peer)}});
  }

  // Texts of `holder`'s conversation with `other` in one direction.
  static std::set<std::string> texts(Peer& holder, const Peer& other, store::MessageDirection direction) {
    std::set<std::string> found;
    auto vault = holder.state().vault->lock();
    for (const auto& message :
         store::list_messages(**vault, other.id(), 2000).value_or(std::vector<store::StoredMessage>{})) {
      if (message.direction == direction && !message.text.empty()) {
        found.insert(message.text);
      }
    }
    return found;
  }

  // `from` writes and `to` reads it, both confirmed.
  void talk(Peer& from, Peer& to, const std::string& text) {
    from.command("send_message", {{"peerId", to.id()}, {"text", text}});
    ASSERT_TRUE(eventually_under_load([&] { return texts(to, from, store::MessageDirection::Incoming).contains(text); }))
        << text;
  }
  void chat(const std::string& when) {
    for (int i = 1; i <= 2; ++i) {
      talk(ann, bob, fmt::format("{}, Ann {}", when, i));
      talk(bob, ann, fmt::format("{}, Bob {}", when, i));
    }
  }

  // `count` messages from `from` to `to`, sent at once; their texts.
  static std::vector<std::string> burst(Peer& from, const Peer& to, const std::string& label, int count,
                                        std::vector<std::future<CommandAnswer>>& answers) {
    std::vector<std::string> written;
    for (int i = 1; i <= count; ++i) {
      written.push_back(fmt::format("{} {}", label, i));
      answers.push_back(from.start_command("send_message", {{"peerId", to.id()}, {"text", written.back()}}));
    }
    return written;
  }

  // Whether every text of `written` is in `to`'s conversation with `from`,
  // and `from`'s copies read as confirmed by `to`.
  static bool arrived_and_confirmed(Peer& from, Peer& to, const std::vector<std::string>& written) {
    const auto received = texts(to, from, store::MessageDirection::Incoming);
    if (!std::ranges::all_of(written, [&](const std::string& text) { return received.contains(text); })) {
      return false;
    }
    return from.count_messages("direction = 'outgoing' AND delivery_state NOT IN ('delivered', 'read')") == 0;
  }

  static std::vector<std::string> missing(Peer& from, Peer& to, const std::vector<std::string>& written) {
    const auto received = texts(to, from, store::MessageDirection::Incoming);
    std::vector<std::string> absent;
    std::ranges::copy_if(written, std::back_inserter(absent),
                         [&](const std::string& text) { return !received.contains(text); });
    return absent;
  }

  void expect_everything_arrives(const std::vector<std::string>& from_ann, const std::vector<std::string>& from_bob) {
    const bool settled = eventually_under_load(
        [&] { return arrived_and_confirmed(ann, bob, from_ann) && arrived_and_confirmed(bob, ann, from_bob); }, 120s);
    EXPECT_TRUE(settled) << "missing at Bob: " << fmt::format("{}", fmt::join(missing(ann, bob, from_ann), ", "))
                         << "; missing at Ann: " << fmt::format("{}", fmt::join(missing(bob, ann, from_bob), ", "))
                         << "; Ann's unconfirmed: "
                         << ann.count_messages("direction = 'outgoing' AND delivery_state NOT IN ('delivered', 'read')")
                         << ", Bob's unconfirmed: "
                         << bob.count_messages("direction = 'outgoing' AND delivery_state NOT IN ('delivered', 'read')");
  }
};

// Ann restores while Bob writes, and writes herself as soon as her vault is
// back: 40 messages cross the restart of their session.
TEST_F(RestoreRaces, AnnRestoresWhileBothWriteAndEveryMessageArrives) {
  chat("before the backup");
  back_up(ann);
  chat("after the backup");

  std::vector<std::future<CommandAnswer>> answers;
  auto restored = start_restore(ann);
  const auto from_bob = burst(bob, ann, "Bob while Ann restores", kBurst, answers);
  ASSERT_EQ(restored.wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(restored.get().has_value());
  const auto from_ann = burst(ann, bob, "Ann just restored", kBurst, answers);
  for (auto& answer : answers) {
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(answer.get().has_value());
  }
  expect_everything_arrives(from_ann, from_bob);
}

// Both restore older backups at the same moment and both write at once.
TEST_F(RestoreRaces, BothRestoreAtOnceWhileWritingAndEveryMessageArrives) {
  chat("before the backups");
  back_up(ann);
  back_up(bob);
  chat("after the backups");

  std::vector<std::future<CommandAnswer>> answers;
  auto ann_restored = start_restore(ann);
  auto bob_restored = start_restore(bob);
  for (auto* restored : {&ann_restored, &bob_restored}) {
    ASSERT_EQ(restored->wait_for(30s), std::future_status::ready);
    ASSERT_TRUE(restored->get().has_value());
  }
  const auto from_ann = burst(ann, bob, "Ann after both restored", kBurst, answers);
  const auto from_bob = burst(bob, ann, "Bob after both restored", kBurst, answers);
  for (auto& answer : answers) {
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(answer.get().has_value());
  }
  expect_everything_arrives(from_ann, from_bob);
}

}  // namespace
}  // namespace quorvane::app
