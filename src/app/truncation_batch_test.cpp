// A contact's flood of edits that waits for Bob's incoming loop is handled
// as one batch: its truncations of the vault's log are gathered into one,
// and the old texts still leave the disk.

#include "app/truncation_batch.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "app/app_testkit.hpp"
#include "app/incoming_loops.hpp"
#include "app/peers_testkit.hpp"
#include "common/sqlite_fault_testkit.hpp"
#include "store/disk_traces_testkit.hpp"
#include "store/incoming_envelopes.hpp"
#include "store/outgoing_messages.hpp"

namespace quorvane::app {
namespace {

namespace kind = crypto::message_kind;

class FloodedLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::introduce(*ann_, *bob_);
    std::optional<store::OutgoingDm> hello;
    if (auto vault = ann_->state->vault->lock()) {
      auto sent = store::encrypt_outgoing_dm_rich(**vault, bob_->peer_id, "the plan", std::nullopt, std::nullopt,
                                                  "local");
      ASSERT_TRUE(sent) << sent.error();
      hello = std::move(*sent);
    }
    ASSERT_TRUE(hello);
    message_id_ = hello->message.id;
    run_loop({hello->envelope.value()});
  }

  crypto::WireEnvelope edit(const std::string& text) {
    auto vault = ann_->state->vault->lock();
    auto envelope = store::encrypt_dm_control_kind(**vault, bob_->peer_id, kind::EditMessage{message_id_, text});
    EXPECT_TRUE(envelope) << envelope.error();
    return *envelope;
  }

  // Bob's incoming loop of a workspace server takes `envelopes`, all
  // waiting when it starts, and ends when they are handled.
  void run_loop(const std::vector<crypto::WireEnvelope>& envelopes) {
    boost::asio::io_context io;
    auto [events_tx, events_rx] = make_unbounded_queue<net::RelayConnectionEvent>();
    auto [outbound_tx, outbound_rx] = make_unbounded_queue<net::RelayWsOutbound>();
    for (const auto& envelope : envelopes) {
      ASSERT_TRUE(events_tx.send(net::RelayConnectionEvent{net::RelayConnectionEvent::IncomingEnvelope{envelope}}));
    }
    { const auto closing = std::move(events_tx); }
    spawn_space_server_loop(io.get_executor(),
                            SpaceServerLoop{.common = LoopCommon::of(*bob_->state, PageEvents(emitter_)),
                                            .main_road = MainRelayRoad::of(*bob_->state, PageEvents(emitter_)),
                                            .answers = net::EnvelopeAnswers(std::move(outbound_tx)),
                                            .events_rx = std::move(events_rx),
                                            .connected = std::make_shared<std::atomic<bool>>(false),
                                            .url = {},
                                            .handovers = nullptr,
                                            .space_resends = nullptr});
    io.run();
  }

  // Only Bob's vault writes while his loop runs.
  int syncs() { return files_.counts()[static_cast<std::size_t>(sqlite::testing::FileCall::Sync)]; }

  sqlite::testing::FailingFileLayer files_;  // before the profiles: their files go through it
  std::unique_ptr<testing::TestProfile> ann_ = testing::make_profile("Ann");
  std::unique_ptr<testing::TestProfile> bob_ = testing::make_profile("Bob");
  std::shared_ptr<testing::RecordingEmitter> emitter_ = std::make_shared<testing::RecordingEmitter>();
  std::string message_id_;
};

// Each side starts from a log just truncated, whose first commit then
// writes a fresh log header.
TEST_F(FloodedLoop, EditsWaitingTogetherPayForOneTruncation) {
  run_loop({edit("edit 0")});
  const crypto::WireEnvelope lone_edit = edit("edit 1");
  int before = syncs();
  run_loop({lone_edit});
  const int one_edit = syncs() - before;
  ASSERT_GT(one_edit, 0) << "an edit alone is truncated from the log";

  std::vector<crypto::WireEnvelope> flood;
  for (int i = 2; i <= 41; ++i) {
    flood.push_back(edit("edit " + std::to_string(i)));
  }
  std::vector<std::uint8_t> first_text;
  {
    auto vault = bob_->state->vault->lock();
    first_text = store::testing::sealed_prefix(**vault, "SELECT body_ciphertext FROM messages WHERE id = '" +
                                                            message_id_ + "'");
  }
  before = syncs();
  run_loop(flood);
  EXPECT_EQ(syncs() - before, one_edit) << "40 edits in one batch, one truncation";
  auto vault = bob_->state->vault->lock();
  EXPECT_FALSE(store::testing::on_disk(**vault, first_text));
  auto stored = store::incoming_message_stored(**vault, ann_->peer_id, message_id_);
  EXPECT_TRUE(stored && *stored);
}

}  // namespace
}  // namespace quorvane::app
