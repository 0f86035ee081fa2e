// An envelope the relay answered as queued is on disk: a relay killed with
// SIGKILL in the middle of a stream of submissions loses none of them. The
// relay runs in a child process so that it can be killed for real.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "common/json/codec.hpp"
#include "net/relay_bodies.hpp"
#include "net/request_signing.hpp"
#include "relay/loopback_testkit.hpp"
#include "relay/relay_server.hpp"
#include "relay/test_fixtures.hpp"

namespace quorvane::relay {
namespace {

using testing::TempDir;
using testing::TestPeer;
using testing::TestRuntime;

// Runs in the forked child: serves a relay on `database` and reports its
// port through `port_pipe`, until killed. Never returns.
[[noreturn]] void serve_relay_until_killed(const std::filesystem::path& database, int port_pipe) {
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  auto started = start_relay_server(io.get_executor(), "127.0.0.1:0", database, std::nullopt);
  if (!started) {
    _exit(2);
  }
  const std::uint16_t port = started->port();
  if (write(port_pipe, &port, sizeof port) != static_cast<ssize_t>(sizeof port)) {
    _exit(3);
  }
  std::thread second([&io] { io.run(); });
  io.run();
  _exit(0);
}

// The child's port, or 0 when it did not report one in time.
std::uint16_t read_port(int port_pipe) {
  pollfd ready{.fd = port_pipe, .events = POLLIN, .revents = 0};
  std::uint16_t port = 0;
  if (poll(&ready, 1, 10'000) == 1 && read(port_pipe, &port, sizeof port) == static_cast<ssize_t>(sizeof port)) {
    return port;
  }
  return 0;
}

TEST(RelayCrash, EveryEnvelopeAnsweredAsQueuedSurvivesAKill) {
  TempDir dir;
  const auto database = dir.file("relay.db");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    serve_relay_until_killed(database, fds[1]);
  }
  close(fds[1]);
  const std::uint16_t port = read_port(fds[0]);
  close(fds[0]);
  if (port == 0) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    FAIL() << "the relay did not start";
  }

  // Several senders at once, so answers come out of shared commits; the
  // relay is killed while submissions are still in flight.
  constexpr int kSenders = 6;
  constexpr int kKillAfter = 150;
  TestRuntime runtime(3);
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> answered;  // recipient, envelope id
  std::atomic<int> answers{0};
  std::atomic<bool> killed{false};
  auto sender = [&](int index) {
    const TestPeer from;
    const std::string to = TestPeer().peer_id();
    net::HttpClientSettings settings;
    settings.total_timeout = std::chrono::seconds(10);
    const auto client = net::HttpClient::create(settings).value();
    for (int n = 0; n < 200 && !killed.load(); ++n) {
      const std::string id = "k-" + std::to_string(index) + "-" + std::to_string(n);
      net::ClientRequest post;
      post.verb = net::HttpVerb::Post;
      post.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/envelopes";
      post.headers.push_back({"Content-Type", "application/json"});
      post.body = json::to_compact(net::sign_envelope_request(from.identity, testing::envelope(id, to, from.peer_id())));
      auto answer = runtime.run(client.send(std::move(post)));
      if (!answer || answer->status != 200) {
        return;
      }
      const auto outcome = json::from_text<net::SendEnvelopeResponse>(answer->body);
      if (outcome && outcome->queued_offline) {
        const std::scoped_lock lock(mutex);
        answered.emplace_back(to, id);
      }
      if (answers.fetch_add(1) + 1 == kKillAfter) {
        kill(child, SIGKILL);
        killed = true;
      }
    }
  };
  std::vector<std::future<void>> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.push_back(std::async(std::launch::async, sender, i));
  }
  for (auto& running : senders) {
    running.get();
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_GE(answered.size(), static_cast<std::size_t>(kKillAfter));

  auto reopened = BlindRelayState::open(database, std::nullopt);
  ASSERT_TRUE(reopened.has_value());
  std::set<std::pair<std::string, std::string>> stored;
  for (const auto& [to, id] : answered) {
    const auto pending = reopened->list_pending_envelopes(to);
    ASSERT_TRUE(pending.has_value());
    for (const auto& envelope : *pending) {
      stored.emplace(to, envelope.id);
    }
  }
  for (const auto& entry : answered) {
    EXPECT_TRUE(stored.contains(entry)) << entry.second << " was answered as queued but is gone";
  }
}

}  // namespace
}  // namespace quorvane::relay
