// The in-app relay's start and stop on real loopback sockets: the bound
// port, the profile's own database, a restart, a refused port, overlapping
// starts, and a relay started during exit that must still be stopped.

#include "app/embedded_relay.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "app/app_testkit.hpp"
#include "app/peers_testkit.hpp"
#include "app/two_peers_testkit.hpp"
#include "net/relay_http_client.hpp"

namespace quorvane::app {
namespace {

using testing::accepts_connections;

// Starts and stops the in-app relay of a real application and checks it from three sides: whether
// its port accepts connections, which start and stop lines the log history holds, and what
// AppState keeps in its relay slot. Each start stops the previous relay first, so the number of
// stop lines shows how many relays were replaced or shut down. The later tests overlap starts on
// several threads or let them run into the application's exit. These settings are used for each
// start here, which keeps the relays off the other network interfaces.
const EmbeddedRelaySettings kLoopback{.bind_host = "127.0.0.1"};

// Stopping does not wait for the listener to close; it closes soon after.
bool closes_soon(std::uint16_t port) {
  // Up to 400 probes with 5 ms between them, so about two seconds before giving up. False
  // therefore means that the port was still answering after that time, which the overlap test uses
  // to find the surviving relay.
  for (int i = 0; i < 400; ++i) {
    if (!accepts_connections(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Counts by prefix because the start line goes on with URLs that differ from run to run. The
// history stays locked while it is counted.
std::size_t count_in_history(AppState& state, std::string_view prefix) {
  std::size_t count = 0;
  auto history = state.log_history->lock();
  for (const auto& entry : **history) {
    count += entry.message.starts_with(prefix) ? 1 : 0;
  }
  return count;
}

std::uint16_t port_of(const std::string& url) {
  return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

// A socket holding a loopback port, so a relay cannot bind it.
struct HeldPort {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  // The system chooses the port, which is then read back and turned into host byte order, ready to
  // be passed to a start. The port stays taken until the destructor closes the socket.
  HeldPort() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(fd, 1), 0);
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~HeldPort() { ::close(fd); }
};

TEST(EmbeddedRelay, StartsOnTheChosenPortWithTheProfilesDatabase) {
  testing::TempDir dir;
  auto app = testing::start_app(dir.path(), {}, nullptr, "alice");
  AppState& state = app->state();

  // Port 0 leaves the choice to the system, so tests running side by side do not collide. The real
  // port has to be read from the returned URL.
  auto urls = start_embedded_relay_server(state, app->executor(), 0, std::nullopt, kLoopback);
  ASSERT_TRUE(urls.has_value()) << urls.error();
  const std::uint16_t port = port_of(urls->loopback_url);
  EXPECT_NE(port, 0);
  EXPECT_EQ(urls->loopback_url, fmt::format("http://127.0.0.1:{}", port));
  EXPECT_TRUE(accepts_connections(port));
  // The file name contains the profile name given to start_app, so profiles sharing a data folder
  // have separate relay databases.
  EXPECT_TRUE(std::filesystem::exists(state.data_dir / "embedded-relay-alice.db"));
  // Builds the whole log line, with the same "n/a" fallback as the start itself, so the check also
  // holds on a machine without a LAN address.
  EXPECT_EQ(count_in_history(state, fmt::format("In-app Zero-Knowledge Server started at {} (LAN: {})",
                                                urls->loopback_url, urls->lan_url.value_or("n/a"))),
            1u);
  const auto status = state.network_status();
  EXPECT_TRUE(status.embedded_relay_running);
  EXPECT_EQ(status.embedded_relay_url, urls->loopback_url);
}

// Only the owner reads what the program writes, whatever the umask: the
// vault, the log and the in-app relay's database with its side files.
TEST(EmbeddedRelay, EveryFileUnderTheDataFolderIsTheOwnersAlone) {
  // Under this umask a file created with the usual 0666 ends up as 0644, readable by others. A
  // file that left its mode to the umask would therefore show up in the list. The umask belongs to
  // the whole process, so the old value is put back at the end.
  const mode_t saved_umask = ::umask(022);
  testing::TempDir dir;
  auto app = testing::start_app(dir.path(), {}, nullptr, "alice");
  AppState& state = app->state();
  auto urls = start_embedded_relay_server(state, app->executor(), 0, std::nullopt, kLoopback);
  ASSERT_TRUE(urls.has_value()) << urls.error();
  const auto files_not_private = [&] {
    std::vector<std::string> open_to_others;
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(state.data_dir)) {
      if (!entry.is_regular_file()) continue;
      ++files;
      // Keeps only the nine read, write and execute bits; the next line then demands exactly 0600.
      const auto perms = entry.status().permissions() & std::filesystem::perms::all;
      if (perms != (std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)) {
        open_to_others.push_back(entry.path().filename().string());
      }
    }
    // Without a lower bound, a walk that found no files would pass as if all of them were private.
    EXPECT_GE(files, 3u) << "the vault, the log and the relay's database";
    return open_to_others;
  };
  // The write-ahead file has to exist at this moment, or the walk below would not cover the
  // database's side files.
  ASSERT_TRUE(std::filesystem::exists(state.embedded_relay_db().string() + "-wal"));
  EXPECT_EQ(files_not_private(), std::vector<std::string>{});
  state.stop_embedded_relay_server();
  // A second start opens a database that already exists, a different path from creating it, and
  // the modes must hold there too.
  auto again = start_embedded_relay_server(state, app->executor(), 0, std::nullopt, kLoopback);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(files_not_private(), std::vector<std::string>{});
  ::umask(saved_umask);
}

TEST(EmbeddedRelay, RestartStopsTheRunningRelayFirst) {
  testing::TempDir dir;
  auto app = testing::start_app(dir.path());
  AppState& state = app->state();

  auto first = start_embedded_relay_server(state, app->executor(), 0, std::nullopt, kLoopback);
  ASSERT_TRUE(first.has_value()) << first.error();
  // The token sets the second relay apart from the first, so the last check can tell which of them
  // the slot holds.
  auto second = start_embedded_relay_server(state, app->executor(), 0, "token", kLoopback);
  ASSERT_TRUE(second.has_value()) << second.error();

  // Both starts call stop, but the first finds nothing running and logs nothing, which leaves one
  // line.
  EXPECT_EQ(count_in_history(state, "In-app Zero-Knowledge Server stopped"), 1u);
  EXPECT_TRUE(closes_soon(port_of(first->loopback_url)));
  EXPECT_TRUE(accepts_connections(port_of(second->loopback_url)));
  EXPECT_TRUE(state.embedded_relay.lock().value()->value().state().health().token_required);
}

TEST(EmbeddedRelay, RefusedPortLeavesNothingRunningButTheDatabase) {
  testing::TempDir dir;
  auto app = testing::start_app(dir.path());
  AppState& state = app->state();
  auto running = start_embedded_relay_server(state, app->executor(), 0, std::nullopt, kLoopback);
  ASSERT_TRUE(running.has_value()) << running.error();
  // An open file can be unlinked while the relay still uses it. With the old file gone, finding
  // one later proves that the refused start had opened the database before it failed to bind.
  std::filesystem::remove(state.embedded_relay_db());

  HeldPort held;
  auto refused = start_embedded_relay_server(state, app->executor(), held.port, std::nullopt, kLoopback);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with(fmt::format("Failed to start embedded relay on port {}: ", held.port)))
      << refused.error();
  // The old relay is stopped before the new bind is tried, so a refused port leaves the slot empty
  // instead of bringing the old relay back.
  EXPECT_FALSE(state.embedded_relay.lock().value()->has_value());
  EXPECT_TRUE(closes_soon(port_of(running->loopback_url)));
  EXPECT_TRUE(std::filesystem::exists(state.embedded_relay_db()));
  // Only the first start logged this line; a refused start returns before reaching the log call.
  EXPECT_EQ(count_in_history(state, "In-app Zero-Knowledge Server started"), 1u);
}

TEST(EmbeddedRelay, OverlappingStartsLeaveOneRelayAndAStopForEveryOther) {
  testing::TempDir dir;
  auto app = testing::start_app(dir.path());
  AppState& state = app->state();

  constexpr int kStarts = 6;
  std::vector<std::uint16_t> ports(kStarts);
  std::vector<std::string> errors(kStarts);
  std::vector<std::thread> starters;
  for (int i = 0; i < kStarts; ++i) {
    // `i` is captured by value because the loop goes on changing it. Each thread writes only its
    // own elements, and they are read after the joins, so the vectors need no lock.
    starters.emplace_back([&, i] {
      auto urls = start_embedded_relay_server(state, app->executor(), 0, std::nullopt, kLoopback);
      // Zero stands for a failed start, as a bound port is never 0; the error text is kept for the
      // assertion below.
      ports[i] = urls ? port_of(urls->loopback_url) : 0;
      errors[i] = urls ? std::string() : urls.error();
    });
  }
  for (auto& starter : starters) starter.join();

  int answering = 0;
  for (int i = 0; i < kStarts; ++i) {
    const std::uint16_t port = ports[i];
    ASSERT_NE(port, 0) << errors[i];
    // Replaced relays may take a moment to close, so a port counts as answering only if it is
    // still open after the whole wait.
    answering += closes_soon(port) ? 0 : 1;
  }
  EXPECT_EQ(answering, 1);
  EXPECT_EQ(count_in_history(state, "In-app Zero-Knowledge Server started"), static_cast<std::size_t>(kStarts));
  // With six starts, each one after the first stops the relay before it, which makes five stops.
  EXPECT_EQ(count_in_history(state, "In-app Zero-Knowledge Server stopped"), static_cast<std::size_t>(kStarts - 1));
}

// Starts on one port that overlap on a busy run time (each start waits
// for the one before and stops its relay), then a stop and a single start,
// then a restart while it runs: every one binds the port at once.
TEST(EmbeddedRelay, StartsOnOnePortAfterOverlappingStartsAndStopsAllBindIt) {
  testing::TempDir dir;
  ApplicationSettings settings;
  // Four starts are posted to two threads, so while one start holds the lock another can be
  // waiting for it on the second thread, and the rest queue behind them.
  settings.threads = 2;
  auto app = testing::start_app(dir.path(), std::move(settings));
  AppState& state = app->state();
  auto first = start_embedded_relay_server(state, app->executor(), 0, std::nullopt, kLoopback);
  ASSERT_TRUE(first.has_value()) << first.error();
  const std::uint16_t port = port_of(first->loopback_url);

  constexpr int kStarts = 4;
  // Created at full size and never resized, so the references captured by the posted tasks stay
  // valid.
  std::vector<std::promise<std::string>> outcomes(kStarts);
  for (auto& outcome : outcomes) {
    boost::asio::post(app->executor(), [&state, &app, &outcome, port] {
      auto urls = start_embedded_relay_server(state, app->executor(), port, std::nullopt, kLoopback);
      outcome.set_value(urls ? std::string() : urls.error());
    });
  }
  // get() waits for each start to finish, so the stop below cannot overtake one. An empty string
  // means that the start bound the port; otherwise the text is its error.
  for (auto& outcome : outcomes) EXPECT_EQ(outcome.get_future().get(), "");

  state.stop_embedded_relay_server();
  // The first round starts with nothing running, after the explicit stop. The second replaces the
  // relay from the first round, so its port must be free again at once.
  for (int i = 0; i < 2; ++i) {
    auto single = start_embedded_relay_server(state, app->executor(), port, std::nullopt, kLoopback);
    ASSERT_TRUE(single.has_value()) << i << ": " << single.error();
    EXPECT_EQ(single->loopback_url, first->loopback_url);
    EXPECT_TRUE(accepts_connections(port));
  }
}

TEST(EmbeddedRelay, ARelayStartedDuringExitIsStoppedBeforeTheRunTimeGoes) {
  testing::TempDir dir;
  ApplicationSettings settings;
  settings.shutdown_grace = std::chrono::milliseconds(200);
  auto app = testing::start_app(dir.path(), std::move(settings));
  AppState& state = app->state();
  ASSERT_TRUE(start_embedded_relay_server(state, app->executor(), 0, std::nullopt, kLoopback).has_value());

  // A command still running at exit: it starts a relay right after the
  // exit's own stop of the in-app relay.
  std::atomic<std::uint16_t> late_port{0};
  boost::asio::post(app->executor(), [&] {
    // Waits for the stop line that the exit writes, so the start below surely comes after that
    // stop. The 2,000 rounds of at least 1 ms keep the task from waiting forever if the line never
    // appears.
    for (int i = 0; i < 2'000 && count_in_history(state, "In-app Zero-Knowledge Server stopped") == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto urls = start_embedded_relay_server(state, app->executor(), 0, std::nullopt, kLoopback);
    late_port = urls ? port_of(urls->loopback_url) : 0;
  });
  app->shutdown();

  // A port here proves that the late start really succeeded and that shutdown did not return
  // before the task had stored it. Without this the checks below could pass with no late relay at
  // all.
  ASSERT_NE(late_port.load(), 0);
  EXPECT_FALSE(state.embedded_relay.lock().value()->has_value());
  EXPECT_FALSE(accepts_connections(late_port.load()));
  // One stop is for the relay running when the exit began, the other for the late one.
  EXPECT_EQ(count_in_history(state, "In-app Zero-Knowledge Server stopped"), 2u);
}

// Registers `who` at the relay again and again until `stop`, counting the answers.
boost::asio::awaitable<void> register_until(std::string url, crypto::IdentityKeyPair identity,
                                            crypto::PreKeyBundle bundle, const std::atomic<bool>& stop,
                                            std::atomic<int>& answered) {
  // The URL, identity and bundle are the coroutine's own copies, but `stop` and `answered` refer
  // to the caller's variables, which have to outlive it. If no client can be made, the loop is
  // skipped and the coroutine simply ends.
  auto client = net::RelayHttpClient::with_token(std::move(url), std::nullopt, testing::fast_relay_client());
  while (client && !stop.load()) {
    if (!co_await client->register_bundle(identity, bundle, {}, false)) co_return;  // the relay went
    answered.fetch_add(1);
  }
}

// The program quits, with a grace far shorter than a database call, while
// clients keep the relay's database busy: the database thread ends before
// the run time, so no call's answer outlives what it goes to.
TEST(EmbeddedRelay, AQuitDuringRelayCallsEndsCleanly) {
  testing::TempDir dir;
  ApplicationSettings settings;
  settings.shutdown_grace = std::chrono::milliseconds(1);
  auto app = testing::start_app(dir.path(), std::move(settings));
  auto urls = start_embedded_relay_server(app->state(), app->executor(), 0, std::nullopt, kLoopback);
  ASSERT_TRUE(urls.has_value()) << urls.error();

  // The clients have a run time of their own, so they go on calling while the application shuts
  // down.
  testing::LoopbackPeers clients({"Ann"});
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  constexpr int kCallsAtOnce = 8;
  for (int i = 0; i < kCallsAtOnce; ++i) {
    boost::asio::co_spawn(clients.executor(),
                          register_until(urls->loopback_url, clients[0].identity(), clients[0].bundle(false), stop,
                                         answered),
                          boost::asio::detached);
  }
  // Waits until the relay has given eight answers in total, not one to each client, so the quit
  // falls among calls that are already flowing.
  ASSERT_TRUE(testing::eventually_under_load([&] { return answered.load() >= kCallsAtOnce; }));
  app->shutdown();
  // Destroys the application while clients may still be waiting for answers, which is the moment
  // this test is about.
  app.reset();
  stop = true;
  // Has to come before the end of the scope: `answered` and `stop` are destroyed before `clients`,
  // and a coroutine still running then would use variables that are gone.
  clients.stop();
}

}  // namespace
}  // namespace quorvane::app
