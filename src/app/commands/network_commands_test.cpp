// The network screen's commands through the dispatcher, with the real
// in-app relay on loopback.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "app/commands/command_testkit.hpp"
#include "app/commands/settings_checks.hpp"
#include "app/commands/network_commands.hpp"
#include "crypto/bundle.hpp"

namespace quorvane::app {
namespace {

using testing::Json;
using testing::Profile;

constexpr std::string_view kNetworkChanged = "quorvane://network-changed";

// Counts since the profile was made, so tests compare two readings rather than expect a fixed
// number.
long count_network_changes(const Profile& profile) {
  const auto names = profile.event_names();
  return std::count(names.begin(), names.end(), kNetworkChanged);
}

// The count once the profile's transports are stopped and what they had
// still to announce has arrived, so that only a command can add to it.
long network_changes_after_stopping_transports(Profile& profile) {
  profile.state().stop_client_transports();
  // No count can be -1, so the loop waits at least once. It ends when two readings 100 ms apart
  // agree: counts of 3, 4 and 4 take two waits and return 4.
  long settled = -1;
  long now = count_network_changes(profile);
  while (now != settled) {
    settled = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    now = count_network_changes(profile);
  }
  return settled;
}

// Starts the profile's in-app relay on a free port and makes it its relay.
std::string connect_to_own_relay(Profile& profile) {
  // With port 0 the system picks the port, so the URL has to be read from the answer.
  const Json status = profile.value("start_embedded_relay", R"({"port":0,"connectSelf":true})");
  return status["embedded_relay_url"].get<std::string>();
}

TEST(NetworkCommands, InAppRelayStartsReplacesAndStops) {
  Profile alice;
  // The LAN-only mode and the old token are there to be replaced: connecting to the own relay must
  // turn the mode to hybrid, and the blank access token must clear "old".
  alice.create("Alice", Json{{"transportMode", "lan_only"}, {"relayToken", "old"}});
  const Json idle = alice.value("get_network_status");
  EXPECT_EQ(idle["embedded_relay_running"], false);
  EXPECT_EQ(idle["transport_mode"], "lan_only");

  const long events = count_network_changes(alice);
  const Json first = alice.value("start_embedded_relay", R"({"port":0,"accessToken":"  ","connectSelf":true})");
  ASSERT_EQ(first["embedded_relay_running"], true);
  const std::string first_url = first["embedded_relay_url"].get<std::string>();
  EXPECT_TRUE(first_url.starts_with("http://127.0.0.1:")) << first_url;
  EXPECT_EQ(first["relay_url"], first_url);
  EXPECT_EQ(first["transport_mode"], "hybrid");
  EXPECT_EQ(first["has_relay_token"], false);
  // The transports announce their own changes too; each command adds one at least.
  EXPECT_GE(count_network_changes(alice), events + 1);

  const Json profile = alice.value("get_profile");
  EXPECT_EQ(profile["embedded_relay_port"], 49160);  // port 0 is never stored
  // The loopback URL is now the profile's relay, but it must not travel in the invite, where it
  // would lead other people to their own machine.
  EXPECT_EQ(crypto::PreKeyBundle::from_invite_uri(profile["invite_uri"].get<std::string>())->relay_url, std::nullopt);

  // A second start replaces the first relay. Without connectSelf the profile keeps the first URL,
  // which no longer answers, as the probe below shows.
  const Json second = alice.value("start_embedded_relay", R"({"port":0,"accessToken":"tok","connectSelf":false})");
  EXPECT_EQ(second["embedded_relay_running"], true);
  EXPECT_NE(second["embedded_relay_url"], first_url);
  EXPECT_EQ(second["relay_url"], first_url);
  EXPECT_EQ(alice.value("test_relay_server", Json{{"relayUrl", first_url}})["error_kind"], "unreachable");

  // The second round stops a relay that is already gone; it must succeed and announce itself just
  // the same.
  for (int stop = 0; stop < 2; ++stop) {
    const long before_stop = count_network_changes(alice);
    const Json stopped = alice.value("stop_embedded_relay");
    EXPECT_GE(count_network_changes(alice), before_stop + 1);
    EXPECT_EQ(stopped["embedded_relay_running"], false);
    EXPECT_EQ(stopped["embedded_relay_url"], nullptr);
    EXPECT_EQ(stopped["relay_url"], first_url);
  }
}

// The holder profile occupies a port, so that Alice's restart on it has to fail. Her first relay
// was running until then, and the failed start leaves her with none.
TEST(NetworkCommands, AFailedRestartLeavesNoRelayAndSendsNoEvent) {
  Profile holder;
  const std::string held = holder.value("start_embedded_relay", R"({"port":0,"connectSelf":false})")
                               ["embedded_relay_url"];
  const std::string port = held.substr(held.rfind(':') + 1);
  Profile alice;
  alice.create("Alice");
  alice.value("start_embedded_relay", R"({"port":0,"connectSelf":false})");
  // The count is compared for equality below, so the transports have to be silent first; an
  // announcement of theirs would look like one from the failed command.
  const long events = network_changes_after_stopping_transports(alice);
  const std::string failure = alice.error("start_embedded_relay", fmt::format(R"({{"port":{},"connectSelf":true}})", port));
  EXPECT_TRUE(failure.starts_with(fmt::format("Failed to start embedded relay on port {}: ", port))) << failure;
  EXPECT_EQ(alice.value("get_network_status")["embedded_relay_running"], false);
  EXPECT_EQ(count_network_changes(alice), events);
  // The request asked for connectSelf, yet the profile keeps its default relay, since the settings
  // are written only after a successful start.
  EXPECT_EQ(alice.value("get_profile")["relay_url"], testing::loopback_network_options().default_relay_url);
}

TEST(NetworkCommands, ConnectSelfKeepsServerOnlyAndStoresTheToken) {
  Profile bob;
  bob.create("Bob", Json{{"relayUrl", "http://127.0.0.1:9"}});
  // No mode was named on creation, and server-only comes out unchanged, because the command
  // replaces only LAN-only.
  const Json status = bob.value("start_embedded_relay", R"({"port":0,"accessToken":" tok ","connectSelf":true})");
  EXPECT_EQ(status["transport_mode"], "server_only");
  EXPECT_EQ(status["has_relay_token"], true);
  // The status tells only whether a token exists, so its trimmed value is read from the vault
  // itself.
  EXPECT_EQ(*(*bob.state().vault->lock())->get_relay_token(), std::optional<std::string>("tok"));
}

// No profile is created here, so the settings update has no open vault to write to. That failure
// is swallowed: the relay runs, and the relay URL stays empty.
TEST(NetworkCommands, ConnectSelfOnALockedVaultOnlyStartsTheRelay) {
  Profile alice;
  const Json status = alice.value("start_embedded_relay", R"({"port":0,"connectSelf":true})");
  EXPECT_EQ(status["embedded_relay_running"], true);
  EXPECT_EQ(status["relay_url"], "");
  EXPECT_EQ(alice.value("get_vault_status")["initialized"], false);
  // In the raw string the escape reaches the JSON parser as written and becomes a NUL character
  // inside the token, which the token check refuses.
  EXPECT_EQ(alice.error("start_embedded_relay", R"({"port":0,"accessToken":"a\u0000b","connectSelf":false})"),
            commands::kRelayTokenInvalid);
}

TEST(NetworkCommands, ProbeAnswersARecordForEveryOutcome) {
  Profile alice;
  alice.create("Alice");
  const std::string url = connect_to_own_relay(alice);

  // The spaces and the trailing slash must be gone from the resolved URL.
  const Json healthy = alice.value("test_relay_server", Json{{"relayUrl", " " + url + "/ "}});
  EXPECT_EQ(healthy["ok"], true);
  EXPECT_EQ(healthy["resolved_url"], url);
  EXPECT_TRUE(healthy["latency_ms"].is_number_unsigned());
  EXPECT_EQ(healthy["status_code"], 200);
  EXPECT_EQ(healthy["error_kind"], nullptr);
  EXPECT_EQ(healthy["health"]["token_required"], false);
  EXPECT_EQ(healthy["error"], nullptr);
  // The order of the keys is part of the check, along with the presence of the empty ones, which
  // are written as null.
  const std::vector<std::string> keys{"ok", "resolved_url", "latency_ms", "status_code", "error_kind", "health", "error"};
  std::vector<std::string> written;
  for (const auto& [key, value] : healthy.items()) written.push_back(key);
  EXPECT_EQ(written, keys);

  // The relay itself is up and answers 404 for this path, so the probe reports a status, unlike
  // the two failures below that never get an answer.
  const Json missing = alice.value("test_relay_server", Json{{"relayUrl", url + "/nothing"}});
  EXPECT_EQ(missing["ok"], false);
  EXPECT_EQ(missing["error_kind"], "route_not_deployed");
  EXPECT_EQ(missing["status_code"], 404);
  EXPECT_TRUE(missing["error"].get<std::string>().starts_with("relay rejected request (404)")) << missing["error"];

  EXPECT_EQ(alice.value("test_relay_server", R"({"relayUrl":"ftp://relay.example"})"),
            Json::parse(R"({"ok":false,"resolved_url":null,"latency_ms":null,"status_code":null,
                            "error_kind":"invalid_url","health":null,
                            "error":"invalid endpoint url: ftp://relay.example"})"));
  // Nothing is expected to listen on port 1, so the connection fails without an HTTP status.
  const Json closed = alice.value("test_relay_server", R"({"relayUrl":"http://127.0.0.1:1","relayToken":"t"})");
  EXPECT_EQ(closed["error_kind"], "unreachable");
  EXPECT_EQ(closed["status_code"], nullptr);
  EXPECT_TRUE(closed["error"].get<std::string>().starts_with("http error: ")) << closed["error"];
}

TEST(NetworkCommands, DirectorySearchListsOthersOnTheProfilesRelay) {
  Profile alice;
  alice.create("Alice");
  const std::string url = connect_to_own_relay(alice);
  Profile bob;
  bob.create("Bob", Json{{"relayUrl", url}});
  // The top-up publishes each bundle to the profile's relay.
  alice.value("replenish_prekeys");
  // Both profiles are now listed on Alice's relay. The empty query matches everyone, so the single
  // entry found below also proves that Alice's own was filtered out.
  bob.value("replenish_prekeys");

  const Json found = alice.value("search_server_directory", R"({"query":""})");
  ASSERT_EQ(found.size(), 1u) << found.dump();
  EXPECT_EQ(found[0]["peer_id"], bob.value("get_profile")["peer_id"]);
  EXPECT_EQ(found[0]["display_name"], "Bob");
  EXPECT_EQ(alice.value("search_server_directory", R"({"query":"nobody"})"), Json::array());

  Profile carol;
  carol.create("Carol", Json{{"transportMode", "lan_only"}});
  EXPECT_EQ(carol.error("search_server_directory", R"({"query":""})"), commands::kNoDirectoryRelay);
  // Carol still has no relay, but once her vault is locked the answer changes: the vault is read
  // before the relay URL is checked.
  EXPECT_EQ(*carol.run("lock_vault"), "null");
  EXPECT_EQ(carol.error("search_server_directory", R"({"query":""})"),
            "vault is locked; unlock with your passphrase first");
}

}  // namespace
}  // namespace quorvane::app
