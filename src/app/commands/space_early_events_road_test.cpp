// Five programs on one in-app relay: Ann's workspace with Bob and Cem, a
// stranger (Dan) who knows its id, and Eve, who only writes to Bob. Ann's
// key change is late for Bob while Cem goes on posting and Dan signs posts
// for the new epoch. Bob's vault has little room to keep early events: what
// finds none is refused for good, never left with the relay to come first
// in every session; Eve's messages reach Bob meanwhile, and the late commit
// brings what waited.

#include <gtest/gtest.h>

#include <vector>

#include <fmt/format.h>

#include "app/commands/space_command_testkit.hpp"
#include "app/commands/space_relay_road_testkit.hpp"
#include "app/embedded_relay.hpp"
#include "app/peers_testkit.hpp"
#include "crypto/group/group_testkit.hpp"
#include "store/space/space_fanout.hpp"
#include "store/space/space_membership.hpp"

namespace quorvane::app {
namespace {

using testing::eventually;
using testing::Json;
using testing::SpaceProfile;

// Room for three of a member's early events and two of a stranger's.
constexpr store::space::HeldEventLimits kSmallRoom{.member_events = 3,
                                                   .member_bytes = 1024 * 1024,
                                                   .space_bytes = 4 * 1024 * 1024,
                                                   .stranger_events = 2,
                                                   .stranger_bytes = 1024 * 1024,
                                                   .strangers_events = 4,
                                                   .strangers_bytes = 1024 * 1024,
                                                   .stranger_wait_ms = 60'000};

class EarlyEventsRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testing::start_road_relay(ann_, relay_url_));
    relay_.emplace((*ann_.state().embedded_relay.lock().value())->state());
    for (auto [a, b] : {std::pair{&ann_, &bob_}, std::pair{&ann_, &cem_}, std::pair{&bob_, &cem_},
                        std::pair{&bob_, &dan_}, std::pair{&bob_, &eve_}}) {
      ASSERT_NO_FATAL_FAILURE(testing::introduce(*a, *b));
      ASSERT_NO_FATAL_FAILURE(testing::introduce(*b, *a));
    }
    for (SpaceProfile* who : {&ann_, &bob_, &cem_, &dan_, &eve_}) {
      ASSERT_NO_FATAL_FAILURE(testing::connect_to_road_relay(*who, relay_url_));
    }
  }

  bool relay_keeps_nothing_for(const SpaceProfile& who) {
    auto pending = relay_->list_pending_envelopes(who.peer_id());
    return pending && pending->empty();
  }

  static Json space_of(SpaceProfile& who, const std::string& space) {
    for (const auto& summary : who.ok("list_spaces")) {
      if (summary["space_id"] == space) return summary;
    }
    return nullptr;
  }

  static std::vector<std::string> texts_in(SpaceProfile& who, const std::string& space, const std::string& channel) {
    std::vector<std::string> texts;
    for (const auto& message : who.ok("list_space_messages", {{"spaceId", space}, {"channelId", channel}})) {
      texts.push_back(message["text"]);
    }
    std::sort(texts.begin(), texts.end());
    return texts;
  }

  testing::TempDir dir_;
  SpaceProfile ann_{dir_.path(), "ann", "Ann"};
  SpaceProfile bob_{dir_.path(), "bob", "Bob", std::nullopt, kSmallRoom};
  SpaceProfile cem_{dir_.path(), "cem", "Cem"};
  SpaceProfile dan_{dir_.path(), "dan", "Dan"};
  SpaceProfile eve_{dir_.path(), "eve", "Eve"};
  std::string relay_url_;
  std::optional<relay::BlindRelayState> relay_;
};

TEST_F(EarlyEventsRoad, WhatFindsNoRoomIsRefusedForGoodAndTheRoadStaysOpen) {
  const Json created =
      ann_.ok("create_space", {{"name", "Team"}, {"transportPolicy", "custom_server"}, {"relayUrl", relay_url_}});
  const std::string space = created["space_id"];
  const std::string channel = created["channels"][0]["channel_id"];
  ann_.ok("invite_space_member", {{"spaceId", space}, {"peerId", bob_.peer_id()}});
  ann_.ok("invite_space_member", {{"spaceId", space}, {"peerId", cem_.peer_id()}});
  ASSERT_TRUE(eventually([&] {
    const Json at_bob = space_of(bob_, space);
    const Json at_cem = space_of(cem_, space);
    return !at_bob.is_null() && !at_cem.is_null() && at_bob["members"].size() == 3 &&
           at_cem["members"].size() == 3;
  }));

  // Ann's key change reaches Cem; Bob's copy is on a slower road.
  std::vector<store::space::OutgoingSpaceEnvelope> rotation;
  {
    auto vault = ann_.state().vault->lock();
    auto rotated = store::space::rotate_space_epoch(**vault, space, "late for Bob");
    ASSERT_TRUE(rotated) << rotated.error();
    rotation = std::move(rotated->envelopes);
  }
  const std::uint64_t epoch = space_of(ann_, space)["current_epoch"];
  for (const auto& outgoing : rotation) {
    if (outgoing.peer_id == cem_.peer_id()) {
      ASSERT_NO_FATAL_FAILURE(testing::send_through_road_relay(relay_url_, ann_, outgoing.envelope));
    }
  }
  ASSERT_TRUE(eventually([&] { return space_of(cem_, space)["current_epoch"] == epoch; }));

  // Cem posts five times in the new epoch: Bob keeps three, refuses two for
  // good and counts them, so the page can say so.
  for (int i = 0; i < 5; ++i) {
    cem_.ok("send_space_message", {{"spaceId", space}, {"channelId", channel}, {"text", fmt::format("post {}", i)}});
  }
  ASSERT_TRUE(eventually([&] { return space_of(bob_, space)["held_events_refused"] == 2; }));

  // Dan signs four posts for the new epoch: two may wait, two are refused.
  for (int i = 0; i < 4; ++i) {
    auto forged = crypto::group::testkit::forged_post(dan_.identity(), space, channel, epoch);
    auto wrapped = store::space::wrap_space_event_for_peer(*dan_.state().vault->lock().value(), bob_.peer_id(),
                                                           crypto::group::SpaceWireEvent{std::move(forged)});
    ASSERT_TRUE(wrapped) << wrapped.error();
    ASSERT_NO_FATAL_FAILURE(testing::send_through_road_relay(relay_url_, dan_, std::move(wrapped->envelope)));
  }
  // Nothing was left with the relay to come first in the next session.
  EXPECT_TRUE(eventually([&] { return relay_keeps_nothing_for(bob_); }));

  // Eve's message reaches Bob while those wait.
  const Json sent = eve_.ok("send_message", {{"peerId", bob_.peer_id()}, {"text", "lunch?"}});
  ASSERT_TRUE(eventually([&] {
    for (const auto& message : bob_.events("quorvane://message")) {
      if (message["id"] == sent["id"]) return true;
    }
    return false;
  }));
  // One member's posts and a stranger's claims vouch for no key change.
  EXPECT_TRUE(space_of(bob_, space)["ahead_epoch_seen"].is_null());
  EXPECT_TRUE(texts_in(bob_, space, channel).empty());

  // The late commit comes: what waited appears, the stranger's claims are judged and gone.
  for (const auto& outgoing : rotation) {
    if (outgoing.peer_id == bob_.peer_id()) {
      ASSERT_NO_FATAL_FAILURE(testing::send_through_road_relay(relay_url_, ann_, outgoing.envelope));
    }
  }
  ASSERT_TRUE(eventually([&] { return texts_in(bob_, space, channel).size() == 3; }));
  EXPECT_EQ(texts_in(bob_, space, channel), (std::vector<std::string>{"post 0", "post 1", "post 2"}));
  const Json summary = space_of(bob_, space);
  EXPECT_EQ(summary["current_epoch"], epoch);
  EXPECT_TRUE(summary["ahead_epoch_seen"].is_null());
  EXPECT_EQ(summary["held_events_refused"], 2);
  EXPECT_TRUE(eventually([&] { return bob_.events("quorvane://space-message").size() == 3; }));
  EXPECT_TRUE(eventually([&] { return relay_keeps_nothing_for(bob_); }));
}

}  // namespace
}  // namespace quorvane::app
