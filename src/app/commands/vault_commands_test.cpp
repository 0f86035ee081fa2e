// The vault, profile and maintenance commands through the dispatcher, on a
// real vault file.

#include <gtest/gtest.h>

#include "app/commands/command_testkit.hpp"

namespace quorvane::app {
namespace {

using testing::Json;

// Runs each command through the profile's dispatcher and checks three things: the answer, the log
// records and the state left behind. After each test, TearDown fails it if any command was
// answered by a task instead of on the calling thread.
class VaultCommands : public ::testing::Test {
 protected:
  // Every command here is synchronous: answered on the calling thread.
  void TearDown() override { EXPECT_EQ(profile_.answered_by_tasks(), std::vector<std::string>{}); }

  // Gives the answer undecoded, for tests that compare its exact text; value and error are for one
  // field or an error text.
  CommandAnswer run(std::string_view name, std::string payload = "{}") {
    return profile_.run(name, std::move(payload));
  }
  Json value(std::string_view name, std::string payload = "{}") { return profile_.value(name, std::move(payload)); }
  std::string error(std::string_view name, std::string payload = "{}") {
    return profile_.error(name, std::move(payload));
  }

  // Creates the identity directly in the store, not by a command. A failed ASSERT here leaves only
  // this helper; the calling test goes on.
  void initialize(std::optional<std::string_view> passphrase = std::nullopt) {
    auto vault = profile_.state().vault->lock();
    ASSERT_TRUE(vault);
    ASSERT_TRUE((*vault)->initialize_identity("Alice", passphrase, std::nullopt).has_value());
  }
  std::vector<std::string> messages() { return profile_.log_messages(); }
  // The exception leaves the block while the guard is alive, so the guard is destroyed during
  // unwinding and marks the lock poisoned. Every later lock() on this vault then fails, until the
  // test ends.
  void poison_vault() {
    try {
      auto held = profile_.state().vault->lock();
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
  }

  // Built anew for each test, so a poisoned lock or a changed passphrase does not carry over to
  // the next one.
  testing::Profile profile_;
};

constexpr std::string_view kLocked = "vault is locked; unlock with your passphrase first";

TEST_F(VaultCommands, StatusFollowsCreationAndLocking) {
  // Status answers even before an identity exists. Comparing the raw text also pins the field
  // order and the explicit nulls.
  EXPECT_EQ(*run("get_vault_status"),
            R"({"initialized":false,"unlocked":false,"passphrase_protected":false,"peer_id":null,"display_name":null})");
  // A vault without an identity gives the same error as a locked one.
  EXPECT_EQ(error("get_profile"), kLocked);
  initialize();
  EXPECT_EQ(value("get_profile")["display_name"], "Alice");
  const Json status = value("get_vault_status");
  EXPECT_TRUE(status["initialized"].get<bool>());
  EXPECT_TRUE(status["unlocked"].get<bool>());
}

TEST_F(VaultCommands, LockStopsTransportsFirstAndLogsEachTime) {
  initialize();
  *profile_.state().relay_status->lock().value() = RelayStatus{.state = "connected", .error = std::nullopt};
  // The command takes no arguments, and a payload that is not an object does not make it fail.
  EXPECT_EQ(*run("lock_vault", "[1]"), "null");
  // Locking an already locked vault succeeds as well and logs again, hence the count of two below.
  EXPECT_EQ(*run("lock_vault"), "null");
  EXPECT_EQ(profile_.state().relay_status->lock().value()->state, "disconnected");
  const auto logged = messages();
  EXPECT_EQ(std::count(logged.begin(), logged.end(), "Vault locked and keys zeroized in memory"), 2);
  EXPECT_EQ(error("get_profile"), kLocked);
  const Json status = value("get_vault_status");
  EXPECT_TRUE(status["initialized"].get<bool>());
  EXPECT_FALSE(status["unlocked"].get<bool>());
  // These run with an empty object, since even the passphrase change can do without arguments; the
  // read receipts command is checked apart because it is given one.
  for (const auto name : {"get_vault_storage_stats", "compact_vault", "change_vault_passphrase"}) {
    EXPECT_EQ(error(name), kLocked) << name;
  }
  EXPECT_EQ(error("set_read_receipts_enabled", R"({"enabled":true})"), kLocked);
}

TEST_F(VaultCommands, PassphraseIsSetRemovedOrRefused) {
  initialize();
  // Three characters are refused and four, just below, are accepted, which fixes the limit from
  // both sides.
  EXPECT_EQ(error("change_vault_passphrase", R"({"newPassphrase":"abc"})"),
            "invalid workspace operation: Vault passphrase must be at least 4 characters");
  // The single record was there before the refused change, which added none.
  EXPECT_EQ(messages().size(), 1u);

  // No current passphrase is given, as the vault has none yet.
  EXPECT_TRUE(value("change_vault_passphrase", R"({"newPassphrase":"abcd"})")["passphrase_protected"].get<bool>());
  EXPECT_EQ(messages().back(), "Vault re-encrypted atomically with Argon2id passphrase");
  EXPECT_EQ(error("change_vault_passphrase", R"({"currentPassphrase":"wrong","newPassphrase":"efgh"})"),
            "invalid passphrase");

  // Three spaces count as no passphrase, so this removes the protection instead of failing the
  // length check.
  EXPECT_FALSE(value("change_vault_passphrase", R"({"currentPassphrase":"abcd","newPassphrase":"   "})")
                   ["passphrase_protected"]
                       .get<bool>());
  EXPECT_EQ(messages().back(), "Vault re-encrypted atomically with local device key (passphrase removed)");
}

TEST_F(VaultCommands, ReadReceiptsFollowTheArgument) {
  initialize();
  // Both values are set in turn, so a fixed default in the answer could not pass.
  EXPECT_FALSE(value("set_read_receipts_enabled", R"({"enabled":false})")["send_read_receipts"].get<bool>());
  EXPECT_TRUE(value("set_read_receipts_enabled", R"({"enabled":true})")["send_read_receipts"].get<bool>());
}

TEST_F(VaultCommands, StatsAndCompactionOfAnEmptyVault) {
  initialize();
  const Json stats = value("get_vault_storage_stats");
  EXPECT_GT(stats["db_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(stats["contacts_count"].get<std::uint64_t>(), 0u);
  const Json report = value("compact_vault");
  EXPECT_EQ(report["expired_purged"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(report["stale_chunks_removed"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(report["orphaned_removed"].get<std::uint64_t>(), 0u);
  // The sizes come from the report itself, so the test checks that record and answer agree without
  // fixing any byte count.
  EXPECT_EQ(messages().back(), fmt::format("Vault compacted ({} B -> {} B, expired=0, chunks=0, orphans=0)",
                                           report["bytes_before"].get<std::uint64_t>(),
                                           report["bytes_after"].get<std::uint64_t>()));
}

TEST_F(VaultCommands, DiagnosticsListTheNewest200RecordsInAnyVaultState) {
  // No identity is created first, as diagnostics do not need one. Of the 250 records, 0 to 49 fall
  // out of the history; newest first, index 0 is record 249 and index 199 is 249 - 199 = 50.
  for (int i = 0; i < 250; ++i) profile_.state().log(fmt::format("record {}", i));
  const Json diagnostics = value("get_app_diagnostics");
  EXPECT_EQ(diagnostics["version"], "1.4.0");
  EXPECT_EQ(diagnostics["build"], "22");
  EXPECT_EQ(diagnostics["profile_name"], "default");
  EXPECT_EQ(diagnostics["vault_path"].get<std::string>(), (profile_.state().data_dir / "vault-default.db").string());
  EXPECT_EQ(diagnostics["log_path"].get<std::string>(), profile_.state().log_path.string());
  ASSERT_EQ(diagnostics["logs"].size(), 200u);
  EXPECT_EQ(diagnostics["logs"][0]["message"], "record 249");
  EXPECT_EQ(diagnostics["logs"][199]["message"], "record 50");
}

TEST_F(VaultCommands, PoisonedVaultLockAnswersEveryCommandButDiagnostics) {
  initialize();
  *profile_.state().relay_status->lock().value() = RelayStatus{.state = "connected", .error = std::nullopt};
  poison_vault();
  // The passphrase change gets no arguments here either: the poisoned lock is answered before the
  // store operation runs.
  for (const auto name : {"get_vault_status", "get_profile", "lock_vault", "get_vault_storage_stats",
                          "compact_vault", "change_vault_passphrase"}) {
    EXPECT_EQ(error(name), "vault lock poisoned") << name;
  }
  EXPECT_EQ(error("set_read_receipts_enabled", R"({"enabled":true})"), "vault lock poisoned");
  // lock_vault stopped the transports before it met the poisoned lock.
  EXPECT_EQ(profile_.state().relay_status->lock().value()->state, "disconnected");
  // Diagnostics still succeed: only the vault path is lost, while the records come from the
  // history, which has its own lock.
  const Json diagnostics = value("get_app_diagnostics");
  EXPECT_EQ(diagnostics["vault_path"], "");
  EXPECT_FALSE(diagnostics["logs"].empty());
}

}  // namespace
}  // namespace quorvane::app
