// Restores that cross messages in flight. Ann and Bob talk over a relay;
// one or both of them restore an older backup while both keep writing.
// Every message either of them writes arrives once, and each sender's copy
// ends up confirmed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/restore_journey_testkit.hpp"

namespace quorvane::app {
namespace {

using testing::eventually_under_load;
using testing::Peer;
using namespace std::chrono_literals;

constexpr int kBurst = 20;

class RestoreRaces : public testing::RestoreJourney {
 protected:
  void SetUp() override {
    RestoreJourney::SetUp();
    for (Peer* peer : {&ann, &bob}) {
      testing::configure_transport(peer->profile, store::TransportMode::ServerOnly, relay_url);
    }
    connect_both();
  }

  void chat(const std::string& when) {
    for (int i = 1; i <= 2; ++i) {
      talk(ann, bob, fmt::format("{}, Ann {}", when, i));
      talk(bob, ann, fmt::format("{}, Bob {}", when, i));
    }
  }

  // `count` messages from `from` to `to`, sent at once; their texts.
  static std::vector<std::string> burst(Peer& from, const Peer& to, const std::string& label,
                                        std::vector<std::future<CommandAnswer>>& answers) {
    std::vector<std::string> written;
    for (int i = 1; i <= kBurst; ++i) {
      written.push_back(fmt::format("{} {}", label, i));
      answers.push_back(from.start_command("send_message", {{"peerId", to.id()}, {"text", written.back()}}));
    }
    return written;
  }

  static std::vector<std::string> missing(Peer& from, Peer& to, const std::vector<std::string>& written) {
    std::vector<std::string> absent;
    std::ranges::copy_if(written, std::back_inserter(absent),
                         [&](const std::string& text) { return !holds_from(to, from, text); });
    return absent;
  }

  static void expect_answered(std::vector<std::future<CommandAnswer>>& answers) {
    for (auto& answer : answers) {
      ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
      EXPECT_TRUE(answer.get().has_value());
    }
  }

  // Every message arrives, and every sender's copy reads confirmed.
  void expect_everything_arrives(const std::vector<std::string>& from_ann, const std::vector<std::string>& from_bob) {
    const bool settled = eventually_under_load(
        [&] {
          return missing(ann, bob, from_ann).empty() && missing(bob, ann, from_bob).empty() &&
                 unconfirmed_outgoing(ann) == 0 && unconfirmed_outgoing(bob) == 0;
        },
        120s);
    EXPECT_TRUE(settled) << "missing at Bob: " << fmt::format("{}", fmt::join(missing(ann, bob, from_ann), ", "))
                         << "; missing at Ann: " << fmt::format("{}", fmt::join(missing(bob, ann, from_bob), ", "))
                         << "; unconfirmed: Ann " << unconfirmed_outgoing(ann) << ", Bob " << unconfirmed_outgoing(bob);
  }
};

// Ann restores while Bob writes, and writes herself as soon as her vault is
// back: 40 messages cross the restart of their session.
TEST_F(RestoreRaces, AnnRestoresWhileBothWriteAndEveryMessageArrives) {
  chat("before the backup");
  back_up(ann);
  chat("after the backup");

  // What Ann's vault took before the restore stopped her roads goes with
  // it, as everything since the backup does: Bob writes from that moment.
  std::vector<std::future<CommandAnswer>> answers;
  const std::uint64_t stops_before = *ann.state().transport_stops;
  auto restored = start_restore(ann);
  ASSERT_TRUE(eventually_under_load([&] { return *ann.state().transport_stops > stops_before; }));
  const auto from_bob = burst(bob, ann, "Bob while Ann restores", answers);
  ASSERT_EQ(restored.wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(restored.get().has_value());
  const auto from_ann = burst(ann, bob, "Ann just restored", answers);
  expect_answered(answers);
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
  const auto from_ann = burst(ann, bob, "Ann after both restored", answers);
  const auto from_bob = burst(bob, ann, "Bob after both restored", answers);
  expect_answered(answers);
  expect_everything_arrives(from_ann, from_bob);
}

}  // namespace
}  // namespace quorvane::app
