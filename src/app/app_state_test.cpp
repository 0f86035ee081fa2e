// Start-up on a fresh data directory, the profile's files, the network
// status right after start, the stop operations and the exit order.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/app_testkit.hpp"
#include "app/commands/network_options.hpp"
#include "app/peers_testkit.hpp"
#include "app/profile_paths.hpp"
#include "app/transports.hpp"

namespace quorvane::app {
namespace {

using testing::accepts_connections;

// The mask drops the file-type bits, so 0700u compares with permissions alone. A failed stat is
// reported but doesn't end the test: `info` was zeroed, so the result is then 0 and the caller's
// own comparison fails too.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat info{};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

// A file that can't be opened reads as an empty string, so a missing log shows up as a wrong count
// in the caller, not as an error here.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Matches a whole message, not a part of one. A poisoned history counts as not containing it. The
// lock is held for the scan, since the loop walks the live entries and not a copy.
bool history_contains(AppState& state, std::string_view message) {
  auto history = state.log_history->lock();
  if (!history) return false;
  for (const auto& entry : **history) {
    if (entry.message == message) return true;
  }
  return false;
}

TEST(Profile, ReducesToFileNameCharacters) {
  // The literal is split after "\xAF" because a hex escape takes every hex digit that follows, and
  // the "c" of "code" is one. Both accented letters are dropped byte by byte, leaving "ncode-1".
  // "a/../b" loses its dots and slashes, so a profile can't lead out of the data directory; a name
  // with nothing left becomes "default", as the empty one does.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Work Profile!", "WorkProfile"}, {"a/../b", "ab"}, {"\xC3\x9Cn\xC3\xAF" "code-1", "ncode-1"},
      {"***", "default"},               {"", "default"},  {"alice_2-x", "alice_2-x"},
  };
  for (const auto& [raw, reduced] : cases) {
    EXPECT_EQ(reduce_profile(raw), reduced) << raw;
  }
  // No profile at all gives the same "default" as an empty one, and the base directory is used as
  // given, even when relative.
  const auto paths = profile_paths(std::nullopt, ".");
  EXPECT_EQ(paths.profile, "default");
  EXPECT_EQ(paths.data_dir, std::filesystem::path("./Zinthoral/Quorvane"));
  EXPECT_EQ(paths.vault_path, std::filesystem::path("./Zinthoral/Quorvane/vault-default.db"));
  EXPECT_EQ(paths.log_path, std::filesystem::path("./Zinthoral/Quorvane/logs/quorvane-default.log"));
  EXPECT_EQ(paths.embedded_relay_db, std::filesystem::path("./Zinthoral/Quorvane/embedded-relay-default.db"));
}

TEST(Profile, EnvironmentGivesProfileAndBaseDirectory) {
  // Copied into a string because the pointer from getenv may not survive the setenv of HOME
  // further down.
  const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("QUORVANE_PROFILE", "Work Profile!", 1);
  ::setenv("XDG_DATA_HOME", "/srv/data", 1);
  // The profile comes back raw, with its space and "!"; reducing it to "WorkProfile" is left to
  // the start itself.
  auto options = options_from_environment();
  EXPECT_EQ(options.profile, "Work Profile!");
  EXPECT_EQ(options.base_dir, std::filesystem::path("/srv/data"));

  ::setenv("QUORVANE_PROFILE", "bad\xFF", 1);
  ::setenv("XDG_DATA_HOME", "relative/dir", 1);
  ::setenv("HOME", "/home/q", 1);
  // The byte 0xFF can't occur in UTF-8, so the profile counts as not given. A relative
  // XDG_DATA_HOME is passed over, and the base directory is then built from HOME.
  options = options_from_environment();
  EXPECT_FALSE(options.profile.has_value());
  EXPECT_EQ(options.base_dir, std::filesystem::path("/home/q/.local/share"));

  ::unsetenv("QUORVANE_PROFILE");
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("HOME", saved_home.c_str(), 1);
  EXPECT_FALSE(options_from_environment().profile.has_value());
}

TEST(StartUp, FreshDataDirectoryIsPrivateAndTheVaultLocked) {
  testing::TempDir dir;
  // This directory doesn't exist yet, so the start has to create the whole chain below the
  // temporary one, and the modes checked further down are those it set itself.
  const auto base = dir.path() / "share";
  auto app = testing::start_app(base, {}, nullptr, "Work Profile!");
  AppState& state = app->state();
  EXPECT_EQ(state.profile, "WorkProfile");
  EXPECT_EQ(state.data_dir, base / "Zinthoral" / "Quorvane");
  EXPECT_EQ(state.log_path, state.data_dir / "logs" / "quorvane-WorkProfile.log");
  EXPECT_EQ(mode_of(base / "Zinthoral"), 0700u);
  EXPECT_EQ(mode_of(state.data_dir), 0700u);
  EXPECT_EQ(mode_of(state.data_dir / "logs"), 0700u);
  EXPECT_EQ(mode_of(state.data_dir / "vault-WorkProfile.db"), 0600u);
  EXPECT_EQ(mode_of(state.log_path), 0600u);
  {
    // The inner scope gives the vault's lock back before the history is locked, in keeping with
    // the rule that a lock covers one operation on its member.
    auto vault = state.vault->lock();
    ASSERT_TRUE(vault);
    EXPECT_FALSE((*vault)->is_unlocked());
  }
  auto history = state.log_history->lock();
  // Exactly one record: a fresh start logs its own line and nothing else. The suffix checked below
  // shows that timestamps are written in UTC with a numeric offset.
  ASSERT_EQ((*history)->size(), 1u);
  EXPECT_EQ((*history)->front().message, "Quorvane engine initialized");
  EXPECT_TRUE((*history)->front().timestamp.ends_with("+00:00"));
}

TEST(StartUp, SameProfileReusesItsFilesAndAnotherProfileHasItsOwn) {
  testing::TempDir dir;
  // The first application is destroyed at once, so the second start finds its files on disk with
  // nobody using them.
  testing::start_app(dir.path()).reset();
  auto again = testing::start_app(dir.path());
  const std::string log = read_file(again->state().log_path);
  // One line from each of the two starts: the log is appended to, not truncated, and the end of
  // the first application added no line.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
  auto other = testing::start_app(dir.path(), {}, nullptr, "second");
  EXPECT_TRUE(std::filesystem::exists(other->state().data_dir / "vault-second.db"));
  // Profiles share the data directory and differ in file names, so the second vault appears beside
  // the first.
  EXPECT_TRUE(std::filesystem::exists(other->state().data_dir / "vault-default.db"));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
}

TEST(StartUp, FailuresDescribeTheCause) {
  testing::TempDir dir;
  // A regular file stands where the base directory should be, so no directory can be created below
  // it and the start fails in the file system.
  std::ofstream(dir.path() / "file") << "x";
  auto blocked = Application::start(ApplicationOptions{.profile = std::nullopt, .base_dir = dir.path() / "file"},
                                    std::make_shared<testing::RecordingEmitter>());
  ASSERT_FALSE(blocked.has_value());
  EXPECT_NE(blocked.error().find("os error"), std::string::npos) << blocked.error();

  // A vault path taken by a directory cannot be opened as a database.
  std::filesystem::create_directories(dir.path() / "ok" / "Zinthoral" / "Quorvane" / "vault-default.db");
  auto unopenable = Application::start(ApplicationOptions{.profile = std::nullopt, .base_dir = dir.path() / "ok"},
                                       std::make_shared<testing::RecordingEmitter>());
  // Here the directories can be created and the failure comes from opening the vault. Its wording
  // is left open; the test asks just for a description that isn't empty.
  ASSERT_FALSE(unopenable.has_value());
  EXPECT_FALSE(unopenable.error().empty());
}

TEST(NetworkStatus, RightAfterStartNothingRuns) {
  testing::TempDir dir;
  auto app = testing::start_app(dir.path());
  // Compared as one string, so the page's contract is pinned down to field names and order, and to
  // values that are absent being written as null instead of left out.
  EXPECT_EQ(json::to_compact(app->state().network_status()),
            R"({"transport_mode":"hybrid","relay_url":"","has_relay_token":false,"server_discoverable":true,)"
            R"("relay_state":"disconnected","relay_error":null,"server_service":null,"server_transport":null,)"
            R"("online_peers":[],"relay_full_peers":[],"embedded_relay_running":false,"embedded_relay_url":null,)"
            R"("embedded_relay_lan_url":null,"embedded_relay_health":null,"lan_enabled":true,"lan_endpoint":null,)"
            R"("lan_share_endpoint":null,"lan_peers":[],"recent_envelopes":[],"moved_away":false})");
}

TEST(NetworkStatus, ConnectedOnlyForTheConnectedState) {
  testing::TempDir dir;
  auto app = testing::start_app(dir.path());
  AppState& state = app->state();
  const std::pair<const char*, bool> cases[] = {
      {"connecting", false}, {"error", false}, {"connected", true}, {"disconnected", false}};
  // The state is written through a temporary guard that is gone at the end of its statement; a
  // guard kept in a variable would still hold the lock when is_relay_ws_connected asks for it.
  for (const auto& [text, connected] : cases) {
    (*state.relay_status->lock())->state = text;
    EXPECT_EQ(state.is_relay_ws_connected(), connected) << text;
  }
  try {
    // An exception that unwinds past a live guard poisons the member. "connected" is written
    // first, so the false expected below can come only from the poisoning, not from the text.
    auto held = state.relay_status->lock();
    (*held)->state = "connected";
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(state.is_relay_ws_connected());
  // The status falls back to the default RelayStatus, although the poisoned member still holds
  // "connected".
  EXPECT_EQ(state.network_status().relay_state, "disconnected");
}

TEST(NetworkStatus, PoisonedVaultFallsBackAndOtherFieldsStillRead) {
  testing::TempDir dir;
  auto app = testing::start_app(dir.path());
  AppState& state = app->state();
  (*state.online_peers->lock())->insert("quor_peer");
  *state.server_info->lock().value() = ServerInfo{.service = "relay", .transport = "websocket"};
  try {
    // The guard is never used; it has to be alive when the exception leaves the block, which is
    // what poisons the vault.
    auto held = state.vault->lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  const auto status = state.network_status();
  // Mode and LAN switch are vault settings, so these are the fallbacks for a vault that can't be
  // read. The peers and the server info sit behind locks of their own and keep the values set
  // above.
  EXPECT_EQ(status.transport_mode, store::TransportMode::Hybrid);
  EXPECT_TRUE(status.lan_enabled);
  EXPECT_EQ(status.online_peers, std::vector<std::string>{"quor_peer"});
  EXPECT_EQ(status.server_transport, "websocket");
}

// Handles whose shutdown signals report, in order, when they were raised.
struct StopLog {
  // Entries may come from the thread that calls the stop or from the executor's threads, hence the
  // lock. Tests read `order` directly, after the stop has returned.
  std::mutex mutex;
  std::vector<std::string> order;
  void add(std::string what) {
    std::lock_guard lock(mutex);
    order.push_back(std::move(what));
  }
};

// Both ends of one shutdown signal. The sender is moved into the handle under test while the
// receiver stays here, so the signal can still be read after the handle has been stopped and
// removed.
struct WatchedSignal {
  WatchSender<bool> sender;
  WatchReceiver<bool> receiver;

  static WatchedSignal make() {
    auto [tx, rx] = make_watch(false);
    return WatchedSignal{std::move(tx), std::move(rx)};
  }
  // `context` is called when the signal is raised, not when it is registered, so it describes that
  // moment: "transfer" becomes "transfer+relay" if the relay still answers then. The log is
  // captured by reference and must be alive whenever the signal can be raised.
  void report_to(StopLog& log, std::string name, std::function<std::string()> context = nullptr) {
    receiver.on_ready([&log, name, context] { log.add(context ? name + context() : name); });
  }
};

// Takes the sender out of `signal`, so a signal serves for one handle. The queue's receiving end
// is dropped on return: such a handle is good for watching a stop, not for sending.
net::RelayWsHandle relay_handle(WatchedSignal& signal) {
  auto [outbound_tx, outbound_rx] = make_unbounded_queue<net::RelayWsOutbound>();
  return net::RelayWsHandle{std::move(signal.sender), std::move(outbound_tx)};
}

TEST(Stopping, NothingRunningStopsWithoutEffectOrLog) {
  testing::TempDir dir;
  auto app = testing::start_app(dir.path());
  AppState& state = app->state();
  state.stop_device_transfer();
  state.stop_client_transports();
  state.stop_embedded_relay_server();
  EXPECT_EQ((*state.log_history->lock())->size(), 1u);
  app->shutdown();
  // A second shutdown must be harmless, as the exit can be asked for more than once.
  app->shutdown();
}

TEST(Stopping, ClientTransportsEmptyTheirMembersAndKeepServerInfo) {
  testing::TempDir dir;
  auto app = testing::start_app(dir.path());
  AppState& state = app->state();
  StopLog log;
  auto main = WatchedSignal::make();
  auto space = WatchedSignal::make();
  auto lan = WatchedSignal::make();
  main.report_to(log, "relay_ws");
  space.report_to(log, "relay_ws_by_url");
  lan.report_to(log, "lan_node");
  state.relay_ws->lock().value()->emplace(relay_handle(main));
  (*state.relay_ws_by_url->lock())->emplace("https://space.example", relay_handle(space));
  state.lan_node.lock().value()->emplace(
      net::LanP2pHandle{std::make_shared<net::LanPeerTable>(), std::move(lan.sender), 4040});
  *state.relay_status->lock().value() = RelayStatus{.state = "error", .error = "refused"};
  (*state.online_peers->lock())->insert("quor_x");
  *state.server_info->lock().value() = ServerInfo{.service = "svc", .transport = "ws"};

  // Nothing listens on 4040; the endpoint is formed from the port stored in the handle, which also
  // proves the handle was in place before the stop.
  EXPECT_EQ(state.network_status().lan_endpoint, "http://127.0.0.1:4040");
  state.stop_client_transports();

  // The order is part of the contract: main relay, then workspace servers, then the LAN node.
  EXPECT_EQ(log.order, (std::vector<std::string>{"relay_ws", "relay_ws_by_url", "lan_node"}));
  EXPECT_TRUE(main.receiver.current() && space.receiver.current() && lan.receiver.current());
  EXPECT_FALSE(state.relay_ws->lock().value()->has_value());
  EXPECT_TRUE(state.relay_ws_by_url->lock().value()->empty());
  EXPECT_FALSE(state.lan_node.lock().value()->has_value());
  // Both halves of the status are reset: "error" gives way to "disconnected", and the text
  // "refused" goes with it.
  EXPECT_EQ(state.relay_status->lock().value()->state, "disconnected");
  EXPECT_FALSE(state.relay_status->lock().value()->error.has_value());
  EXPECT_TRUE(state.online_peers->lock().value()->empty());
  // What the relay said about itself isn't connection state, so a stop leaves it.
  EXPECT_EQ(state.server_info->lock().value()->service, "svc");
}

TEST(Stopping, ExitOrderIsTransferThenClientTransportsThenInAppRelay) {
  testing::TempDir dir;
  auto app = testing::start_app(dir.path());
  AppState& state = app->state();

  // Port 0 lets the system choose a free port, so the test can't collide with another listener.
  // The port is read before the handle is moved into the state.
  auto relay = relay::start_relay_server(app->executor(), "127.0.0.1:0", std::nullopt, std::nullopt);
  ASSERT_TRUE(relay.has_value()) << relay.error().to_string();
  const std::uint16_t relay_port = relay->port();
  *state.embedded_relay.lock().value() = std::move(*relay);
  ASSERT_TRUE(accepts_connections(relay_port));
  EXPECT_EQ(state.network_status().embedded_relay_url, fmt::format("http://127.0.0.1:{}", relay_port));

  StopLog log;
  // Each stop also notes whether the in-app relay still answered then.
  auto relay_state = [&] { return accepts_connections(relay_port) ? "+relay" : "-relay"; };
  auto transfer = WatchedSignal::make();
  auto main = WatchedSignal::make();
  auto lan = WatchedSignal::make();
  transfer.report_to(log, "transfer", relay_state);
  main.report_to(log, "relay_ws", relay_state);
  lan.report_to(log, "lan_node", relay_state);
  *state.device_transfer.lock().value() = net::DeviceTransferHandle(net::DeviceTransferOffer{}, std::move(transfer.sender));
  state.relay_ws->lock().value()->emplace(relay_handle(main));
  state.lan_node.lock().value()->emplace(
      net::LanP2pHandle{std::make_shared<net::LanPeerTable>(), std::move(lan.sender), 4041});

  app->shutdown();

  // The suffix was taken while each signal was being raised, so "+relay" three times shows that
  // the in-app relay still accepted connections until the last client transport had been told to
  // stop.
  EXPECT_EQ(log.order, (std::vector<std::string>{"transfer+relay", "relay_ws+relay", "lan_node+relay"}));
  EXPECT_FALSE(accepts_connections(relay_port));
  EXPECT_FALSE(state.embedded_relay.lock().value()->has_value());
  EXPECT_TRUE(history_contains(state, "In-app Zero-Knowledge Server stopped"));
  // Stopping again finds nothing and logs nothing more.
  const auto records = state.log_history->lock().value()->size();
  state.stop_embedded_relay_server();
  EXPECT_EQ(state.log_history->lock().value()->size(), records);
}

// A loopback port that takes connections and never says a word.
class SilentPeer {
 public:
  // The port stays zero in the zeroed address, so the system picks one and getsockname reads it
  // back for the URL. From listen on, the kernel completes connections by itself, so a client can
  // connect before take_connection is called.
  SilentPeer() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    socklen_t length = sizeof(address);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  }
  ~SilentPeer() {
    // Still -1 if no connection was ever taken, in which case there is nothing to close.
    if (connection_ >= 0) ::close(connection_);
    ::close(listener_);
  }
  // The destructor closes raw descriptors, so a copy would close them a second time.
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  const std::string& url() const { return url_; }
  // Waits (boundedly) for the first connection and holds it open.
  bool take_connection() {
    pollfd ready{.fd = listener_, .events = POLLIN, .revents = 0};
    // poll returns 0 after 30 seconds without a client and -1 on an error; both end the wait with
    // false.
    if (::poll(&ready, 1, 30'000) != 1) return false;
    connection_ = ::accept(listener_, nullptr, nullptr);
    return connection_ >= 0;
  }

 private:
  int listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int connection_ = -1;
  std::string url_;
};

// The probe of a relay waits on a peer that never answers, with waits far
// longer than the exit's grace: the exit cancels the wait, the command
// answers, and only then does the exit end, well within the grace.
TEST(Stopping, TheExitCancelsACommandWaitingOnASilentPeer) {
  testing::TempDir dir;
  SilentPeer silent;
  commands::NetworkCommandOptions options;
  // A proxy named in the environment could otherwise take the request, and it would never reach
  // the loopback peer.
  options.relay_client.use_environment_proxies = false;
  options.relay_client.timing.request_timeout = std::chrono::minutes(5);
  ApplicationSettings settings;
  settings.bodies = commands::default_command_bodies(options);
  settings.shutdown_grace = std::chrono::seconds(20);
  auto app = testing::start_app(dir.path(), std::move(settings));

  StopLog log;
  Responder responder([&log](const CommandAnswer&) { log.add("answered"); });
  ASSERT_TRUE(app->dispatch("test_relay_server", testing::Json{{"relayUrl", silent.url()}}.dump(), responder));
  // Once the connection is taken the command is under way, so the shutdown below meets it in the
  // middle of its wait and not before it began.
  ASSERT_TRUE(silent.take_connection()) << "the probe connects, then waits for an answer";

  const auto started = std::chrono::steady_clock::now();
  app->shutdown();
  log.add("exited");
  // The answer has to be logged before the exit returns; an exit that left the command behind
  // would show "exited" first or alone.
  EXPECT_EQ(log.order, (std::vector<std::string>{"answered", "exited"}));
  // Ten seconds is half the grace of 20, so an exit that merely sat the grace out would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << "well within the grace";
}

// The transports of an unlocked profile publish its keys to a relay that
// takes the connection and never answers, with waits far longer than the
// exit's grace: the exit ends that request at once, not after the grace.
TEST(Stopping, TheExitEndsARelayRegistrationWaitingOnASilentPeer) {
  testing::TempDir dir;
  SilentPeer silent;
  ApplicationSettings settings;
  settings.transports.relay_client.use_environment_proxies = false;
  settings.transports.relay_client.timing.request_timeout = std::chrono::minutes(5);
  settings.transports.relay_client.timing.challenge_timeout = std::chrono::minutes(5);
  settings.shutdown_grace = std::chrono::seconds(20);
  auto app = testing::start_app(dir.path(), std::move(settings));
  AppState& state = app->state();
  {
    // The guard must be gone before sync_transports runs, since the run reads these settings from
    // the same vault.
    auto vault = state.vault->lock();
    ASSERT_TRUE((*vault)->initialize_identity("Quinn", std::nullopt, std::nullopt).has_value());
    store::SettingsUpdate update;
    update.transport_mode = store::TransportMode::ServerOnly;
    update.relay_url = silent.url();
    ASSERT_TRUE((*vault)->update_settings(update).has_value());
  }
  const PageEvents events(std::make_shared<testing::RecordingEmitter>());
  // Blocks until the run itself is over. That it returns while the relay stays silent shows the
  // registration isn't awaited by the run but goes on beside it, and so has to be ended by the
  // exit.
  boost::asio::co_spawn(app->executor(), sync_transports(state, events), boost::asio::use_future).get();
  ASSERT_TRUE(silent.take_connection()) << "the relay is asked, and never answers";

  const auto started = std::chrono::steady_clock::now();
  app->shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << "well within the grace";
}

TEST(Stopping, PoisonedMemberIsSkippedAndTheOthersStillStop) {
  testing::TempDir dir;
  auto app = testing::start_app(dir.path());
  AppState& state = app->state();
  auto main = WatchedSignal::make();
  state.relay_ws->lock().value()->emplace(relay_handle(main));
  try {
    // Poisons the LAN member alone. It is the last of the three transports to be stopped, with the
    // status and the peers still to come after it.
    auto held = state.lan_node.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  (*state.online_peers->lock())->insert("quor_x");
  state.stop_client_transports();
  EXPECT_TRUE(main.receiver.current());
  // The peers are forgotten after the LAN node's turn, so an empty set proves the stop went on
  // past the poisoned member.
  EXPECT_TRUE(state.online_peers->lock().value()->empty());
  // A poisoned node reads as no value, which differs from a running node that has found no peers
  // yet.
  EXPECT_FALSE(state.discovered_lan_peers().has_value());
}

}  // namespace
}  // namespace quorvane::app
