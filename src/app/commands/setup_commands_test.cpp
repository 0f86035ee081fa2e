// Set-up, unlock, settings and the pre-key top-up through the dispatcher,
// on real vault files and the real in-app relay on loopback.

#include <gtest/gtest.h>

#include "app/commands/command_testkit.hpp"
#include "app/commands/settings_checks.hpp"
#include "app/commands/setup_commands.hpp"
#include "crypto/bundle.hpp"

namespace quorvane::app {
namespace {

using testing::Json;
using testing::Profile;

// The refusal is compared word for word in two tests: one on a vault locked after use, one on a
// profile that never had a vault.
constexpr std::string_view kLocked = "vault is locked; unlock with your passphrase first";
// The tests' stand-in for the hosted relay: a closed loopback port.
const std::string kDefaultRelay = testing::loopback_network_options().default_relay_url;

// Decodes the invite link itself, so the check sees what a peer would receive and not the
// profile's own `relay_url`. An empty result can mean a bad link or a bundle without a relay; the
// expectation inside tells the two apart by failing on the bad link.
std::optional<std::string> invite_relay_url(const Json& summary) {
  auto bundle = crypto::PreKeyBundle::from_invite_uri(summary["invite_uri"].get<std::string>());
  EXPECT_TRUE(bundle.has_value());
  return bundle ? bundle->relay_url : std::nullopt;
}

// The answers are checked only for `has_relay_token`, so the text of the token has to come from
// the vault. The vault must be open: the pointer is used unchecked, and `value()` throws if the
// store reports an error.
std::optional<std::string> stored_token(Profile& profile) {
  auto vault = profile.state().vault->lock();
  return (*vault)->get_relay_token().value();
}

TEST(SetupCommands, CreateLockAndUnlockWithTheRightPassphraseOnly) {
  Profile alice;
  // Before set-up the missing vault is reported, not a wrong passphrase, although null could never
  // match one.
  EXPECT_EQ(alice.error("unlock_vault", R"({"passphrase":null})"), "vault is not initialized yet");

  const Json created = alice.value("initialize_vault", R"({"displayName":"  Alice ","passphrase":"correct horse"})");
  const std::string peer_id = created["peer_id"].get<std::string>();
  EXPECT_EQ(created["display_name"], "Alice");
  EXPECT_EQ(created["transport_mode"], "server_only");
  EXPECT_EQ(created["relay_url"], kDefaultRelay);
  EXPECT_EQ(created["has_relay_token"], false);
  EXPECT_EQ(created["server_discoverable"], true);
  EXPECT_EQ(created["passphrase_protected"], true);
  EXPECT_EQ(created["embedded_relay_port"], 49160);
  // A new identity starts with the full stock of 24, the same number a top-up fills up to in the
  // last test.
  EXPECT_EQ(created["remaining_opks"], 24);
  EXPECT_EQ(alice.last_log(), fmt::format("Created encrypted identity {} (mode=server_only)", peer_id));

  EXPECT_EQ(*alice.run("lock_vault"), "null");
  // A successful unlock restarts the transports, which drops this mark.
  *alice.state().relay_status->lock().value() = RelayStatus{.state = "connected", .error = std::nullopt};
  // Counted after the lock, so that only the refused unlocks below could add records.
  const std::size_t records = alice.log_messages().size();
  // The last of these differs from the real passphrase by one extra inner space, which shows that
  // inner blanks are not collapsed the way a display name's outer ones are trimmed.
  for (const char* wrong : {R"({"passphrase":"wrong"})", R"({})", R"({"passphrase":"correct  horse"})"}) {
    EXPECT_EQ(alice.error("unlock_vault", wrong), "invalid passphrase") << wrong;
  }
  EXPECT_EQ(alice.log_messages().size(), records);
  EXPECT_EQ(alice.error("get_profile"), kLocked);

  // Compares the whole answer, so locking and unlocking must bring back every field as it was, the
  // invite link and the pre-key count included.
  EXPECT_EQ(alice.value("unlock_vault", R"({"passphrase":"correct horse"})"), created);
  // The answer comes only after the restart, so the mark must already be gone here, with no
  // waiting.
  EXPECT_NE(alice.state().relay_status->lock().value()->state, "connected");
  EXPECT_EQ(alice.last_log(), fmt::format("Vault unlocked for {}", peer_id));
}

TEST(SetupCommands, ASecondSetUpIsRefusedAndKeepsTheIdentity) {
  Profile alice;
  const Json created = alice.value("initialize_vault", R"({"displayName":"Alice","passphrase":"pass phrase"})");
  // The first try has no passphrase; the second brings another one and also asks for the in-app
  // relay, so the checks below can tell whether any part of a refused call took effect.
  for (const char* again : {R"({"displayName":"Mallory"})",
                            R"({"displayName":"Mallory","passphrase":"other","startEmbeddedServer":true})"}) {
    EXPECT_EQ(alice.error("initialize_vault", again), commands::kAlreadyInitialized);
  }
  // The refusal must come before the relay is started, or a refused set-up would leave one
  // running.
  EXPECT_FALSE(alice.value("get_network_status")["embedded_relay_running"].get<bool>());
  EXPECT_EQ(alice.value("get_profile"), created);
  EXPECT_EQ(*alice.run("lock_vault"), "null");
  // The first passphrase still opens the vault, so "other" did not replace it.
  EXPECT_EQ(alice.value("unlock_vault", R"({"passphrase":"pass phrase"})")["peer_id"], created["peer_id"]);
}

TEST(SetupCommands, ModeAndRelayOfANewIdentity) {
  struct Case {
    const char* arguments;
    const char* mode;
    std::string relay_url;
    bool has_token;
  };
  // Blank counts as absent: a blank URL gives the default relay, except in lan_only, where it
  // stays empty, and a blank token gives none. A null mode means server_only. Outer blanks of a
  // URL go, but its path and closing slash stay.
  const Case cases[] = {
      {R"({})", "server_only", kDefaultRelay, false},
      {R"({"transportMode":"hybrid","relayUrl":"   "})", "hybrid", kDefaultRelay, false},
      {R"({"transportMode":"lan_only","relayToken":"  "})", "lan_only", "", false},
      {R"({"transportMode":null,"relayUrl":" http://127.0.0.1:9/q/ ","relayToken":" t "})", "server_only",
       "http://127.0.0.1:9/q/", true},
  };
  for (const Case& c : cases) {
    // Each case needs a fresh profile, because a second set-up on the same one is refused.
    Profile profile;
    Json arguments = Json::parse(c.arguments);
    const Json created = profile.create("Al", arguments);
    EXPECT_EQ(created["transport_mode"], c.mode) << c.arguments;
    EXPECT_EQ(created["relay_url"], c.relay_url) << c.arguments;
    EXPECT_EQ(created["has_relay_token"], c.has_token) << c.arguments;
    EXPECT_EQ(created["server_discoverable"], true) << c.arguments;
  }
}

TEST(SetupCommands, SetUpWithTheInAppRelayMakesItTheProfilesRelayButNeverAdvertisesIt) {
  Profile alice;
  const Json created = alice.create(
      "Alice", Json::parse(R"({"transportMode":"lan_only","relayUrl":"http://127.0.0.1:9",
                               "relayToken":" secret ","startEmbeddedServer":true})"));
  const Json status = alice.value("get_network_status");
  // Asserted rather than expected: the address comparison and the probe below mean nothing without
  // a running relay.
  ASSERT_TRUE(status["embedded_relay_running"].get<bool>());
  // The relay that was started wins over the `relayUrl` given in the same call, and the mode stays
  // lan_only.
  EXPECT_EQ(created["relay_url"], status["embedded_relay_url"]);
  EXPECT_EQ(created["transport_mode"], "lan_only");
  EXPECT_EQ(stored_token(alice), "secret");
  // A loopback address names the peer's own machine: it stays out of the bundle.
  EXPECT_EQ(invite_relay_url(created), std::nullopt);

  // Asks the relay at the address the profile now holds. That it requires a token shows it was
  // started with one.
  const Json probe = alice.value("test_relay_server", Json{{"relayUrl", created["relay_url"]}});
  EXPECT_EQ(probe["ok"], true);
  EXPECT_EQ(probe["health"]["token_required"], true);
}

TEST(SetupCommands, SetUpFailsWithoutAnIdentityWhenTheRelayCannotStart) {
  Profile holder;
  holder.create("Holder");
  // Port 0 lets the system pick a free port, which Holder then keeps busy for the rest of the
  // test.
  const Json held = holder.value("start_embedded_relay", R"({"port":0,"connectSelf":false})");
  const std::string url = held["embedded_relay_url"].get<std::string>();
  const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));

  auto options = testing::loopback_network_options();
  options.setup_relay_port = port;
  Profile alice(options);
  const std::string failure = alice.error("initialize_vault", R"({"displayName":"Alice","startEmbeddedServer":true})");
  // Only the start is compared; the reason after the colon is left open.
  EXPECT_TRUE(failure.starts_with(fmt::format("Failed to start embedded relay on port {}: ", port))) << failure;
  EXPECT_EQ(alice.value("get_vault_status")["initialized"], false);
}

TEST(SetupCommands, SettingsRoundTrip) {
  Profile alice;
  // Starts with a token, so the update below has to replace one and not merely add it.
  const Json created = alice.create("Alice", Json{{"relayToken", "first"}});
  const Json updated = alice.value(
      "update_settings", R"({"displayName":" Alice B ","transportMode":"hybrid","relayUrl":" http://127.0.0.1:9/ ",
                             "relayToken":"second","serverDiscoverable":false,"lanEnabled":false,
                             "embeddedRelayPort":50000})");
  EXPECT_EQ(updated["display_name"], "Alice B");
  EXPECT_EQ(updated["transport_mode"], "hybrid");
  EXPECT_EQ(updated["relay_url"], "http://127.0.0.1:9/");
  EXPECT_EQ(updated["server_discoverable"], false);
  EXPECT_EQ(updated["lan_enabled"], false);
  EXPECT_EQ(updated["embedded_relay_port"], 50000);
  EXPECT_EQ(stored_token(alice), "second");
  EXPECT_EQ(alice.last_log(), "Settings updated (mode=hybrid); refreshing transports");

  // Absent, null and blank leave things as they are, and the transports restart all the same.
  *alice.state().relay_status->lock().value() = RelayStatus{.state = "connected", .error = std::nullopt};
  EXPECT_EQ(alice.value("update_settings", R"({"displayName":"  ","lanEnabled":null})"), updated);
  EXPECT_NE(alice.state().relay_status->lock().value()->state, "connected");
  // Clearing wins when one call both sets and clears the token: "third" is not kept.
  EXPECT_EQ(alice.value("update_settings", R"({"relayToken":"third","clearRelayToken":true})")["has_relay_token"],
            false);
  // LAN was switched off by the first update and this call does not mention it, so it is the
  // change to lan_only that turns it back on.
  const Json lan_only = alice.value("update_settings", R"({"transportMode":"lan_only","relayUrl":""})");
  EXPECT_EQ(lan_only["transport_mode"], "lan_only");
  EXPECT_EQ(lan_only["lan_enabled"], true);
  EXPECT_EQ(lan_only["relay_url"], "");
  EXPECT_EQ(lan_only["peer_id"], created["peer_id"]);
}

TEST(SetupCommands, BadSettingsAreRefusedAndNothingChanges) {
  Profile alice;
  alice.create("Alice");
  const Json before = alice.value("get_profile");
  const std::size_t records = alice.log_messages().size();
  // The case with "Bob" pairs a good name with a bad URL: one bad field must refuse the whole
  // call, before the good one is written. The name of 65 and the token of 513 characters are each
  // one longer than allowed.
  const std::pair<Json, std::string_view> cases[] = {
      {{{"relayUrl", "ftp://relay.example"}}, commands::kRelayUrlInvalid},
      {{{"relayUrl", "relay.example"}}, commands::kRelayUrlInvalid},
      {{{"relayUrl", "http://"}}, commands::kRelayUrlInvalid},
      {{{"relayUrl", "http://user:pw@relay.example"}}, commands::kRelayUrlInvalid},
      {{{"relayUrl", "http://relay.example/#x"}}, commands::kRelayUrlInvalid},
      {{{"relayUrl", "http://relay example"}}, commands::kRelayUrlInvalid},
      {{{"displayName", "Bob"}, {"relayUrl", "javascript:alert(1)"}}, commands::kRelayUrlInvalid},
      {{{"embeddedRelayPort", 80}}, commands::kEmbeddedRelayPortInvalid},
      {{{"embeddedRelayPort", 0}}, commands::kEmbeddedRelayPortInvalid},
      {{{"displayName", std::string(65, 'n')}}, commands::kDisplayNameTooLong},
      {{{"relayToken", "a\r\nx-other: 1"}}, commands::kRelayTokenInvalid},
      {{{"relayToken", std::string(513, 't')}}, commands::kRelayTokenInvalid},
  };
  for (const auto& [arguments, refusal] : cases) {
    EXPECT_EQ(alice.error("update_settings", arguments), refusal) << arguments.dump();
  }
  // Checked once after the loop, so a change left behind by any of the refused calls would show.
  EXPECT_EQ(alice.value("get_profile"), before);
  EXPECT_EQ(alice.log_messages().size(), records);
  // The limits themselves pass.
  EXPECT_EQ(alice.value("update_settings", Json{{"displayName", std::string(64, 'n')}, {"embeddedRelayPort", 1024}})
                ["embedded_relay_port"],
            1024);

  // Set-up applies the same URL rule as the settings, and a refusal there leaves no identity
  // behind.
  Profile bob;
  EXPECT_EQ(bob.error("initialize_vault", R"({"displayName":"Bob","relayUrl":"ws://relay.example"})"),
            commands::kRelayUrlInvalid);
  EXPECT_EQ(bob.value("get_vault_status")["initialized"], false);
}

TEST(SetupCommands, LockedVaultRefusesSettingsAndTopUp) {
  // This profile is never set up, yet these two commands give the locked text, unlike
  // `unlock_vault`, which says that there is no vault.
  Profile alice;
  EXPECT_EQ(alice.error("update_settings", R"({"displayName":"X"})"), kLocked);
  EXPECT_EQ(alice.error("replenish_prekeys"), kLocked);
}

TEST(SetupCommands, TopUpSucceedsWithoutOrWithAnUnreachableRelay) {
  // One profile has no relay at all, the other a loopback address where no relay is expected to
  // answer. The top-up must succeed in both.
  for (const char* settings : {R"({"transportMode":"lan_only"})", R"({"relayUrl":"http://127.0.0.1:1"})"}) {
    Profile alice;
    alice.create("Alice", Json::parse(settings));
    {
      // The inner block releases the vault before the commands below need it; holding it longer
      // could leave them waiting on this same thread.
      auto vault = alice.state().vault->lock();
      const auto available = (*vault)->list_available_public_opks().value();
      // Uses up one key as a peer's first contact would, so the stock drops from 24 to 23 and the
      // top-up has exactly one to make.
      ASSERT_TRUE((*vault)->consume_opk(available.front().id).has_value());
    }
    EXPECT_EQ(alice.value("get_profile")["remaining_opks"], 23);
    EXPECT_EQ(alice.value("replenish_prekeys")["remaining_opks"], 24) << settings;
    EXPECT_EQ(alice.last_log(), "Replenished One-Time Pre-Keys (24 active)");
  }
}

}  // namespace
}  // namespace quorvane::app
