// Two programs' cores and the relay between them stopped mid-conversation:
// what Ann's page is told matches what reached Bob. A read receipt never
// turns a message that did not leave into "read", and Ann's edits,
// deletions and reactions made while no road works reach Bob once a road
// comes back, once each.

#include <gtest/gtest.h>

#include <algorithm>
#include <ranges>
#include <set>
#include <string>
#include <vector>

#include "app/auto_flush.hpp"
#include "app/two_peers_testkit.hpp"
#include "store/message_history.hpp"
#include "store/sql_steps.hpp"

namespace quorvane::app {
namespace {

using testing::eventually_under_load;
using testing::Json;
using testing::TwoPeers;

class RelayOutage : public TwoPeers {
 protected:
  void SetUp() override {
    TwoPeers::SetUp();
    // No LAN node: while the relay is down, no road works.
    for (auto* peer : {&ann, &bob}) {
      testing::configure_transport(peer->profile, store::TransportMode::ServerOnly, relay_url);
    }
    connect_both();
  }

  std::uint16_t relay_port() const {
    return static_cast<std::uint16_t>(std::stoi(relay_url.substr(relay_url.rfind(':') + 1)));
  }
  void stop_relay() {
    peers[0].state->stop_embedded_relay_server();
    ASSERT_TRUE(eventually_under_load([&] { return !ann.relay_connected() && !bob.relay_connected(); }));
  }
  // Back on its port; both sessions come back by themselves.
  void restart_relay() {
    start_relay(relay_port());
    ASSERT_TRUE(eventually_under_load([&] { return ann.relay_connected() && bob.relay_connected(); }));
  }

  bool bob_received(std::size_t count) {
    return eventually_under_load([&] { return bob.received_texts().size() >= count; });
  }
  // Bob's copy of Ann's side of the conversation.
  std::vector<store::StoredMessage> bob_copy() {
    auto vault = bob.state().vault->lock();
    return store::list_messages(**vault, ann.id(), 500).value_or(std::vector<store::StoredMessage>{});
  }
};

// More messages wait than one flush sends: each confirmation lets the
// flush send on, so all of them leave. Messages that never left (recorded
// before the one Bob reads, handed to no road) keep their state when his
// read receipt comes and go with the next session's flush.
TEST_F(RelayOutage, AReadReceiptLeavesWhatNeverLeftWaitingAndItIsSentLater) {
  std::vector<std::string> texts{"before"};
  const Json before = send(texts.back());
  // Settled before the outage: a message whose relay answer the stop cuts
  // off goes back to waiting and would take a place in the flush below.
  ASSERT_TRUE(eventually_under_load([&] { return ann_state_of(before["id"]) == "delivered"; }));

  stop_relay();
  constexpr std::size_t kLeftOver = 3;
  std::vector<std::string> offline_ids;
  for (std::size_t i = 0; i < kAutoFlushBatch + kLeftOver; ++i) {
    texts.push_back("offline " + std::to_string(i));
    const Json sent = send(texts.back());
    offline_ids.push_back(sent["id"]);
  }
  // No road works: each keeps waiting, for the flush to send it by itself.
  ASSERT_TRUE(eventually_under_load([&] {
    const auto audited = list_audit_newest_first(*ann.state().envelope_audit);
    return std::ranges::all_of(offline_ids, [&](const std::string& id) {
      return std::ranges::any_of(audited, [&](const auto& entry) { return entry.id == id && entry.transport == "local"; });
    });
  }));
  for (const auto& id : offline_ids) EXPECT_EQ(ann_state_of(id), "encrypted_local");
  restart_relay();
  ASSERT_TRUE(bob_received(1 + kAutoFlushBatch + kLeftOver)) << "the flush sends every waiting message";

  texts.push_back("after");
  const Json after = send(texts.back());
  ASSERT_TRUE(bob_received(2 + kAutoFlushBatch + kLeftOver));
  ASSERT_TRUE(eventually_under_load([&] { return ann_state_of(after["id"]) == "delivered"; }));
  // The relay may answer it after Bob's receipt came, and its answer asks
  // for a flush. Bob's typing comes after that answer on Ann's connection:
  // once her page shows it, her loop has asked; once that flush has run,
  // nothing is unanswered, so no flush runs before the next session.
  ASSERT_TRUE(eventually_under_load([&] { return ann.state().relay_handovers->size() == 0; }));
  bob.command("send_typing_indicator", {{"peerId", ann.id()}, {"isTyping", true}});
  ASSERT_TRUE(eventually_under_load([&] { return ann.count_events(event::kTyping) > 0; }));
  ASSERT_TRUE(eventually_under_load([&] { return ann.state().auto_flush_runs->idle(); }));
  const auto after_copy = ann.copy_of(bob, after["id"]);
  ASSERT_TRUE(after_copy);
  const std::int64_t read_up_to_ms = after_copy->sent_at_ms;
  std::vector<std::string> never_left;
  for (std::size_t i = 0; i < kLeftOver; ++i) {
    texts.push_back("never left " + std::to_string(i));
    never_left.push_back(recorded_message(ann, bob, texts.back()).message.id);
    auto vault = ann.state().vault->lock();
    ASSERT_TRUE(store::sql::execute((*vault)->connection(), "UPDATE messages SET sent_at_ms = ?2 WHERE id = ?1",
                                    never_left.back(), read_up_to_ms - 1));
  }
  bob.command("mark_conversation_read", {{"peerId", ann.id()}});
  ASSERT_TRUE(eventually_under_load([&] { return ann_state_of(after["id"]) == "read"; }));

  for (const std::string& id : offline_ids) {
    EXPECT_EQ(ann_state_of(id), "read") << id;
  }
  for (const std::string& id : never_left) {
    EXPECT_EQ(ann_state_of(id), "encrypted_local") << id;
  }

  // The next session's flush sends what was left; every message reached Bob once.
  stop_relay();
  restart_relay();
  ASSERT_TRUE(bob_received(texts.size()));
  auto received = bob.received_texts();
  std::ranges::sort(received);
  std::ranges::sort(texts);
  EXPECT_EQ(received, texts);
}

TEST_F(RelayOutage, ChangesMadeWhileNoRoadWorksReachThePeerOnceWhenOneComesBack) {
  const std::string edited = send("original")["id"];
  const std::string removed = send("to remove")["id"];
  ASSERT_TRUE(bob_received(2));

  stop_relay();
  ann.command("edit_dm_message", {{"peerId", bob.id()}, {"msgId", edited}, {"newText", "draft"}});
  ann.command("edit_dm_message", {{"peerId", bob.id()}, {"msgId", edited}, {"newText", "edited offline"}});
  ASSERT_EQ(ann.command("toggle_dm_reaction", {{"peerId", bob.id()}, {"msgId", edited}, {"emoji", "👍"}}), true);
  ann.command("delete_dm_message", {{"peerId", bob.id()}, {"msgId", removed}});
  EXPECT_EQ(bob.count_changes_of_kind("edit"), 0u);

  restart_relay();
  const auto bob_has_every_change = [&] {
    const auto copy = bob_copy();
    const auto original = std::ranges::find(copy, edited, &store::StoredMessage::id);
    const auto gone = std::ranges::find(copy, removed, &store::StoredMessage::id);
    return original != copy.end() && original->text == "edited offline" && original->reactions.size() == 1 &&
           original->reactions.front().emoji == "👍" && gone != copy.end() && gone->is_deleted;
  };
  ASSERT_TRUE(eventually_under_load(bob_has_every_change));

  // Once: a message sent after them arrives behind them, and no change came twice.
  send("later");
  ASSERT_TRUE(bob_received(3));
  // The first edit may have been handed to the relay connection's queue
  // before the second was made; then both go, in order. None goes twice.
  EXPECT_LE(bob.count_changes_of_kind("edit"), 2u) << "no edit went twice";
  EXPECT_EQ(bob.count_changes_of_kind("reaction"), 1u);
  EXPECT_EQ(bob.count_changes_of_kind("delete"), 1u);
}

}  // namespace
}  // namespace quorvane::app
