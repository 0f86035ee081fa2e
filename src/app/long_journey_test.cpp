// A long journey with real programs: they meet writing to each other at
// once, Bob's program is stopped for a weekend while Ann writes, her road
// drops in the middle of a file, her program exits and starts again, the
// relay's host restarts on its database, she changes her passphrase, and
// Bob's program starts again and he writes back at once. While her road is
// down, a later message of hers reaches the relay before an earlier one,
// so Bob opens the earlier with a key he kept. Whatever lay between, every
// item Bob holds ends delivered at Ann, and nothing is left kept.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/cutting_proxy_testkit.hpp"
#include "app/embedded_relay.hpp"
#include "app/page_events.hpp"
#include "app/restarting_program_testkit.hpp"
#include "common/base64.hpp"
#include "net/relay_http_client.hpp"
#include "store/attachments.hpp"
#include "store/kept_envelopes.hpp"
#include "store/message_history.hpp"
#include "store/outgoing_chunks.hpp"
#include "store/pending_receipts.hpp"

namespace quorvane::app {
namespace {

using testing::Json;
using testing::RestartingProgram;
using testing::ShiftedClock;
using namespace std::chrono_literals;

// The waits are bounds, not timings: three programs restarting on a busy
// machine may take a while.
template <class Condition>
bool eventually_under_load(Condition condition, std::chrono::milliseconds limit = 60s) {
  return quorvane::testing::eventually(std::move(condition), limit);
}

// Posts `envelope` to the relay at `base_url` as `identity`; whether it took it.
boost::asio::awaitable<bool> post_envelope(std::string base_url, crypto::IdentityKeyPair identity,
                                           crypto::WireEnvelope envelope) {
  net::RelayClientConfig config;
  config.use_environment_proxies = false;
  auto connected = co_await net::RelayHttpClient::connect_auto(base_url, std::nullopt, config);
  if (!connected) co_return false;
  auto sent = co_await connected->client.send_envelope(identity, std::move(envelope));
  co_return sent.has_value();
}

class LongJourney : public ::testing::Test {
 protected:
  void SetUp() override {
    for (RestartingProgram* program : {&host, &ann, &bob}) program->use_clock(clock);
    host.start_fresh();
    ASSERT_NO_FATAL_FAILURE(start_relay());
    ann.transports().relay_client.timing.answer_timeout = 1s;  // a dead road is noticed soon
    ann.start_fresh();
    bob.start_fresh();
    ann.add_contact(bob);
    bob.add_contact(ann);
    road.emplace(relay_port);
    ann.use_relay("http://127.0.0.1:" + std::to_string(road->port()));
    ASSERT_TRUE(eventually_under_load([&] { return ann.relay_connected(); }));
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
  // The envelope Ann keeps for her waiting message, handed to the relay past
  // her road, as a road she no longer knows of might have delivered it.
  bool post_kept_envelope_past_the_road(const std::string& id) {
    std::optional<crypto::WireEnvelope> envelope;
    std::optional<crypto::IdentityKeyPair> identity;
    {
      auto vault = ann.state().vault->lock();
      auto kept = store::KeptEnvelopeSlot::of_message(bob.id(), id).read(**vault);
      auto material = (*vault)->require_unlocked();
      if (!kept || !*kept || !material) return false;
      envelope = std::move(**kept);
      identity = (*material)->identity;
    }
    auto posted = boost::asio::co_spawn(
        ann.app().executor(),
        post_envelope("http://127.0.0.1:" + std::to_string(relay_port), std::move(*identity), std::move(*envelope)),
        boost::asio::use_future);
    return posted.get();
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
  // The ids of Ann's messages in the order Bob's page was shown them.
  std::vector<std::string> bob_shown_from_ann() const {
    std::vector<std::string> ids;
    for (const auto& [name, payload] : bob.page().events()) {
      if (name != event::kMessage) continue;
      auto message = json::from_text<store::StoredMessage>(payload);
      if (message && message->peer_id == ann.id()) ids.push_back(message->id);
    }
    return ids;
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

  ShiftedClock clock;  // outlives the programs
  std::uint16_t discovery_port = testing::free_udp_port();
  RestartingProgram host{"Host", discovery_port};
  RestartingProgram ann{"Ann", discovery_port};
  RestartingProgram bob{"Bob", discovery_port};
  std::uint16_t relay_port = 0;
  // Ann's only road to the relay; declared after the programs, so it goes first.
  std::optional<testing::CuttingProxy> road;
};

TEST_F(LongJourney, EveryItemBobHoldsEndsDeliveredAtAnn) {
  // They write to each other at once when they meet: each starts a session.
  std::vector<std::string> items{send("hello")};
  bob.ok("send_message", {{"peerId", ann.id()}, {"text", "hi"}});
  bob.use_relay("http://127.0.0.1:" + std::to_string(relay_port));
  ASSERT_TRUE(eventually_under_load([&] { return ann_mark(items.back()) == "delivered"; }));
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
  // Two more wait for her road; the later one reaches the relay first.
  const std::string earlier = send("earlier, kept for the road");
  const std::string later = send("later, at the relay first");
  items.insert(items.end(), {earlier, later});
  ASSERT_TRUE(post_kept_envelope_past_the_road(later));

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

  // Bob stays away for a weekend: nothing Ann sent was answered for long.
  clock.pass(std::chrono::hours(50));
  bob.start_again();
  bob.ok("send_message", {{"peerId", ann.id()}, {"text", "back home"}});
  ASSERT_TRUE(eventually_under_load([&] { return bob_holds_all(items) && bob_holds_file(attachment_id, file); }, 120s));
  const auto shown = bob_shown_from_ann();
  const auto shown_at = [&](const std::string& id) { return std::ranges::find(shown, id) - shown.begin(); };
  EXPECT_LT(shown_at(later), shown_at(earlier)) << "Bob opened the later message first";
  for (const auto& id : {earlier, later}) EXPECT_EQ(std::ranges::count(shown, id), 1) << id;
  EXPECT_TRUE(eventually_under_load([&] { return unconfirmed(items).empty(); })) << unconfirmed(items);
  EXPECT_TRUE(eventually_under_load(
      [&] { return kept_receipts(bob) == 0 && kept_receipts(ann) == 0 && relay_queue_for_bob() == 0; }))
      << kept_receipts(bob) << " and " << kept_receipts(ann) << " receipts kept, " << relay_queue_for_bob()
      << " envelopes wait for Bob";
  EXPECT_EQ(conversation(bob, ann).size(), items.size() + 2) << "every item once, beside Bob's own";
}

}  // namespace
}  // namespace quorvane::app
