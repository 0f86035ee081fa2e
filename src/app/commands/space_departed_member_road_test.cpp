// Real programs on one in-app relay: Ann owns a workspace with Bob and Cem.
// Cem's program is cut off before Ann removes him, so it keeps the old
// epoch's keys and goes on posting with them; or Cem leaves. What he posted
// just before reaches Ann and Bob after they took his departure; what comes
// once the window after it closed is refused by both, also after their
// programs start again.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/commands/space_command_testkit.hpp"
#include "app/embedded_relay.hpp"
#include "app/restarting_program_testkit.hpp"
#include "net/relay_http_client.hpp"
#include "store/contacts.hpp"
#include "store/space/space_departures.hpp"
#include "store/space/space_messages.hpp"

namespace quorvane::app {
namespace {

using namespace std::chrono_literals;
using testing::Json;
using testing::RestartingProgram;
using testing::ShiftedClock;

// Bounds, not timings: four programs on a loaded machine.
template <class Condition>
bool eventually_under_load(Condition condition) {
  return quorvane::testing::eventually(std::move(condition), 60s);
}

class DepartedMemberRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    for (RestartingProgram* program : {&host_, &ann_, &bob_, &cem_}) program->use_clock(clock_);
    host_.start_fresh();
    auto urls = start_embedded_relay_server(host_.state(), host_.app().executor(), 0, std::nullopt,
                                            EmbeddedRelaySettings{.bind_host = "127.0.0.1"});
    ASSERT_TRUE(urls) << urls.error();
    relay_url_ = urls->loopback_url;
    for (RestartingProgram* program : members()) program->start_fresh();
    // Without one-time pre-keys: one key handed to two contacts opens only one session.
    for (RestartingProgram* owner : members()) {
      for (RestartingProgram* peer : members()) {
        if (owner == peer) continue;
        auto bundle = (*peer->state().vault->lock().value()).build_public_bundle(false);
        ASSERT_TRUE(bundle) << bundle.error();
        ASSERT_TRUE(store::upsert_contact_from_bundle(*owner->state().vault->lock().value(), *bundle, std::nullopt));
      }
    }
    for (RestartingProgram* program : members()) {
      ASSERT_NO_FATAL_FAILURE(program->use_relay(relay_url_));
      ASSERT_TRUE(eventually_under_load([&] { return program->relay_connected(); }));
    }
    const Json created =
        ann_.ok("create_space", {{"name", "Team"}, {"transportPolicy", "custom_server"}, {"relayUrl", relay_url_}});
    space_ = created["space_id"];
    channel_ = created["channels"][0]["channel_id"];
    for (RestartingProgram* invitee : {&bob_, &cem_}) {
      ann_.ok("invite_space_member", {{"spaceId", space_}, {"peerId", invitee->id()}});
    }
    ASSERT_TRUE(eventually_under_load([&] { return member_count(bob_) == 3 && member_count(cem_) == 3; }));
  }

  void TearDown() override {
    for (RestartingProgram* program : members()) program->stop();
  }

  std::vector<RestartingProgram*> members() { return {&ann_, &bob_, &cem_}; }

  std::size_t member_count(RestartingProgram& who) {
    for (const auto& summary : who.ok("list_spaces")) {
      if (summary["space_id"] == space_) return summary["members"].size();
    }
    return 0;
  }

  std::set<std::string> texts(RestartingProgram& who) {
    std::set<std::string> out;
    for (const auto& message : who.ok("list_space_messages", {{"spaceId", space_}, {"channelId", channel_}})) {
      out.insert(message["text"].get<std::string>());
    }
    return out;
  }

  // Cem seals a post with the keys his vault holds, sent nowhere yet.
  std::vector<store::space::OutgoingSpaceEnvelope> cem_seals(const std::string& text) {
    auto vault = cem_.state().vault->lock();
    auto posted = store::space::encrypt_outgoing_space_message_with_attachment(**vault, space_, channel_, std::nullopt,
                                                                               text, std::nullopt, "relay");
    EXPECT_TRUE(posted) << posted.error();
    return posted ? posted->envelopes : std::vector<store::space::OutgoingSpaceEnvelope>{};
  }

  // Hands Cem's envelopes to the relay as Cem, and waits until Ann's and
  // Bob's programs have taken every one of them off it.
  void cem_sends(const std::vector<store::space::OutgoingSpaceEnvelope>& envelopes) {
    const crypto::IdentityKeyPair identity = (*cem_.state().vault->lock().value()).require_unlocked().value()->identity;
    for (const auto& outgoing : envelopes) {
      auto client = net::RelayHttpClient::with_token(relay_url_, std::nullopt);
      ASSERT_TRUE(client) << client.error().to_string();
      auto sent = testing::run_on(host_.app().executor(), client->send_envelope(identity, outgoing.envelope));
      ASSERT_TRUE(sent) << sent.error().to_string();
    }
    ASSERT_TRUE(eventually_under_load([&] { return waiting_at_relay(ann_) == 0 && waiting_at_relay(bob_) == 0; }));
  }

  std::uint64_t waiting_at_relay(const RestartingProgram& who) {
    return (**host_.state().embedded_relay.lock())->state().count_pending_envelopes(who.id()).value_or(99);
  }

  void restart_ann_and_bob() {
    for (RestartingProgram* program : {&ann_, &bob_}) {
      program->stop();
      program->start_again();
      ASSERT_TRUE(eventually_under_load([&] { return program->relay_connected(); }));
    }
  }

  ShiftedClock clock_;  // outlives the programs
  std::uint16_t discovery_port_ = testing::free_udp_port();
  RestartingProgram host_{"Host", discovery_port_};
  RestartingProgram ann_{"Ann", discovery_port_};
  RestartingProgram bob_{"Bob", discovery_port_};
  RestartingProgram cem_{"Cem", discovery_port_};
  std::string relay_url_;
  std::string space_;
  std::string channel_;
};

TEST_F(DepartedMemberRoad, ARemovedMembersPostsWithTheOldKeysAreRefusedOnceTheWindowClosed) {
  const auto just_before = cem_seals("just before the removal");
  cem_.state().stop_client_transports();  // Cem never hears of his removal
  ann_.ok("remove_space_member", {{"spaceId", space_}, {"peerId", cem_.id()}});
  ASSERT_TRUE(eventually_under_load([&] { return member_count(bob_) == 2; }));

  ASSERT_NO_FATAL_FAILURE(cem_sends(just_before));
  for (RestartingProgram* member : {&ann_, &bob_}) {
    EXPECT_TRUE(texts(*member).contains("just before the removal")) << member->id();
  }

  const auto after = cem_seals("after the removal");
  clock_.pass(std::chrono::milliseconds(store::space::kLatePostWindowMs) + 1min);
  ASSERT_NO_FATAL_FAILURE(cem_sends(after));
  ASSERT_NO_FATAL_FAILURE(restart_ann_and_bob());
  ASSERT_NO_FATAL_FAILURE(cem_sends(cem_seals("after the restart")));
  for (RestartingProgram* member : {&ann_, &bob_}) {
    EXPECT_EQ(texts(*member), std::set<std::string>{"just before the removal"}) << member->id();
  }
}

TEST_F(DepartedMemberRoad, AMemberWhoLeftHasWhatItPostedBeforeTakenAndNothingOnceTheWindowClosed) {
  const auto just_before = cem_seals("just before leaving");
  const auto held_back = cem_seals("held back");
  cem_.ok("leave_or_delete_space", {{"spaceId", space_}});
  ASSERT_TRUE(eventually_under_load([&] { return member_count(ann_) == 2 && member_count(bob_) == 2; }));

  ASSERT_NO_FATAL_FAILURE(cem_sends(just_before));
  clock_.pass(std::chrono::milliseconds(store::space::kLatePostWindowMs) + 1min);
  ASSERT_NO_FATAL_FAILURE(cem_sends(held_back));
  ASSERT_NO_FATAL_FAILURE(restart_ann_and_bob());
  for (RestartingProgram* member : {&ann_, &bob_}) {
    EXPECT_EQ(texts(*member), std::set<std::string>{"just before leaving"}) << member->id();
  }
}

}  // namespace
}  // namespace quorvane::app
