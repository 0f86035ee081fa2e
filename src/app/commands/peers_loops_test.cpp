// Two profiles with their real transports and incoming loops (the program's
// own start, on loopback): what Ann's commands send shows on Bob's page, and
// Bob's receipt shows on Ann's.

#include <gtest/gtest.h>

#include <future>

#include "app/commands/conversation_testkit.hpp"
#include "app/dispatcher.hpp"
#include "app/peers_testkit.hpp"
#include "app/transports.hpp"

namespace quorvane::app {
namespace {

using namespace std::chrono_literals;
using testing::Json;

// A profile started as the program starts it, with a page that keeps its events.
struct StartedPeer {
  StartedPeer(testing::LoopbackPeers& all, std::size_t index, const std::string& relay_url)
      : peers(all), profile(all[index]), executor(all.executor()), events(emitter) {
    TransportSettings& settings = profile.state->transport_settings;
    settings.relay_client.timing.ping_interval = 1s;
    settings.relay_client.timing.ws_close_timeout = 200ms;
    settings.relay_client.timing.backoff_unit = 20ms;
    settings.relay_client.use_environment_proxies = false;
    settings.lan_node.beacon_destinations = {"127.0.0.1"};
    settings.lan_node.http_bind_address = "127.0.0.1:0";
    testing::configure_transport(profile, store::TransportMode::ServerOnly, relay_url);
    auto done = boost::asio::co_spawn(executor, sync_transports(*profile.state, events), boost::asio::use_future);
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(testing::eventually([&] { return profile.state->is_relay_ws_connected(); }));
  }

  // The run time's work ends while the dispatcher and the page are still there.
  ~StartedPeer() {
    dispatcher.cancel_in_flight();
    peers.stop();
  }

  CommandAnswer run(std::string_view name, const Json& args) {
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    auto answer = promise->get_future();
    Responder responder([promise](CommandAnswer value) { promise->set_value(std::move(value)); });
    EXPECT_TRUE(dispatcher.dispatch(name, args.dump(), responder)) << name;
    if (answer.wait_for(10s) != std::future_status::ready) return std::unexpected(std::string("no answer"));
    return answer.get();
  }
  // The payload of the first page event `name`, once it came.
  std::optional<Json> event_payload(std::string_view name) {
    std::optional<Json> found;
    testing::eventually([&] {
      for (const auto& [event_name, payload] : emitter->events()) {
        if (event_name == name) {
          found = Json::parse(payload);
          return true;
        }
      }
      return false;
    });
    return found;
  }

  testing::LoopbackPeers& peers;
  testing::TestProfile& profile;
  boost::asio::any_io_executor executor;
  std::shared_ptr<testing::RecordingEmitter> emitter = std::make_shared<testing::RecordingEmitter>();
  PageEvents events;
  Dispatcher dispatcher{*profile.state, events, executor, commands::default_command_bodies()};
};

TEST(PeerLoops, AMessageShowsAtThePeerAndItsReceiptAtTheSender) {
  testing::LoopbackPeers peers;
  testing::introduce(peers[0], peers[1]);
  const std::string relay_url = testing::start_loopback_relay(peers[0], peers.executor());
  StartedPeer ann(peers, 0, relay_url);
  StartedPeer bob(peers, 1, relay_url);

  const Json sent = testing::success_value(
      "send_dm_rich", ann.run("send_dm_rich", {{"peerId", bob.profile.peer_id}, {"text", "over the loops"}}));
  // The send answers once the message is handed over; the relay's answer and Bob's receipt may
  // already have come back by then.
  const auto state = sent["delivery_state"].get<std::string>();
  EXPECT_TRUE(state == "encrypted_local" || state == "sent_via_relay" || state == "delivered") << state;
  const auto shown = bob.event_payload(event::kMessage);
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)["id"], sent["id"]);
  EXPECT_EQ((*shown)["text"], "over the loops");
  EXPECT_EQ((*shown)["direction"], "incoming");

  const auto receipt = ann.event_payload(event::kReceipt);
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->dump(),
            Json({{"peer_id", bob.profile.peer_id}, {"message_id", sent["id"]}, {"status", "delivered"}}).dump());

  EXPECT_EQ(*ann.run("send_typing_indicator", {{"peerId", bob.profile.peer_id}, {"isTyping", true}}), "true");
  const auto typing = bob.event_payload(event::kTyping);
  ASSERT_TRUE(typing);
  EXPECT_EQ(typing->dump(), Json({{"peer_id", ann.profile.peer_id}, {"is_typing", true}}).dump());

  EXPECT_EQ(*ann.run("send_call_signal", {{"peerId", bob.profile.peer_id},
                                          {"callId", "c9"},
                                          {"signalKind", "offer"},
                                          {"media", "audio"},
                                          {"sdp", "v=0"}}),
            "\"relay\"");
  const auto signal = bob.event_payload(event::kCallSignal);
  ASSERT_TRUE(signal);
  EXPECT_EQ((*signal)["call_id"], "c9");
  EXPECT_EQ((*signal)["signal_kind"], "offer");
}

}  // namespace
}  // namespace quorvane::app
