// What a recipient acknowledged leaves the relay's files soon after: the
// sealed envelope is in neither the database nor its write-ahead log once
// the relay rests, also when it waited in the database across a restart.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "common/base64.hpp"
#include "net/relay_http_client.hpp"
#include "net/relay_session_testkit.hpp"
#include "net/ws_session.hpp"
#include "relay/loopback_testkit.hpp"
#include "relay/relay_server.hpp"
#include "relay/test_fixtures.hpp"

namespace quorvane::relay {
namespace {

using namespace std::chrono_literals;
using Event = net::RelayConnectionEvent;

// Only a failing test waits this long.
constexpr std::chrono::milliseconds kBound = 30s;

// Proxies from the environment are switched off so that a proxy set on the build machine cannot
// come between the client and the loopback relay.
net::RelayClientConfig client_config() {
  net::RelayClientConfig config = net::testing::fast_config();
  config.use_environment_proxies = false;
  return config;
}

// Reads the file's raw bytes, since deleted rows can linger where no SQL query shows them. A file
// that cannot be opened reads as empty, so a missing log counts as not holding the needle.
bool file_holds(const std::filesystem::path& path, const std::string& needle) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return bytes.find(needle) != std::string::npos;
}

bool on_disk(const std::filesystem::path& database, const std::string& needle) {
  return file_holds(database, needle) || file_holds(database.string() + "-wal", needle);
}

template <class Condition>
bool within_bound(Condition condition) {
  // The condition is polled about every 10 ms and once more after the deadline, so a change during
  // the last sleep still counts.
  for (const auto until = std::chrono::steady_clock::now() + kBound; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(10ms)) {
    if (condition()) return true;
  }
  return condition();
}

class RelayFiles : public ::testing::TestWithParam<bool> {
 protected:
  void start() {
    // Port 0 lets the system pick a free port, so a second start may listen elsewhere and the
    // client has to be rebuilt with it.
    relay_.emplace(start_relay_server(runtime_.executor(), "127.0.0.1:0", path_, std::nullopt).value());
    auto connected = runtime_.run(net::RelayHttpClient::connect_auto(
        "http://127.0.0.1:" + std::to_string(relay_->port()), std::nullopt, client_config()));
    ASSERT_TRUE(connected.has_value()) << connected.error().to_string();
    client_.emplace(std::move(connected->client));
  }

  // Members are destroyed in reverse order: client and relay go before the directory holding their
  // database and the runtime they run on.
  testing::TestRuntime runtime_;
  testing::TempDir dir_;
  const std::filesystem::path path_ = dir_.file("relay.db");
  std::optional<RunningRelayHandle> relay_;
  std::optional<net::RelayHttpClient> client_;
};

TEST_P(RelayFiles, AnAcknowledgedEnvelopeLeavesThemOnceTheRelayRests) {
  const bool restart_between = GetParam();
  start();
  net::testing::SessionHarness bob;
  const crypto::IdentityKeyPair alice = crypto::IdentityKeyPair::generate();
  // Gives recognisable bytes (7, 138, 18, ...). 600 divides by three, so the base64 text is 800
  // characters without padding.
  std::string sealed_bytes(600, '\0');
  for (std::size_t i = 0; i < sealed_bytes.size(); ++i) sealed_bytes[i] = static_cast<char>((i * 131 + 7) % 251);
  const std::string payload = base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(sealed_bytes.data()),
                                                       sealed_bytes.size()));
  const crypto::WireEnvelope sent = testing::envelope("m1", bob.identity.peer_id(), alice.peer_id(), 1'000, payload);
  auto queued = runtime_.run(client_->send_envelope(alice, sent));
  // Bob has no session yet, so the envelope must wait in the queue; otherwise nothing would be
  // stored to erase.
  ASSERT_TRUE(queued && queued->queued_offline) << (queued ? "delivered live" : queued.error().to_string());
  if (restart_between) {
    client_.reset();
    relay_.reset();
    ASSERT_TRUE(within_bound([&] { return file_holds(path_, payload); })) << "closing copies the log into the file";
    start();
  }
  // Also proves that the payload can be found as plain text, without which the final absence check
  // could pass for nothing.
  ASSERT_TRUE(on_disk(path_, payload)) << "kept until it is acknowledged";

  bob.start([&] {
    return net::run_single_ws_session(client_->ws_url(), std::nullopt, "quorvane-relay", bob.io(), client_config());
  });
  std::optional<Event::IncomingEnvelope> delivered;
  // Other session events may come before the envelope, so up to 20 are read and the rest ignored.
  for (int i = 0; i < 20 && !delivered; ++i) {
    auto event = bob.next_event(kBound);
    ASSERT_TRUE(event);
    if (auto* envelope = std::get_if<Event::IncomingEnvelope>(&event->value)) delivered = *envelope;
  }
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->envelope, sent);
  bob.outbound_tx.send({net::RelayWsOutbound::Acknowledge{"m1"}});
  // An empty queue shows only that the row is gone for queries; the bytes are checked separately
  // below.
  ASSERT_TRUE(within_bound([&] {
    auto pending = relay_->state().list_pending_envelopes(bob.identity.peer_id());
    return pending && pending->empty();
  }));

  EXPECT_TRUE(within_bound([&] { return !on_disk(path_, payload); }))
      << "the acknowledged envelope is still in " << (file_holds(path_, payload) ? "the database" : "the log");
}

// Bool() yields false and true, so the same body runs without and with the restart.
INSTANTIATE_TEST_SUITE_P(Cases, RelayFiles, ::testing::Bool(),
                         [](const auto& param) { return param.param ? "WaitingAcrossARestart" : "InOneRun"; });

}  // namespace
}  // namespace quorvane::relay
