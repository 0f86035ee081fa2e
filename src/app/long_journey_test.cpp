// A long journey with real programs: Bob's program is stopped while Ann
// writes, her road drops in the middle of a file, her program exits and
// starts again, the relay's host restarts on its database, she changes her
// passphrase, and Bob's program starts again. Whatever lay between, every
// item Bob holds ends delivered at Ann, and nothing is left kept.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/cutting_proxy_testkit.hpp"
#include "app/embedded_relay.hpp"
#include "app/restarting_program_testkit.hpp"
#include "common/base64.hpp"
#include "store/attachments.hpp"
#include "store/message_history.hpp"
#include "store/outgoing_chunks.hpp"
#include "store/pending_receipts.hpp"

namespace quorvane::app {
namespace {

using testing::Json;
using testing::RestartingProgram;
using namespace std::chrono_literals;

// The waits are bounds, not timings: three programs restarting on a busy
// machine may take a while.
template <class Condition>
bool eventually_under_load(Condition condition, std::chrono::milliseconds limit = 60s) {
  return quorvane::testing::eventually(std::move(condition), limit);
}

class LongJourney : public ::testing::Test {
 protected:
  void SetUp() override {
    host.start_fresh();
    ASSERT_NO_FATAL_FAILURE(start_relay());
    ann.transports().relay_client.timing.answer_timeout = 1s;  // a dead road is noticed soon
    ann.start_fresh();
    bob.start_fresh();
    ann.add_contact(bob);
    bob.add_contact(ann);
    road.emplace(relay_port);
    ann.use_relay("http://127.0.0.1:" + std::to_string(road->port()));
    bob.use_relay("http://127.0.0.1:" + std::to_string(relay_port));
    ASSERT_TRUE(eventually_under_load([&] { return ann.relay_connected() && bob.relay_connected(); }));
  }

  // Bob's and Ann's programs go first, so their roads end while the relay still answers.
  void TearDown() override {
    bob.stop();
    ann.stop();
  }

  // The host's in-app relay, on the database beside its vault: on a free
  // port the first time, on the same one after. A stopped relay lets its
  // port go soon after, not at once.
  void start_relay() {
    std::expected<EmbeddedRelayUrls, std::string> urls = std::unexpected("not started");
    ASSERT_TRUE(eventually_under_load([&] {
      urls = start_embedded_relay_server(host.state(), host.app().executor(), relay_port, std::nullopt,
                                         EmbeddedRelaySettings{.bind_host = "127.0.0.1"});
      return urls.has_value();
    })) << urls.error();
    relay_port = (**host.state().embedded_relay.lock())->port();
  }
  std::uint64_t relay_queue_for_bob() {
    return (**host.state().embedded_relay.lock())->state().count_pending_envelopes(bob.id()).value_or(99);
  }

  // Ann writes; the message's id.
  std::string send(const std::string& text) {
    const Json sent = ann.ok("send_message", {{"peerId", bob.id()}, {"text", text}});
    return sent.is_object() ? sent["id"].get<std::string>() : std::string();
  }
  // Ann sends a file in chunks; the message's id and the file's.
  std::pair<std::string, std::string> send_file(const std::vector<std::uint8_t>& bytes) {
    const Json sent = ann.ok("send_dm_rich", {{"peerId", bob.id()},
                                              {"text", "the file"},
                                              {"attachment",
                                               {{"filename", "journey.bin"},
                                                {"mime_type", "application/octet-stream"},
                                                {"data_b64", base64::encode(bytes)}}}});
    if (!sent.is_object()) return {};
    return {sent["id"].get<std::string>(), sent["attachment"]["attachment_id"].get<std::string>()};
  }

  static std::vector<store::StoredMessage> conversation(RestartingProgram& holder, const RestartingProgram& other) {
    auto vault = holder.state().vault->lock();
    return store::list_messages(**vault, other.id(), 500).value_or(std::vector<store::StoredMessage>{});
  }
  // Ann's mark of her message as the page reads it; "missing" without one.
  std::string ann_mark(const std::string& id) {
    for (const auto& message : conversation(ann, bob)) {
      if (message.id == id) return std::string(json::enum_name(message.delivery_state));
    }
    return "missing";
  }
  std::size_t ann_chunks_left(const std::string& id) {
    auto vault = ann.state().vault->lock();
    return store::outgoing_chunks_left(**vault, id).value_or(std::vector<std::uint16_t>(99)).size();
  }
  bool bob_holds_all(const std::vector<std::string>& ids) {
    const auto held = conversation(bob, ann);
    return std::ranges::all_of(ids, [&](const std::string& id) {
      return std::ranges::any_of(held, [&](const store::StoredMessage& message) { return message.id == id; });
    });
  }
  bool bob_holds_file(const std::string& attachment_id, const std::vector<std::uint8_t>& file) {
    auto vault = bob.state().vault->lock();
    auto stored = store::get_attachment_bytes(**vault, attachment_id);
    return stored && std::ranges::equal(stored->content, file);
  }
  static std::size_t kept_receipts(RestartingProgram& program) {
    auto vault = program.state().vault->lock();
    return store::list_pending_receipts(**vault, 1000).value_or(std::vector<store::PendingReceipt>(99)).size();
  }
  // Ann's items that read neither delivered nor read, with their marks.
  std::string unconfirmed(const std::vector<std::string>& ids) {
    std::string out;
    for (const auto& id : ids) {
      const std::string mark = ann_mark(id);
      if (mark != "delivered" && mark != "read") out += id + " " + mark + "; ";
    }
    return out;
  }

  std::uint16_t discovery_port = testing::free_udp_port();
  RestartingProgram host{"Host", discovery_port};
  RestartingProgram ann{"Ann", discovery_port};
  RestartingProgram bob{"Bob", discovery_port};
  std::uint16_t relay_port = 0;
  // Ann's only road to the relay; declared after the programs, so it goes first.
  std::optional<testing::CuttingProxy> road;
};

TEST_F(LongJourney, EveryItemBobHoldsEndsDeliveredAtAnn) {
  std::vector<std::string> items{send("hello")};
  ASSERT_TRUE(eventually_under_load([&] { return ann_mark(items.back()) == "delivered"; }));
  bob.ok("send_message", {{"peerId", ann.id()}, {"text", "hi"}});
  ASSERT_TRUE(eventually_under_load([&] { return conversation(ann, bob).size() == 2; }));

  bob.stop();
  for (int i = 0; i < 4; ++i) items.push_back(send("while Bob is away " + std::to_string(i)));
  ASSERT_TRUE(eventually_under_load([&] {
    return std::ranges::all_of(items.begin() + 1, items.end(),
                               [&](const std::string& id) { return ann_mark(id) == "sent_via_relay"; });
  })) << unconfirmed(items);

  // The road drops under a file of 300 KB: the relay's first answer after
  // it was handed over is cut off, and no connection is let through for a
  // while, so the upload waits for the next session.
  std::vector<std::uint8_t> file(300 * 1024);
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(i * 17 + i / 4096);
  road->set_down(true);
  road->cut_next_downstream();
  const auto [file_id, attachment_id] = send_file(file);
  items.push_back(file_id);
  ASSERT_TRUE(eventually_under_load([&] { return road->cuts() > 0 && !ann.relay_connected(); }));
  for (int i = 0; i < 3; ++i) items.push_back(send("while Ann's road is down " + std::to_string(i)));

  // Ann's program exits and starts again on its vault; her road comes back
  // and the upload resumes.
  ann.stop();
  ann.start_again();
  road->set_down(false);
  ASSERT_TRUE(eventually_under_load([&] { return ann.relay_connected(); }));
  items.push_back(send("after Ann's restart"));
  ASSERT_TRUE(eventually_under_load([&] { return ann_chunks_left(file_id) == 0; })) << ann_chunks_left(file_id);

  host.stop();
  host.start_again();
  ASSERT_NO_FATAL_FAILURE(start_relay());
  ASSERT_TRUE(eventually_under_load([&] { return ann.relay_connected(); }));
  items.push_back(send("after the relay's restart"));

  ann.ok("change_vault_passphrase", {{"currentPassphrase", nullptr}, {"newPassphrase", "a long journey"}});
  items.push_back(send("after the new passphrase"));

  bob.start_again();
  ASSERT_TRUE(eventually_under_load([&] { return bob_holds_all(items) && bob_holds_file(attachment_id, file); }, 120s));
  EXPECT_TRUE(eventually_under_load([&] { return unconfirmed(items).empty(); })) << unconfirmed(items);
  EXPECT_TRUE(eventually_under_load(
      [&] { return kept_receipts(bob) == 0 && kept_receipts(ann) == 0 && relay_queue_for_bob() == 0; }))
      << kept_receipts(bob) << " and " << kept_receipts(ann) << " receipts kept, " << relay_queue_for_bob()
      << " envelopes wait for Bob";
  EXPECT_EQ(conversation(bob, ann).size(), items.size() + 1) << "every item once, beside Bob's own";
}

}  // namespace
}  // namespace quorvane::app
