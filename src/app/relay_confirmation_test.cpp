// Ann's messages and changes count as sent only once the relay confirmed
// them: whatever the relay refused, a dead road swallowed, or an exit cut
// off before the answer stays queued in her vault and reaches Bob later,
// once, a change after the message it changes.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "app/auto_flush.hpp"
#include "app/cutting_proxy_testkit.hpp"
#include "app/two_peers_testkit.hpp"
#include "net/slow_link_proxy_testkit.hpp"
#include "common/base64.hpp"
#include "crypto/attachment.hpp"
#include "store/attachments.hpp"
#include "store/kept_envelopes.hpp"
#include "store/message_history.hpp"
#include "store/outgoing_chunks.hpp"
#include "store/relay_refusals.hpp"
#include "store/session_restart.hpp"
#include "store/sql_steps.hpp"
#include "store/unreadable_envelopes.hpp"

namespace quorvane::app {
namespace {

using testing::eventually_under_load;
using testing::Json;
using testing::Peer;
using testing::TwoPeers;
using namespace std::chrono_literals;

class RelayConfirmation : public TwoPeers {
 protected:
  void use_relay(const std::string& ann_url) {
    testing::configure_transport(ann.profile, store::TransportMode::ServerOnly, ann_url);
    testing::configure_transport(bob.profile, store::TransportMode::ServerOnly, relay_url);
  }

  // Ann on a relay of its own that keeps at most `share` envelopes from one
  // sender to one recipient.
  void ann_on_relay_with_share(std::int64_t share) {
    peers[0].state->stop_embedded_relay_server();
    start_relay(0, relay::QueueLimits{.max_per_sender_to_recipient = share});
    use_relay(relay_url);
    ann.sync();
    ASSERT_TRUE(eventually_under_load([&] { return ann.relay_connected(); }));
  }
  void edit(const std::string& id, const std::string& text) {
    ann.command("edit_dm_message", {{"peerId", bob.id()}, {"msgId", id}, {"newText", text}});
  }

  // A live connection replaced by one that takes everything and never
  // answers, as a relay that hangs or a program about to die.
  static UnboundedReceiver<net::RelayWsOutbound> silent_connection(Peer& peer) {
    peer.state().stop_client_transports();
    auto [shutdown_tx, shutdown_rx] = make_watch(false);
    auto [outbound_tx, outbound_rx] = make_unbounded_queue<net::RelayWsOutbound>();
    (*peer.state().relay_ws->lock())->emplace(net::RelayWsHandle{std::move(shutdown_tx), std::move(outbound_tx)});
    **peer.state().relay_status->lock() = RelayStatus{.state = "connected", .error = std::nullopt};
    return std::move(outbound_rx);
  }
  UnboundedReceiver<net::RelayWsOutbound> silent_connection() { return silent_connection(ann); }
  // The peer's loop reading what the test hands it as its connection's
  // reports, as the relay would send them; its answers to the relay go nowhere.
  UnboundedSender<net::RelayConnectionEvent> loop_fed_by_hand(Peer& peer) {
    auto [events_tx, events_rx] = make_unbounded_queue<net::RelayConnectionEvent>();
    auto [answers_tx, answers_rx] = make_unbounded_queue<net::RelayWsOutbound>();
    answers_.push_back(std::move(answers_rx));
    spawn_main_relay_loop(peers.executor(),
                          MainRelayLoop::of(peer.state(), peer.events, peer.state().transport_stops->load(),
                                            net::EnvelopeAnswers(std::move(answers_tx)), std::move(events_rx)));
    return std::move(events_tx);
  }
  UnboundedSender<net::RelayConnectionEvent> bob_loop_fed_by_hand() { return loop_fed_by_hand(bob); }
  // Ann on a silent connection whose reports the test hands her loop, the
  // room retry far off, and `text` sent and taken by that connection.
  struct RoadFedByHand {
    UnboundedReceiver<net::RelayWsOutbound> road;
    UnboundedSender<net::RelayConnectionEvent> reports;
    std::string first_id;
  };
  RoadFedByHand ann_on_a_road_fed_by_hand(const std::string& text) {
    use_relay(relay_url);
    connect_both();
    ann.state().transport_settings.relay_room_retry_first = 1h;
    ann.state().transport_settings.relay_room_retry_last = 1h;
    RoadFedByHand fed{.road = silent_connection(), .reports = loop_fed_by_hand(ann), .first_id = {}};
    fed.first_id = send(text)["id"];
    EXPECT_TRUE(eventually_under_load([&] { return taken_by(fed.road) > 0; })) << "the connection takes it";
    return fed;
  }
  static std::vector<crypto::WireEnvelope> envelopes_taken_by(UnboundedReceiver<net::RelayWsOutbound>& road) {
    std::vector<crypto::WireEnvelope> taken;
    while (auto item = road.try_receive()) {
      if (auto* live = std::get_if<net::RelayWsOutbound::LiveEnvelope>(&item->value)) taken.push_back(live->envelope);
    }
    return taken;
  }
  std::vector<UnboundedReceiver<net::RelayWsOutbound>> answers_;
  static std::size_t taken_by(UnboundedReceiver<net::RelayWsOutbound>& road) {
    std::size_t count = 0;
    while (road.try_receive()) ++count;
    return count;
  }

  Json send_file(const std::vector<std::uint8_t>& bytes) {
    return ann.command("send_dm_rich", {{"peerId", bob.id()},
                                        {"text", "the file"},
                                        {"attachment",
                                         {{"filename", "f.bin"},
                                          {"mime_type", "application/octet-stream"},
                                          {"data_b64", base64::encode(bytes)}}}});
  }
  std::size_t ann_chunks_left(const std::string& id) {
    auto vault = ann.state().vault->lock();
    return store::outgoing_chunks_left(**vault, id).value_or(std::vector<std::uint16_t>(99)).size();
  }
  // Ann's mark claims the file went out while the relay has not yet taken
  // all of it; read under one hold of her vault.
  bool ann_claims_too_much(const std::string& id) {
    auto vault = ann.state().vault->lock();
    const bool chunks_left = !store::outgoing_chunks_left(**vault, id).value_or(std::vector<std::uint16_t>{}).empty();
    for (auto& message : store::list_messages(**vault, bob.id(), 500).value_or(std::vector<store::StoredMessage>{})) {
      if (message.id == id) {
        return chunks_left && message.delivery_state != store::DeliveryState::EncryptedLocal &&
               message.delivery_state != store::DeliveryState::Failed;
      }
    }
    return false;
  }
  std::optional<std::vector<std::uint8_t>> bob_file(const std::string& attachment_id) {
    auto vault = bob.state().vault->lock();
    auto stored = store::get_attachment_bytes(**vault, attachment_id);
    if (!stored) return std::nullopt;
    return std::vector<std::uint8_t>(stored->content.begin(), stored->content.end());
  }
};

// Bob is away and Ann's share of his queue is full: the relay refuses two
// messages, then an edit and a deletion of messages it had taken, and a new
// disappearing timer. Each send answers as its message is handed over; the
// relay's answer follows as a page event that changes its mark, and a
// refusal leaves the message waiting, never failed, since it goes again by
// itself. Nothing is lost: once Bob drains his queue, all of it reaches
// him, once.
TEST_F(RelayConfirmation, WhatTheRelayHasNoRoomForReachesThePeerOnceItHasRoom) {
  constexpr std::size_t kShare = 4;
  ASSERT_NO_FATAL_FAILURE(ann_on_relay_with_share(kShare));

  std::vector<std::string> ids;
  for (std::size_t i = 0; i < kShare + 2; ++i) {
    const Json sent = send("message " + std::to_string(i));
    EXPECT_NE(sent["delivery_state"], "failed") << i;
    ids.push_back(sent["id"]);
  }
  // A refused message the flush tries again meanwhile is refused again, so
  // wait for a moment that shows the relay refused: the share is full.
  const auto full_for_bob = [&] {
    const auto full = ann.state().full_relay_queues->peers();
    return std::ranges::find(full, bob.id()) != full.end();
  };
  ASSERT_TRUE(eventually_under_load([&] {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (ann_state_of(ids[i]) != (i < kShare ? "sent_via_relay" : "encrypted_local")) return false;
    }
    return pending_for(bob) == kShare && full_for_bob();
  }));
  EXPECT_EQ(ann.outgoing_in_state("failed"), 0u);
  EXPECT_EQ(ann.count_changes_of_kind("delivery_failed"), 0u);
  edit(ids[0], "edited while refused");
  ann.command("delete_dm_message", {{"peerId", bob.id()}, {"msgId", ids[1]}});
  ann.command("set_dm_disappearing_timer", {{"peerId", bob.id()}, {"ttlSecs", 3600}});
  EXPECT_EQ(ann_kept_changes(), 3u) << "refused changes stay kept";

  bob.sync();
  ASSERT_TRUE(eventually_under_load([&] {
    const auto edited = bob_copy_of(ids[0]);
    const auto deleted = bob_copy_of(ids[1]);
    const auto ann_at_bob = bob.profile.contact(ann.id());
    return edited && edited->text == "edited while refused" && deleted && deleted->is_deleted &&
           ann_at_bob && ann_at_bob->disappearing_ttl_secs == 3600 && bob.stored_incoming() == ids.size();
  }));
  EXPECT_TRUE(eventually_under_load([&] { return ann_kept_changes() == 0 && pending_for(bob) == 0; }));
  auto texts = bob.received_texts();
  EXPECT_EQ(texts.size(), ids.size()) << "every message once";
  EXPECT_EQ(bob.count_changes_of_kind("edit"), 1u);
  EXPECT_EQ(bob.count_changes_of_kind("delete"), 1u);
  EXPECT_EQ(bob.count_changes_of_kind("timer"), 1u);
}

// Carol is away and Ann's share of her queue is full: the relay refuses
// more messages to Carol than a flush sends at once. The ones Ann writes Bob
// afterwards, while her road is down, still reach him as soon as it is up,
// and Carol's stay queued.
TEST_F(RelayConfirmation, MessagesRefusedForOnePeerNeverHoldBackAnothers) {
  constexpr std::size_t kShare = 2;
  constexpr std::size_t kRefused = kAutoFlushBatch + 1;
  const auto carol = testing::make_profile("Carol");
  testing::add_contact(ann.profile, *carol);
  ASSERT_NO_FATAL_FAILURE(ann_on_relay_with_share(kShare));
  for (std::size_t i = 0; i < kShare + kRefused; ++i) {
    ann.command("send_message", {{"peerId", carol->peer_id}, {"text", "for Carol " + std::to_string(i)}});
  }
  const std::string carol_queued = "peer_id = '" + carol->peer_id + "' AND delivery_state IN ('encrypted_local', 'failed')";
  // The relay answers after each send has answered: wait until all of it has.
  ASSERT_TRUE(eventually_under_load([&] { return ann.count_messages(carol_queued) == kRefused; }))
      << ann.count_messages(carol_queued);

  ann.state().stop_client_transports();
  for (int i = 0; i < 3; ++i) recorded_message(ann, bob, "for Bob " + std::to_string(i));
  bob.sync();
  ann.sync();
  EXPECT_TRUE(eventually_under_load([&] { return bob.stored_incoming() == 3; })) << bob.stored_incoming();
  EXPECT_EQ(ann.count_messages(carol_queued), kRefused);
}

// Bob is away and the relay takes only Ann's share of his queue: the
// message announcing a file and its first chunks, not the rest. Ann's
// message is not sent while chunks are missing, not even after her roads
// restart, and once Bob drains his queue the rest follows until he holds
// the whole file.
TEST_F(RelayConfirmation, AFileTheRelayTookOnlyPartOfReachesThePeerWholeAndIsSentOnlyThen) {
  constexpr std::size_t kShare = 4;
  constexpr std::size_t kChunks = 8;
  ASSERT_NO_FATAL_FAILURE(ann_on_relay_with_share(kShare));

  std::vector<std::uint8_t> file(kChunks * crypto::AttachmentPayload::kChunkBytes);
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(i * 31 + i / 4096);
  const Json sent = send_file(file);
  const std::string id = sent["id"];
  const std::string attachment_id = sent["attachment"]["attachment_id"];
  EXPECT_EQ(sent["delivery_state"], "encrypted_local");
  ASSERT_TRUE(eventually_under_load([&] { return ann_chunks_left(id) == kChunks - (kShare - 1); }))
      << "the relay took the message and " << kShare - 1 << " chunks";
  EXPECT_EQ(ann_state_of(id), "encrypted_local");
  // Ann's program restarts its roads meanwhile: the vault alone knows what is missing.
  ann.state().stop_client_transports();
  ann.sync();
  ASSERT_TRUE(eventually_under_load([&] { return ann.relay_connected(); }));

  bob.sync();
  bool claimed_too_much = false;
  ASSERT_TRUE(eventually_under_load([&] {
    claimed_too_much = claimed_too_much || ann_claims_too_much(id);
    return bob_file(attachment_id) == file && ann_state_of(id) == "delivered";
  })) << ann_state_of(id) << ", chunks left " << ann_chunks_left(id);
  EXPECT_FALSE(claimed_too_much);
  EXPECT_EQ(ann_chunks_left(id), 0u);
  EXPECT_EQ(bob.stored_incoming(), 1u);
  // Ann's page heard the count go up, never the same twice, to the whole
  // file; Bob's whole-file receipt may come before the relay's last
  // confirmations and take the count there at once.
  std::vector<std::uint32_t> counted;
  for (const auto& [name, payload] : ann.emitter->events()) {
    if (name != event::kUploadProgress) continue;
    const Json progress = Json::parse(payload);
    EXPECT_EQ(progress["message_id"], id);
    EXPECT_EQ(progress["total"], kChunks);
    counted.push_back(progress["confirmed"]);
  }
  ASSERT_FALSE(counted.empty());
  EXPECT_EQ(std::ranges::adjacent_find(counted, std::greater_equal<>{}), counted.end()) << ::testing::PrintToString(counted);
  EXPECT_EQ(counted.back(), kChunks);
}

// A stop ends Ann's session while the relay's refusal of her message is on
// its way, and the next session sends the same envelope again. The late
// refusal, read by the ended session's loop, takes nothing of the next
// session's: that session's own refusal has the message tried again.
TEST_F(RelayConfirmation, ARefusalForAnEndedSessionLeavesTheNextSessionToItsOwnAnswer) {
  using E = net::RelayConnectionEvent;
  use_relay(relay_url);
  connect_both();
  // The ended session's loop would wait long before trying again, as it
  // ends with its connection.
  ann.state().transport_settings.relay_room_retry_first = 1h;
  ann.state().transport_settings.relay_room_retry_last = 1h;
  auto ended = loop_fed_by_hand(ann);
  auto road = silent_connection();
  ann.state().transport_settings.relay_room_retry_first = 1ms;
  ann.state().transport_settings.relay_room_retry_last = 4ms;
  auto reports = loop_fed_by_hand(ann);
  reports.send(E{E::Connected{}});
  const std::string id = send("hello")["id"];
  ASSERT_TRUE(eventually_under_load([&] { return taken_by(road) > 0; }));

  ended.send(E{E::EnvelopeNotQueued{id, bob.id()}});
  // The ended loop read the refusal once it stored what came after it.
  ended.send(E{E::IncomingEnvelope{message(bob, ann, "after the refusal")}});
  ASSERT_TRUE(eventually_under_load([&] { return ann.stored_incoming() == 1; }));
  reports.send(E{E::EnvelopeNotQueued{id, bob.id()}});
  EXPECT_TRUE(eventually_under_load([&] {
    return std::ranges::any_of(envelopes_taken_by(road), [&](const auto& envelope) { return envelope.id == id; });
  })) << "the message goes again";
}

// Bob is away while Ann sends a file, and the relay takes all of it, so the
// file reads sent. Bob comes back on a slow road: the message announcing
// the file reaches him long before its chunks do. Ann's file reads
// delivered only once Bob holds it whole.
TEST_F(RelayConfirmation, AFileReadsDeliveredOnlyOnceThePeerHoldsItWhole) {
  constexpr std::size_t kChunks = 8;
  use_relay(relay_url);
  connect_both();
  bob.state().stop_client_transports();

  std::vector<std::uint8_t> file(kChunks * crypto::AttachmentPayload::kChunkBytes);
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
  const Json sent = send_file(file);
  const std::string id = sent["id"];
  const std::string attachment_id = sent["attachment"]["attachment_id"];
  ASSERT_TRUE(eventually_under_load([&] { return ann_state_of(id) == "sent_via_relay"; })) << ann_state_of(id);

  // About ten seconds for the chunks, a moment for the announcement before them.
  const net::testing::SlowLinkProxy slow_road((**peers[0].state->embedded_relay.lock())->port(),
                                              {.bytes_per_second = 64 * 1024});
  testing::configure_transport(bob.profile, store::TransportMode::ServerOnly,
                               fmt::format("http://127.0.0.1:{}", slow_road.port()));
  bob.sync();
  bool delivered_early = false;
  ASSERT_TRUE(eventually_under_load(
      [&] {
        const bool delivered = ann_state_of(id) == "delivered";
        delivered_early = delivered_early || (delivered && bob_file(attachment_id) != file);
        return delivered && bob_file(attachment_id) == file;
      },
      120s))
      << ann_state_of(id);
  EXPECT_FALSE(delivered_early) << "the file read delivered while Bob did not hold it whole";
}

// The same slow road, and Bob opens the conversation as soon as the message
// announcing the file is there: Ann's file reads neither delivered nor read
// while Bob does not hold it whole, and read once he does.
TEST_F(RelayConfirmation, AFileOpenedOnASlowRoadReadsReadOnlyOnceThePeerHoldsItWhole) {
  constexpr std::size_t kChunks = 8;
  use_relay(relay_url);
  connect_both();
  const std::string before = send("before the file")["id"];
  ASSERT_TRUE(eventually_under_load([&] { return ann_state_of(before) == "delivered"; }));
  bob.state().stop_client_transports();

  std::vector<std::uint8_t> file(kChunks * crypto::AttachmentPayload::kChunkBytes);
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(i * 13 + i / 4096);
  const Json sent = send_file(file);
  const std::string id = sent["id"];
  const std::string attachment_id = sent["attachment"]["attachment_id"];
  ASSERT_TRUE(eventually_under_load([&] { return ann_state_of(id) == "sent_via_relay"; })) << ann_state_of(id);

  const net::testing::SlowLinkProxy slow_road((**peers[0].state->embedded_relay.lock())->port(),
                                              {.bytes_per_second = 64 * 1024});
  testing::configure_transport(bob.profile, store::TransportMode::ServerOnly,
                               fmt::format("http://127.0.0.1:{}", slow_road.port()));
  bob.sync();
  bool claimed_early = false;
  // Ann's mark of the file, noting one that claims more than Bob holds.
  const auto ann_mark = [&] {
    const std::string state = ann_state_of(id);
    const bool confirmed = state == "delivered" || state == "read";
    const bool whole = bob_file(attachment_id) == file;
    claimed_early = claimed_early || (confirmed && !whole);
    return state;
  };
  ASSERT_TRUE(eventually_under_load([&] {
    (void)ann_mark();
    return bob_copy_of(id).has_value();
  }, 60s));
  bob.command("mark_conversation_read", {{"peerId", ann.id()}});
  EXPECT_TRUE(eventually_under_load([&] { return ann_mark() == "read" && bob_file(attachment_id) == file; },
                                    120s))
      << ann_state_of(id);
  EXPECT_FALSE(claimed_early) << "the file read delivered or read while Bob did not hold it whole";
  EXPECT_EQ(ann_state_of(before), "read");
}

// The connection takes a message and an edit and never answers; Ann's
// program then goes away. The message never read "sent", and after the
// restart both go out: the message, then the edits after it.
TEST_F(RelayConfirmation, WhatWasNeverAnsweredGoesOutAfterARestartAndNeverReadSent) {
  use_relay(relay_url);
  connect_both();
  const std::string earlier = send("earlier")["id"];
  // Settled before the road goes silent, or the new road carries it again.
  ASSERT_TRUE(eventually_under_load([&] { return ann_state_of(earlier) == "delivered"; }));

  auto road = silent_connection();
  auto sending = ann.start_command("send_message", {{"peerId", bob.id()}, {"text", "in flight"}});
  std::size_t taken = 0;
  ASSERT_TRUE(eventually_under_load([&] {
    taken += taken_by(road);
    return taken > 0;
  }));
  EXPECT_EQ(taken, 1u);
  std::string in_flight;
  {
    auto vault = ann.state().vault->lock();
    const auto listed = store::list_messages(**vault, bob.id(), 10);
    ASSERT_TRUE(listed && !listed->empty());
    in_flight = listed->back().id;
  }
  EXPECT_EQ(ann_state_of(in_flight), "encrypted_local") << "handed over is not sent";
  edit(earlier, "earlier, edited");
  edit(in_flight, "in flight, edited");
  EXPECT_EQ(ann_kept_changes(), 2u);

  // Gone without the answer: nothing more than the vault on disk is left.
  ann.state().stop_client_transports();
  ASSERT_EQ(sending.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(ann_state_of(in_flight), "encrypted_local");

  ann.sync();
  ASSERT_TRUE(eventually_under_load([&] {
    const auto first = bob_copy_of(earlier);
    const auto second = bob_copy_of(in_flight);
    return first && first->text == "earlier, edited" && second && second->text == "in flight, edited";
  }));
  EXPECT_TRUE(eventually_under_load([&] { return ann_state_of(in_flight) == "delivered" && ann_kept_changes() == 0; }));
  EXPECT_EQ(bob.stored_incoming(), 2u);
}

// A send or retry answers as soon as its message is stored and handed over,
// even to a road that never answers (it used to wait up to 15 s for the
// relay): the message reads waiting, not sent, until the relay's answer,
// which the next session brings.
TEST_F(RelayConfirmation, ASendAnswersOnceHandedOverEvenWhenTheRelayNeverAnswers) {
  use_relay(relay_url);
  connect_both();
  auto road = silent_connection();
  std::vector<std::string> ids;
  for (const std::string name : {"send_message", "send_dm_rich", "retry_dm_message"}) {
    const Json args = name == "retry_dm_message" ? Json{{"peerId", bob.id()}, {"msgId", ids.back()}}
                                                 : Json{{"peerId", bob.id()}, {"text", name}};
    auto answer = ann.start_command(name, args);
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready) << name << " waits for the relay";
    const Json sent = testing::success_value(name, answer.get());
    EXPECT_EQ(sent["delivery_state"], "encrypted_local") << name;
    ids.push_back(sent["id"]);
  }
  // Each is handed over beside its answer.
  std::size_t taken = 0;
  EXPECT_TRUE(eventually_under_load([&] {
    taken += taken_by(road);
    return taken >= 3;
  })) << taken;
  EXPECT_EQ(taken, 3u);

  ann.state().stop_client_transports();
  ann.sync();
  ASSERT_TRUE(eventually_under_load([&] {
    return ann_state_of(ids[0]) == "delivered" && ann_state_of(ids[1]) == "delivered";
  })) << ann_state_of(ids[0]) << ", " << ann_state_of(ids[1]);
  EXPECT_EQ(bob.stored_incoming(), 2u);
}

// The road to the relay goes silent: Ann's program notices without a word
// from the relay, says so, and what the dead session had not confirmed
// (a message and an edit) goes out on the next one.
TEST_F(RelayConfirmation, ASilentRoadIsNoticedAndWhatItSwallowedGoesOutOnTheNextSession) {
  const std::uint16_t relay_port = static_cast<std::uint16_t>(std::stoi(relay_url.substr(relay_url.rfind(':') + 1)));
  testing::CuttingProxy proxy(relay_port);
  ann.state().transport_settings.relay_client.timing.answer_timeout = 1s;
  use_relay("http://127.0.0.1:" + std::to_string(proxy.port()));
  connect_both();
  const std::string earlier = send("earlier")["id"];
  ASSERT_TRUE(eventually_under_load([&] { return bob_copy_of(earlier).has_value(); }));

  proxy.mute_open_connections();
  auto sending = ann.start_command("send_message", {{"peerId", bob.id()}, {"text", "into the silence"}});
  edit(earlier, "edited into the silence");
  ASSERT_TRUE(eventually_under_load([&] { return !ann.relay_connected(); })) << "the dead road is noticed";
  ASSERT_EQ(sending.wait_for(30s), std::future_status::ready);
  EXPECT_NE(testing::success_value("send_message", sending.get())["delivery_state"], "sent_via_relay");

  ASSERT_TRUE(eventually_under_load([&] {
    const auto edited = bob_copy_of(earlier);
    return edited && edited->text == "edited into the silence" && bob.received_texts().size() == 2;
  }));
  EXPECT_TRUE(ann.relay_connected());
  EXPECT_TRUE(eventually_under_load([&] { return ann_kept_changes() == 0; }));
}

// Ann wrote past the room kept for Bob, so her last messages wait unsealed;
// room comes back while they still wait, and she writes once more. Her
// relay takes her envelopes as fast as it confirms them: they leave in the
// order she wrote them, the new message last.
TEST_F(RelayConfirmation, ANewMessageGoesBehindTheOnesWaitingForRoom) {
  use_relay(relay_url);
  connect_both();
  auto road = silent_connection();
  auto reports = loop_fed_by_hand(ann);
  std::vector<std::string> written;
  for (std::int64_t i = 0; i < store::kMaxKeptMessageEnvelopes + 5; ++i) {
    written.push_back(recorded_message(ann, bob, "waiting " + std::to_string(i)).message.id);
  }
  const std::string confirmed = written.front();
  {
    auto vault = ann.state().vault->lock();
    ASSERT_TRUE(store::mark_confirmed_by_relay(**vault, bob.id(), confirmed));
  }
  written.erase(written.begin());
  written.push_back(send("written last")["id"]);

  std::vector<std::string> taken;
  std::set<std::string> seen;
  ASSERT_TRUE(eventually_under_load([&] {
    for (const auto& envelope : envelopes_taken_by(road)) {
      if (seen.insert(envelope.id).second) taken.push_back(envelope.id);
      reports.send(net::RelayConnectionEvent{net::RelayConnectionEvent::EnvelopeQueued{envelope.id, bob.id()}});
    }
    return std::ranges::count_if(taken, [&](const std::string& id) { return id != confirmed; }) >=
           static_cast<std::ptrdiff_t>(written.size());
  }, 120s)) << taken.size() << " of " << written.size() << " taken";
  // A flush may have handed the oldest over before it was marked confirmed:
  // then it went first, still in order.
  if (!taken.empty() && taken.front() == confirmed) taken.erase(taken.begin());
  EXPECT_EQ(taken, written);
}

// The relay refused Ann's message for want of room at Bob's, and she
// writes another before it went again: the new one waits behind it rather
// than overtake it, and once Bob comes online both go, in the order she
// wrote them.
TEST_F(RelayConfirmation, ANewMessageWaitsBehindOneTheRelayRefused) {
  using E = net::RelayConnectionEvent;
  auto [road, reports, refused] = ann_on_a_road_fed_by_hand("refused");
  ASSERT_FALSE(HasFatalFailure());
  reports.send(E{E::EnvelopeNotQueued{refused, bob.id()}});
  ASSERT_TRUE(eventually_under_load([&] {
    const auto full = ann.state().full_relay_queues->peers();
    return std::ranges::find(full, bob.id()) != full.end();
  }));

  const Json newer = send("written after the refusal");
  EXPECT_EQ(newer["delivery_state"], "encrypted_local");
  reports.send(E{E::PeerPresence{bob.id(), true}});
  std::vector<std::string> taken;
  ASSERT_TRUE(eventually_under_load([&] {
    for (const auto& envelope : envelopes_taken_by(road)) taken.push_back(envelope.id);
    return taken.size() >= 2;
  })) << taken.size();
  EXPECT_EQ(taken, (std::vector<std::string>{refused, newer["id"]}));
}

// The connection ended before the relay answered Ann's message: that says
// nothing of the room at Bob's, so her next message takes its own road at
// once rather than waiting for the next session's flush.
// The relay refused Ann's message to Bob; then another contact comes
// online. That says nothing of Bob's room: his message is tried again after
// a while all the same, and again while it waits, with no further sign.
TEST_F(RelayConfirmation, WhatWaitsForRoomIsTriedAgainWhateverAnotherContactDid) {
  use_relay(relay_url);
  connect_both();
  ann.state().transport_settings.relay_room_retry_first = 20ms;
  ann.state().transport_settings.relay_room_retry_last = 100ms;
  auto road = silent_connection();
  auto reports = loop_fed_by_hand(ann);
  const std::string id = send("for Bob")["id"];
  ASSERT_TRUE(eventually_under_load([&] { return taken_by(road) > 0; }));
  reports.send(net::RelayConnectionEvent{net::RelayConnectionEvent::EnvelopeNotQueued{id, bob.id()}});
  ASSERT_TRUE(eventually_under_load([&] { return ann.state().full_relay_queues->waits(bob.id()); }));
  reports.send(net::RelayConnectionEvent{net::RelayConnectionEvent::PeerPresence{"quor_carol", true}});

  std::size_t attempts = 0;
  EXPECT_TRUE(eventually_under_load([&] {
    for (const auto& envelope : envelopes_taken_by(road)) {
      if (envelope.id != id) continue;
      ++attempts;
      reports.send(net::RelayConnectionEvent{net::RelayConnectionEvent::EnvelopeNotQueued{id, bob.id()}});
    }
    return attempts >= 3;
  })) << attempts << " attempts";
  EXPECT_EQ(ann_state_of(id), "encrypted_local");
}

TEST_F(RelayConfirmation, AMessageThatNeverReachedTheRelayHoldsNothingBehindIt) {
  using E = net::RelayConnectionEvent;
  auto [road, reports, unanswered] = ann_on_a_road_fed_by_hand("unanswered");
  ASSERT_FALSE(HasFatalFailure());
  reports.send(E{E::EnvelopeNotQueued{unanswered, bob.id(), E::NotTaken::NotReached}});
  // Read once what comes after it is stored.
  reports.send(E{E::IncomingEnvelope{message(bob, ann, "after the lost answer")}});
  ASSERT_TRUE(eventually_under_load([&] { return ann.stored_incoming() == 1; }));
  EXPECT_TRUE(ann.state().full_relay_queues->peers().empty());

  const std::string newer = send("written after it")["id"];
  EXPECT_TRUE(eventually_under_load([&] {
    return std::ranges::any_of(envelopes_taken_by(road), [&](const auto& envelope) { return envelope.id == newer; });
  })) << "the new message goes its own road";
}

// The relay's answer to Ann was lost, so her message went again and Bob
// dropped the copy: he answers it with its receipt again, and Ann's message
// does not stay "sent".
TEST_F(RelayConfirmation, AMessageDeliveredAgainIsAnsweredWithItsReceiptAgain) {
  use_relay(relay_url);
  connect_both();
  const std::string id = send("twice")["id"];
  ASSERT_TRUE(eventually_under_load([&] { return ann_state_of(id) == "delivered"; }));
  {
    auto vault = ann.state().vault->lock();
    ASSERT_TRUE(store::sql::execute((*vault)->connection(),
                                    "UPDATE messages SET delivery_state = 'encrypted_local' WHERE id = ?1", id));
  }
  ann.state().stop_client_transports();
  ann.sync();
  ASSERT_TRUE(eventually_under_load([&] { return ann_state_of(id) == "delivered"; })) << ann_state_of(id);
  EXPECT_EQ(bob.stored_incoming(), 1u);
}

// Bob's receipt went into a road that died before the relay answered (a
// relay crash): it stays kept in his vault and goes with his next session,
// so Ann's message does not stay "sent".
TEST_F(RelayConfirmation, AReceiptTheRoadSwallowedGoesOutOnTheNextSession) {
  use_relay(relay_url);
  connect_both();
  auto road = silent_connection(bob);
  auto reports = bob_loop_fed_by_hand();
  const auto envelope = message(ann, bob, "while Bob's road dies");
  reports.send(net::RelayConnectionEvent{net::RelayConnectionEvent::IncomingEnvelope{envelope}});
  ASSERT_TRUE(eventually_under_load([&] { return taken_by(road) == 1; })) << "the receipt went into the silence";
  EXPECT_EQ(ann_state_of(envelope.id), "sent_via_relay");

  bob.state().stop_client_transports();
  bob.sync();
  EXPECT_TRUE(eventually_under_load([&] { return ann_state_of(envelope.id) == "delivered"; })) << ann_state_of(envelope.id);
}

// A polling session reports what it could not acknowledge on every poll:
// Bob answers the first delivery, and a repeat after its receipt was
// confirmed once more, however often the repeats come.
TEST_F(RelayConfirmation, RepeatedDeliveriesAreAnsweredAtMostOnceMore) {
  use_relay(relay_url);
  connect_both();
  auto road = silent_connection(bob);
  auto reports = bob_loop_fed_by_hand();
  const auto envelope = message(ann, bob, "reported on every poll");
  const auto deliver = [&] {
    reports.send(net::RelayConnectionEvent{net::RelayConnectionEvent::IncomingEnvelope{envelope}});
  };
  deliver();
  std::vector<crypto::WireEnvelope> receipts;
  ASSERT_TRUE(eventually_under_load([&] {
    for (auto& taken : envelopes_taken_by(road)) receipts.push_back(std::move(taken));
    return receipts.size() == 1;
  }));
  for (int i = 0; i < 5; ++i) deliver();  // while the receipt is unanswered: it will go anyway
  reports.send(net::RelayConnectionEvent{net::RelayConnectionEvent::EnvelopeQueued{receipts[0].id, ann.id()}});
  for (int i = 0; i < 10; ++i) deliver();
  // Handled in order: a marker message after the repeats shows they were all read.
  const auto marker = message(ann, bob, "marker");
  reports.send(net::RelayConnectionEvent{net::RelayConnectionEvent::IncomingEnvelope{marker}});
  ASSERT_TRUE(eventually_under_load([&] { return bob.stored_incoming() == 2; }));
  ASSERT_TRUE(eventually_under_load([&] {
    for (auto& taken : envelopes_taken_by(road)) receipts.push_back(std::move(taken));
    return receipts.size() >= 3;
  }));
  EXPECT_EQ(receipts.size(), 3u) << "the first answer, one repeat's, the marker's";
}

// Bob reads Ann's message while no road works: his read receipt is kept and
// reaches Ann once the relay is back, so her message reads "read".
TEST_F(RelayConfirmation, AReadReceiptMadeWhileTheRoadIsDownGoesWhenItComesBack) {
  use_relay(relay_url);
  connect_both();
  const std::string id = send("read me")["id"];
  ASSERT_TRUE(eventually_under_load([&] { return ann_state_of(id) == "delivered"; }));
  const auto relay_port = static_cast<std::uint16_t>(std::stoi(relay_url.substr(relay_url.rfind(':') + 1)));
  peers[0].state->stop_embedded_relay_server();
  ASSERT_TRUE(eventually_under_load([&] { return !ann.relay_connected() && !bob.relay_connected(); }));

  bob.command("mark_conversation_read", {{"peerId", ann.id()}});
  EXPECT_EQ(ann_state_of(id), "delivered");
  start_relay(relay_port);
  EXPECT_TRUE(eventually_under_load([&] { return ann_state_of(id) == "read"; })) << ann_state_of(id);
}

// ---- a relay whose share is full, however long ----

class FullRelayShare : public RelayConfirmation {
 protected:
  // Ann and Bob on a relay that keeps at most `share` envelopes from one
  // sender to one recipient.
  void both_on_relay_with_share(std::int64_t share) {
    peers[0].state->stop_embedded_relay_server();
    start_relay(0, relay::QueueLimits{.max_per_sender_to_recipient = share});
    use_relay(relay_url);
    connect_both();
  }
  // Sends every text from its peer, `at_once` commands of each at a time,
  // both peers at once; every send answers.
  static void send_all(const std::vector<std::pair<Peer*, Peer*>>& roads, int count, int at_once,
                       const std::string& label) {
    for (int sent = 0; sent < count; sent += at_once) {
      std::vector<std::future<CommandAnswer>> answers;
      for (int i = sent; i < std::min(count, sent + at_once); ++i) {
        for (const auto& [from, to] : roads) {
          answers.push_back(from->start_command(
              "send_message", {{"peerId", to->id()}, {"text", label + " " + from->profile.name + " " + std::to_string(i)}}));
        }
      }
      for (auto& answer : answers) {
        ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
        ASSERT_TRUE(answer.get().has_value());
      }
    }
  }
  static std::size_t notices(Peer& peer) {
    return peer.count_messages("proof_json LIKE '%\"" + std::string(store::kUnreadableNoticeProtocol) + "\"%'");
  }
  static std::size_t confirmed_by_peer(Peer& peer) {
    return peer.outgoing_in_state("delivered") + peer.outgoing_in_state("read");
  }
  // Messages of `peer` whose mark read failed after it read sent: a refusal
  // of a later copy that took back what the relay had confirmed.
  static std::size_t marks_taken_back(Peer& peer) {
    std::set<std::string> sent;
    std::size_t taken_back = 0;
    for (const auto& [name, payload] : peer.emitter->events()) {
      if (name != event::kDmMutated) continue;
      const Json change = Json::parse(payload);
      if (change["kind"] == "delivery_sent") sent.insert(change["msg_id"].get<std::string>());
      if (change["kind"] == "delivery_failed" && sent.contains(change["msg_id"].get<std::string>())) ++taken_back;
    }
    return taken_back;
  }
};

// Two friends who talk fast on a relay that keeps only a small share of
// what one sends the other: each sends 40 at a time, both at once, then Ann
// sends a burst. The relay refuses again and again, yet every attempt
// sends the bytes sealed first and only so many wait sealed, so neither
// ever meets an envelope it cannot read: every message arrives once, no
// notice appears, no mark is taken back, and in the end every message reads
// delivered.
TEST_F(FullRelayShare, FastTalkBothWaysAndABurstLoseNothing) {
  constexpr int kEachWay = 1'000;
  constexpr int kBurst = 200;
  ASSERT_NO_FATAL_FAILURE(both_on_relay_with_share(20));

  ASSERT_NO_FATAL_FAILURE(send_all({{&ann, &bob}, {&bob, &ann}}, kEachWay, 40, "talk"));
  ASSERT_NO_FATAL_FAILURE(send_all({{&ann, &bob}}, kBurst, kBurst, "burst"));

  constexpr std::size_t kToBob = kEachWay + kBurst;
  constexpr std::size_t kToAnn = kEachWay;
  ASSERT_TRUE(eventually_under_load(
      [&] { return bob.stored_incoming() >= kToBob && ann.stored_incoming() >= kToAnn; }, 300s))
      << "Bob holds " << bob.stored_incoming() << " of " << kToBob << ", Ann " << ann.stored_incoming() << " of "
      << kToAnn << "; notices " << notices(bob) << " / " << notices(ann);
  EXPECT_TRUE(eventually_under_load(
      [&] { return confirmed_by_peer(ann) == kToBob && confirmed_by_peer(bob) == kToAnn; }, 120s))
      << confirmed_by_peer(ann) << " / " << confirmed_by_peer(bob);
  EXPECT_EQ(notices(ann), 0u);
  EXPECT_EQ(notices(bob), 0u);
  EXPECT_EQ(bob.stored_incoming(), kToBob) << "every message once";
  EXPECT_EQ(ann.stored_incoming(), kToAnn);
  EXPECT_EQ(bob.received_texts().size(), kToBob);
  EXPECT_EQ(ann.received_texts().size(), kToAnn);
  EXPECT_EQ(marks_taken_back(ann), 0u);
  EXPECT_EQ(marks_taken_back(bob), 0u);
}

// Bob is away while Ann writes him more than the relay keeps of hers,
// texts and a file: the relay refuses again and again, and the program
// sends it all again by itself, so nothing reads failed and the page is
// told of no failure. Once Bob is back, everything reads delivered.
TEST_F(FullRelayShare, NothingTheProgramSendsAgainByItselfReadsFailed) {
  constexpr int kShare = 6;
  constexpr int kTexts = 2 * kShare;
  ASSERT_NO_FATAL_FAILURE(both_on_relay_with_share(kShare));
  bob.state().stop_client_transports();

  ASSERT_NO_FATAL_FAILURE(send_all({{&ann, &bob}}, kTexts, kTexts, "while away"));
  std::vector<std::uint8_t> file(3 * crypto::AttachmentPayload::kChunkBytes);
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(i * 5 + i / 4096);
  const std::string attachment_id = send_file(file)["attachment"]["attachment_id"];
  bool failed_seen = false;
  const auto full_for_bob = [&] {
    failed_seen = failed_seen || ann.outgoing_in_state("failed") > 0;
    const auto full = ann.state().full_relay_queues->peers();
    return std::ranges::find(full, bob.id()) != full.end() && pending_for(bob) == kShare;
  };
  ASSERT_TRUE(eventually_under_load(full_for_bob)) << "the relay refused";
  EXPECT_FALSE(failed_seen);
  EXPECT_EQ(ann.count_changes_of_kind("delivery_failed"), 0u);

  bob.sync();
  ASSERT_TRUE(eventually_under_load([&] {
    failed_seen = failed_seen || ann.outgoing_in_state("failed") > 0;
    return confirmed_by_peer(ann) == kTexts + 1 && bob_file(attachment_id) == file;
  }, 120s)) << confirmed_by_peer(ann) << " of " << kTexts + 1 << " delivered";
  EXPECT_FALSE(failed_seen);
  EXPECT_EQ(ann.count_changes_of_kind("delivery_failed"), 0u);
  EXPECT_EQ(bob.stored_incoming(), static_cast<std::size_t>(kTexts + 1));
}

// Bob is away and his share of the relay stays full while Ann writes: the
// relay refuses more than a thousand of her attempts. When Bob returns, he
// reads every message, and no notice appears.
TEST_F(FullRelayShare, AContactWhoReturnsAfterAThousandRefusalsGetsEveryMessage) {
  constexpr int kWhileAway = 300;
  constexpr std::size_t kRefusals = 1'200;
  use_relay(relay_url);
  connect_both();
  const std::string hello = send("hello")["id"];
  bob.command("send_message", {{"peerId", ann.id()}, {"text", "hi"}});
  ASSERT_TRUE(eventually_under_load([&] { return ann_state_of(hello) == "delivered" && ann.stored_incoming() == 1; }));
  bob.state().stop_client_transports();

  // Ann's relay, played by the test, refuses everything for Bob; it asks
  // her again and again, as hours of backing off would.
  ann.state().transport_settings.relay_room_retry_first = 1ms;
  ann.state().transport_settings.relay_room_retry_last = 4ms;
  auto road = silent_connection();
  auto reports = loop_fed_by_hand(ann);
  reports.send(net::RelayConnectionEvent{net::RelayConnectionEvent::Connected{}});
  ASSERT_NO_FATAL_FAILURE(send_all({{&ann, &bob}}, kWhileAway, 40, "while away"));
  std::size_t refused = 0;
  ASSERT_TRUE(eventually_under_load([&] {
    for (const auto& envelope : envelopes_taken_by(road)) {
      reports.send(net::RelayConnectionEvent{net::RelayConnectionEvent::EnvelopeNotQueued{envelope.id, bob.id()}});
      ++refused;
    }
    return refused >= kRefusals;
  }, 120s)) << refused << " refused";

  ann.state().stop_client_transports();
  ann.sync();
  bob.sync();
  ASSERT_TRUE(eventually_under_load([&] { return bob.stored_incoming() == 1 + kWhileAway; }, 120s))
      << bob.stored_incoming() << " of " << 1 + kWhileAway << "; notices " << notices(bob);
  EXPECT_TRUE(eventually_under_load([&] { return confirmed_by_peer(ann) == 1 + kWhileAway; }, 60s))
      << confirmed_by_peer(ann);
  EXPECT_EQ(notices(bob), 0u);
  EXPECT_EQ(notices(ann), 0u);
}

}  // namespace
}  // namespace quorvane::app
