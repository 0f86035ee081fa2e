/*
 * Checks how a vault's settings are written, read back and summarised, and how the relay token is
 * kept. The fixture creates an identity without a passphrase, and the tests then take two routes:
 * update_settings and the dedicated setters, which apply the writing rules, or set_meta and raw
 * SQL, which put texts into the tables directly to exercise the reading rules. Results are
 * compared both in the profile summary and in the stored rows, since the two can differ on
 * purpose.
 */
#include <gtest/gtest.h>

#include <functional>

#include "crypto/bundle.hpp"
#include "store/sqlite_store.hpp"
#include "store/test_vault.hpp"

namespace quorvane::store {
namespace {

using testing::exec_raw;
using testing::open_vault;
using testing::query_text;
using testing::TempDir;

class VaultSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = vault_.initialize_identity("Ann", std::nullopt, std::nullopt);
    ASSERT_TRUE(created) << created.error();
  }

  // "<absent>" stands for a missing row and also for a failed read, so it can't be mistaken for a
  // row stored as "".
  std::string meta_row(std::string_view key) {
    auto value = vault_.get_meta(key);
    return value && *value ? **value : "<absent>";
  }

  // A failure is recorded but does not stop the test; the caller goes on with a default summary.
  LocalProfileSummary summary() {
    auto s = vault_.profile_summary();
    EXPECT_TRUE(s) << s.error();
    return s.value_or(LocalProfileSummary{});
  }

  TempDir dir_;
  ChatVault vault_ = open_vault(dir_ / "vault.db");
};

TEST_F(VaultSettings, SummaryOfANewVault) {
  const LocalProfileSummary s = summary();
  EXPECT_EQ(s.display_name, "Ann");
  EXPECT_FALSE(s.passphrase_protected);
  EXPECT_EQ(s.transport_mode, TransportMode::Hybrid);
  EXPECT_EQ(s.relay_url, "");
  EXPECT_FALSE(s.has_relay_token);
  EXPECT_TRUE(s.server_discoverable);
  EXPECT_TRUE(s.send_read_receipts);
  EXPECT_TRUE(s.lan_enabled);
  EXPECT_EQ(s.embedded_relay_port, 49160);
  EXPECT_EQ(s.remaining_opks, 24u);
  // 64 hex digits are 32 bytes.
  EXPECT_EQ(s.ik_sign_pub_hex.size(), 64u);
  EXPECT_EQ(s.ik_dh_pub_hex.size(), 64u);

  // Decoding the invite again shows that it carries the same identity as the summary, that it
  // holds no opk, and that an empty relay URL is left out rather than sent as "".
  auto bundle = crypto::PreKeyBundle::from_invite_uri(s.invite_uri);
  ASSERT_TRUE(bundle) << bundle.error();
  EXPECT_EQ(bundle->peer_id, s.peer_id);
  EXPECT_EQ(bundle->display_name, "Ann");
  EXPECT_EQ(bundle->opk, std::nullopt);
  EXPECT_EQ(bundle->relay_url, std::nullopt);
}

// Each text goes in through set_meta, which bypasses the trimming and range checks of
// update_settings, so the summary alone decides what it means.
TEST_F(VaultSettings, StoredTextsReadWithTheirRules) {
  struct Case {
    std::string_view key;
    std::string_view stored;
    std::function<bool(const LocalProfileSummary&)> holds;
  };
  // Unknown texts fall back instead of failing. Mode names are case-sensitive, so "LAN_ONLY" reads
  // as Hybrid. A flag that is on by default turns off for "0" but not for "false" or "". The
  // passphrase flag does not accept "true". A port may have a leading plus and may be 0, but a
  // leading space, a minus sign, a lone plus or 65536, one more than 16 bits hold, gives 49160.
  const Case cases[] = {
      {"transport_mode", "LAN_ONLY", [](const auto& s) { return s.transport_mode == TransportMode::Hybrid; }},
      {"transport_mode", "server_only",
       [](const auto& s) { return s.transport_mode == TransportMode::ServerOnly && !s.lan_enabled; }},
      {"server_discoverable", "false", [](const auto& s) { return s.server_discoverable; }},
      {"server_discoverable", "0", [](const auto& s) { return !s.server_discoverable; }},
      {"send_read_receipts", "0", [](const auto& s) { return !s.send_read_receipts; }},
      {"send_read_receipts", "", [](const auto& s) { return s.send_read_receipts; }},
      {"lan_enabled", "0", [](const auto& s) { return !s.lan_enabled; }},
      {"passphrase_protected", "true", [](const auto& s) { return !s.passphrase_protected; }},
      {"embedded_relay_port", "+8080", [](const auto& s) { return s.embedded_relay_port == 8080; }},
      {"embedded_relay_port", "0", [](const auto& s) { return s.embedded_relay_port == 0; }},
      {"embedded_relay_port", " 8080", [](const auto& s) { return s.embedded_relay_port == 49160; }},
      {"embedded_relay_port", "65536", [](const auto& s) { return s.embedded_relay_port == 49160; }},
      {"embedded_relay_port", "-1", [](const auto& s) { return s.embedded_relay_port == 49160; }},
      {"embedded_relay_port", "+", [](const auto& s) { return s.embedded_relay_port == 49160; }},
      {"display_name", "", [](const auto& s) { return s.display_name.empty(); }},
  };
  // Each case gets a new vault, so a row changed by one case can't affect the next; "server_only",
  // for instance, would switch LAN off for later ones.
  for (const auto& c : cases) {
    TempDir dir;
    ChatVault vault = open_vault(dir / "vault.db");
    ASSERT_TRUE(vault.initialize_identity("Ann", std::nullopt, std::nullopt));
    ASSERT_TRUE(vault.set_meta(c.key, c.stored));
    auto s = vault.profile_summary();
    ASSERT_TRUE(s) << s.error();
    EXPECT_TRUE(c.holds(*s)) << c.key << " = '" << c.stored << "'";
  }
}

// Deletes the rows outright, unlike the table above, where they exist with odd texts. The name
// falls back to the built-in default, not to the "Ann" given at creation.
TEST_F(VaultSettings, MissingRowsReadAsDefaults) {
  exec_raw(vault_.connection(),
           "DELETE FROM meta WHERE key IN ('display_name', 'transport_mode', 'relay_url', 'server_discoverable', "
           "'lan_enabled', 'embedded_relay_port')");
  const LocalProfileSummary s = summary();
  EXPECT_EQ(s.display_name, "QuorUser");
  EXPECT_EQ(s.transport_mode, TransportMode::Hybrid);
  EXPECT_EQ(s.relay_url, "");
  EXPECT_TRUE(s.server_discoverable);
  EXPECT_TRUE(s.lan_enabled);
  EXPECT_EQ(s.embedded_relay_port, 49160);
}

// The summary's LAN flag depends on the mode and the row together. LanOnly overrides a stored "0"
// and ServerOnly overrides a stored "1".
TEST_F(VaultSettings, LanFollowsTheTransportMode) {
  ASSERT_TRUE(vault_.set_meta("lan_enabled", "0"));
  ASSERT_TRUE(vault_.set_meta("transport_mode", "lan_only"));
  EXPECT_TRUE(summary().lan_enabled);
  ASSERT_TRUE(vault_.set_meta("lan_enabled", "1"));
  ASSERT_TRUE(vault_.set_meta("transport_mode", "server_only"));
  EXPECT_FALSE(summary().lan_enabled);

  SettingsUpdate update;
  update.transport_mode = TransportMode::LanOnly;
  // Contradicts the mode on purpose. The mode step first writes "1", then this explicit value
  // replaces it with "0", while the summary still says true because LanOnly forces it.
  update.lan_enabled = false;
  auto s = vault_.update_settings(update);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(meta_row("transport_mode"), "lan_only");
  EXPECT_EQ(meta_row("lan_enabled"), "0");
  EXPECT_TRUE(s->lan_enabled);

  // Resetting drops the explicit false. The same mode given alone now changes the row from "0" to
  // "1".
  update = {};
  update.transport_mode = TransportMode::LanOnly;
  ASSERT_TRUE(vault_.update_settings(update));
  EXPECT_EQ(meta_row("lan_enabled"), "1");
}

TEST_F(VaultSettings, UpdateWritesOnlyWhatIsGiven) {
  // Joins all meta rows into one string, so that an empty update can be shown to change none of
  // them.
  const std::string before = query_text(vault_.connection(), "SELECT group_concat(key || '=' || value) FROM meta");
  auto same = vault_.update_settings({});
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(*same, summary());
  EXPECT_EQ(query_text(vault_.connection(), "SELECT group_concat(key || '=' || value) FROM meta"), before);

  SettingsUpdate update;
  update.display_name = "  \t ";
  update.relay_url = "  https://relay.test  ";
  update.server_discoverable = false;
  // One below the lowest port that is stored: the update succeeds and the row keeps 49160.
  update.embedded_relay_port = 1023;
  auto s = vault_.update_settings(update);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->display_name, "Ann");
  EXPECT_EQ(s->relay_url, "https://relay.test");
  EXPECT_FALSE(s->server_discoverable);
  EXPECT_EQ(meta_row("server_discoverable"), "0");
  EXPECT_EQ(meta_row("embedded_relay_port"), "49160");
  // The invite is rebuilt for each summary, so the trimmed URL is in it right after the update.
  EXPECT_EQ(crypto::PreKeyBundle::from_invite_uri(s->invite_uri)->relay_url, "https://relay.test");

  update = {};
  update.display_name = " Bea ";
  // A blank URL clears the row, whereas the blank name earlier was ignored; the invite then has no
  // relay URL at all.
  update.relay_url = " ";
  update.embedded_relay_port = 1024;
  s = vault_.update_settings(update);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->display_name, "Bea");
  EXPECT_EQ(meta_row("relay_url"), "");
  EXPECT_EQ(s->embedded_relay_port, 1024);
  EXPECT_EQ(meta_row("embedded_relay_port"), "1024");
  EXPECT_EQ(crypto::PreKeyBundle::from_invite_uri(s->invite_uri)->relay_url, std::nullopt);
}

TEST_F(VaultSettings, ReadReceiptsToggle) {
  auto off = vault_.set_read_receipts_enabled(false);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->send_read_receipts);
  EXPECT_EQ(meta_row("send_read_receipts"), "0");
  auto on = vault_.set_read_receipts_enabled(true);
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->send_read_receipts);
  EXPECT_EQ(meta_row("send_read_receipts"), "1");
}

// Follows the token through both ways of setting it and both ways of removing it: ClearRelayToken
// and a blank text.
TEST_F(VaultSettings, RelayTokenIsSealedAndTrimmed) {
  EXPECT_EQ(vault_.get_relay_token().value(), std::nullopt);
  ASSERT_TRUE(vault_.set_relay_token("  tok-123 \n"));
  EXPECT_EQ(vault_.get_relay_token().value(), "tok-123");
  EXPECT_TRUE(summary().has_relay_token);
  // instr returns 0 when the text is not found, so the token does not appear in the stored bytes.
  EXPECT_EQ(query_text(vault_.connection(), "SELECT instr(ciphertext, 'tok-123') FROM secrets WHERE key = 'relay_token'"),
            "0");

  SettingsUpdate clear;
  clear.relay_token = ClearRelayToken{};
  EXPECT_FALSE(vault_.update_settings(clear).value().has_relay_token);
  // Clearing removes the row itself; no sealed empty token stays behind.
  EXPECT_EQ(query_text(vault_.connection(), "SELECT COUNT(*) FROM secrets WHERE key = 'relay_token'"), "0");

  SettingsUpdate set;
  set.relay_token = SetRelayToken{"abc"};
  EXPECT_TRUE(vault_.update_settings(set).value().has_relay_token);
  ASSERT_TRUE(vault_.set_relay_token(" \t "));
  EXPECT_EQ(query_text(vault_.connection(), "SELECT COUNT(*) FROM secrets WHERE key = 'relay_token'"), "0");
  EXPECT_FALSE(summary().has_relay_token);
}

TEST_F(VaultSettings, ADamagedTokenFailsUntilReplaced) {
  ASSERT_TRUE(vault_.set_relay_token("tok"));
  // Puts another secret's ciphertext into the token's row. The bytes are intact but were not
  // sealed as a relay token, so authentication fails.
  exec_raw(vault_.connection(),
           "UPDATE secrets SET ciphertext = (SELECT ciphertext FROM secrets WHERE key = 'spk') "
           "WHERE key = 'relay_token'");
  const std::string tampered = "crypto error: message authentication failed (ciphertext or header tampered)";
  EXPECT_EQ(vault_.get_relay_token().error().to_string(), tampered);
  EXPECT_EQ(vault_.profile_summary().error().to_string(), tampered);
  // The toggle itself does not use the token; the error comes from the summary it returns.
  EXPECT_EQ(vault_.set_read_receipts_enabled(true).error().to_string(), tampered);
  // Setting a token never opens the old record, so a new one can replace a record that no longer
  // opens, and the summary works again.
  ASSERT_TRUE(vault_.set_relay_token("fresh"));
  EXPECT_TRUE(summary().has_relay_token);
}

}  // namespace
}  // namespace quorvane::store
