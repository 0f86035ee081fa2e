/*
 * Runs the creation, unlocking and status code of the vault against real SQLite files in temporary
 * directories. Tests create an identity, lock the vault or open its file again, and then compare
 * results, error texts and raw rows. Several change rows through SQL behind the vault's back to
 * see which error an unlock reports. The last one collects the stored cells and searches them for
 * secret values. The expected meta keys and messages are spelled out as literals, so renaming one
 * in the store shows up here.
 */
#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "common/hex.hpp"
#include "store/sqlite_store.hpp"
#include "store/test_vault.hpp"

namespace quorvane::store {
namespace {

using testing::exec_raw;
using testing::open_vault;
using testing::query_text;
using testing::TempDir;

constexpr std::string_view kLocked = "vault is locked; unlock with your passphrase first";

// Gives "<absent>" for a missing row, which keeps it apart from a row holding an empty string. A
// failed read gives the same text but also records a test failure.
std::string meta_row(ChatVault& vault, std::string_view key) {
  auto value = vault.get_meta(key);
  EXPECT_TRUE(value) << value.error();
  return value && *value ? **value : "<absent>";
}

// Folds success and failure into one string, so a single comparison covers both whether a call
// failed and with which message.
std::string error_text(const auto& result) { return result ? "ok" : result.error().to_string(); }

// GoogleTest builds a new fixture for each test, so each starts with its own directory. `path()`
// stays the same within a test, which lets it close a vault and open the same file again.
class VaultIdentity : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return dir_ / "vault.db"; }

  TempDir dir_;
};

// An absent and an empty passphrase must both lead to a device key and no derivation parameters.
TEST_F(VaultIdentity, CreatesAVaultWithoutPassphrase) {
  for (const std::optional<std::string_view> passphrase : {std::optional<std::string_view>{}, {""}}) {
    TempDir dir;
    ChatVault vault = open_vault(dir / "vault.db");
    auto created = vault.initialize_identity("Ann", passphrase, std::nullopt);
    ASSERT_TRUE(created) << created.error();
    EXPECT_FALSE(created->passphrase_protected);
    EXPECT_EQ(meta_row(vault, "passphrase_protected"), "0");
    EXPECT_EQ(meta_row(vault, "kdf_params"), "<absent>");
    const std::string device_key = meta_row(vault, "device_key_b64");
    // Base64 turns each started group of 3 bytes into 4 characters: 32 bytes make 11 groups, so 44
    // characters.
    EXPECT_EQ(device_key.size(), 44u);
    EXPECT_EQ(base64::decode(device_key).value().size(), 32u);

    vault.lock();
    EXPECT_FALSE(vault.is_unlocked());
    // The stored device key opens the vault, so a passphrase that was never set makes no
    // difference.
    for (const std::optional<std::string_view> given : {std::optional<std::string_view>{}, {"whatever"}}) {
      auto unlocked = vault.unlock(given);
      ASSERT_TRUE(unlocked) << unlocked.error();
      EXPECT_EQ(unlocked->peer_id, created->peer_id);
    }
  }
}

// The first vault is closed at the end of its block, so the second one can unlock only from what
// reached the file.
TEST_F(VaultIdentity, CreatesAVaultWithPassphrase) {
  std::string peer_id;
  {
    ChatVault vault = open_vault(path());
    auto created = vault.initialize_identity("Ann", "correct horse", std::nullopt);
    ASSERT_TRUE(created) << created.error();
    peer_id = created->peer_id;
    EXPECT_TRUE(created->passphrase_protected);
    EXPECT_EQ(meta_row(vault, "passphrase_protected"), "1");
    EXPECT_EQ(meta_row(vault, "device_key_b64"), "<absent>");
    auto params = json::from_text<crypto::VaultKdfParams>(meta_row(vault, "kdf_params"));
    ASSERT_TRUE(params) << params.error().to_string();
    EXPECT_EQ(params->mem_kib, 8u);
    EXPECT_EQ(params->iterations, 1u);
    EXPECT_EQ(params->parallelism, 1u);
    // An all-zero salt would mean that the random source was never asked to fill it.
    EXPECT_NE(params->salt, (std::array<std::uint8_t, 16>{}));
  }
  ChatVault vault = open_vault(path());
  EXPECT_EQ(error_text(vault.unlock(std::nullopt)), "invalid passphrase");
  // The empty text fails as typed and is not tried again, because trimming leaves nothing. The
  // next two differ inside the text, where trimming changes nothing, so they get one attempt each.
  EXPECT_EQ(error_text(vault.unlock("")), "invalid passphrase");
  EXPECT_EQ(error_text(vault.unlock("correct  horse")), "invalid passphrase");
  EXPECT_EQ(error_text(vault.unlock("correcthorse")), "invalid passphrase");
  EXPECT_FALSE(vault.is_unlocked());
  // Blanks around the text cannot be told from those a passphrase change
  // kept out, so the trimmed text is tried too.
  EXPECT_EQ(error_text(vault.unlock("correct horse ")), "ok");
  vault.lock();
  auto unlocked = vault.unlock("correct horse");
  ASSERT_TRUE(unlocked) << unlocked.error();
  EXPECT_EQ(unlocked->peer_id, peer_id);
  EXPECT_TRUE(vault.is_unlocked());
}

// Checks the trimming and the defaults of the settings. The next pre-key id is written as 1 and
// then raised while ids 1 to 24 are handed out, which leaves 25. The receipts setting has no row
// in a new vault, yet the summary reports it as on.
TEST_F(VaultIdentity, WritesTheSettingsRowsOfANewVault) {
  ChatVault vault = open_vault(path());
  auto created = vault.initialize_identity("  Ann Lee\t", std::nullopt, " https://relay.test/api \n");
  ASSERT_TRUE(created) << created.error();
  const std::pair<std::string_view, std::string> rows[] = {
      {"peer_id", created->peer_id},
      {"display_name", "Ann Lee"},
      {"transport_mode", "hybrid"},
      {"relay_url", "https://relay.test/api"},
      {"server_discoverable", "1"},
      {"lan_enabled", "1"},
      {"embedded_relay_port", "49160"},
      {"next_opk_id", "25"},
      {"send_read_receipts", "<absent>"},
  };
  for (const auto& [key, value] : rows) {
    EXPECT_EQ(meta_row(vault, key), value) << key;
  }
  // The inner query sorts the ids first, so that the joined text comes out in id order.
  EXPECT_EQ(query_text(vault.connection(),
                       "SELECT group_concat(opk_id) FROM (SELECT opk_id FROM one_time_prekeys WHERE consumed = 0 "
                       "ORDER BY opk_id)"),
            "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24");
  EXPECT_EQ(created->remaining_opks, 24u);
  EXPECT_TRUE(created->send_read_receipts);
  EXPECT_EQ(created->relay_url, "https://relay.test/api");
  EXPECT_EQ(created->peer_id.size(), 29u);
}

TEST_F(VaultIdentity, BlankNamesAndAbsentRelayGetDefaults) {
  // The blanks include U+3000, U+00A0 and U+2003, so trimming has to know Unicode white space and
  // not just ASCII. A name with nothing left gets the default.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "QuorUser"}, {" \t\u3000", "QuorUser"}, {"\u00a0Bo\u2003", "Bo"}};
  for (const auto& [given, stored] : cases) {
    TempDir dir;
    ChatVault vault = open_vault(dir / "vault.db");
    auto created = vault.initialize_identity(given, std::nullopt, std::nullopt);
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(meta_row(vault, "display_name"), stored);
    EXPECT_EQ(created->display_name, stored);
    // No relay is stored as an empty row, not as a missing one.
    EXPECT_EQ(meta_row(vault, "relay_url"), "");
  }
}

// The second call asks for no passphrase, so had it got past the check it would have changed how
// the vault opens. The unchanged identity row and the unlock with the first passphrase show that
// it stopped before writing.
TEST_F(VaultIdentity, RefusesASecondIdentity) {
  ChatVault vault = open_vault(path());
  auto created = vault.initialize_identity("Ann", "pass", std::nullopt);
  ASSERT_TRUE(created);
  const std::string secrets_before = query_text(vault.connection(), "SELECT hex(ciphertext) FROM secrets WHERE key = 'identity'");
  EXPECT_EQ(error_text(vault.initialize_identity("Eve", std::nullopt, std::nullopt)),
            "invalid workspace operation: This vault already has an identity");
  EXPECT_EQ(meta_row(vault, "display_name"), "Ann");
  EXPECT_EQ(query_text(vault.connection(), "SELECT hex(ciphertext) FROM secrets WHERE key = 'identity'"),
            secrets_before);
  vault.lock();
  auto unlocked = vault.unlock("pass");
  ASSERT_TRUE(unlocked) << unlocked.error();
  EXPECT_EQ(unlocked->peer_id, created->peer_id);
}

TEST_F(VaultIdentity, StatusWorksWhileLocked) {
  ChatVault vault = open_vault(path());
  auto fresh = vault.status();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(json::to_compact(*fresh),
            R"({"initialized":false,"unlocked":false,"passphrase_protected":false,"peer_id":null,)"
            R"("display_name":null})");
  // The missing peer id is noticed before the passphrase is considered, hence this message and not
  // "invalid passphrase".
  EXPECT_EQ(error_text(vault.unlock("x")), "vault is not initialized yet");

  auto created = vault.initialize_identity("Ann", "pw", std::nullopt);
  ASSERT_TRUE(created);
  vault.lock();
  auto locked = vault.status();
  ASSERT_TRUE(locked);
  EXPECT_EQ(*locked, (VaultStatus{true, false, true, created->peer_id, "Ann"}));

  // A lost name row gives an empty optional while the status call itself still succeeds.
  exec_raw(vault.connection(), "DELETE FROM meta WHERE key = 'display_name'");
  EXPECT_EQ(vault.status()->display_name, std::nullopt);
}

// The vault is created in one block and opened again, so it starts out locked without a call to
// `lock`. The calls that need key material must then fail with the same message.
TEST_F(VaultIdentity, KeyNeedingOperationsFailWhileLocked) {
  {
    ChatVault vault = open_vault(path());
    ASSERT_TRUE(vault.initialize_identity("Ann", std::nullopt, std::nullopt));
  }
  ChatVault vault = open_vault(path());
  crypto::RatchetSession session;
  EXPECT_EQ(error_text(vault.profile_summary()), kLocked);
  EXPECT_EQ(error_text(vault.update_settings({})), kLocked);
  EXPECT_EQ(error_text(vault.set_read_receipts_enabled(false)), kLocked);
  EXPECT_EQ(error_text(vault.set_relay_token("t")), kLocked);
  EXPECT_EQ(error_text(vault.get_relay_token()), kLocked);
  EXPECT_EQ(error_text(vault.replenish_opks(30)), kLocked);
  EXPECT_EQ(error_text(vault.load_opk(1)), kLocked);
  EXPECT_EQ(error_text(vault.build_public_bundle(true)), kLocked);
  EXPECT_EQ(error_text(vault.load_session("quor_x")), kLocked);
  EXPECT_EQ(error_text(vault.save_session("quor_x", session, nullptr)), kLocked);
  // The two refused writes must leave nothing behind: no session row and no receipts row.
  EXPECT_EQ(query_text(vault.connection(), "SELECT COUNT(*) FROM sessions"), "0");
  EXPECT_EQ(meta_row(vault, "send_read_receipts"), "<absent>");

  // Plain rows work.
  EXPECT_EQ(vault.count_available_opks().value(), 24u);
  EXPECT_EQ(vault.list_available_public_opks().value().size(), 24u);
  // Using up a one-time pre-key changes a plain row and needs no vault key, so the count falls
  // from 24 to 23 while locked.
  EXPECT_TRUE(vault.consume_opk(1));
  EXPECT_EQ(vault.count_available_opks().value(), 23u);
  EXPECT_TRUE(vault.status());
}

// The flag is compared without trimming or reading it as a number, so " 1" and "01" count as
// unprotected just as "yes" does.
TEST_F(VaultIdentity, ProtectionFlagMustBeExactlyOne) {
  for (const std::string_view flag : {"yes", "01", " 1", ""}) {
    TempDir dir;
    ChatVault vault = open_vault(dir / "vault.db");
    ASSERT_TRUE(vault.initialize_identity("Ann", "pw", std::nullopt));
    vault.lock();
    ASSERT_TRUE(vault.set_meta("passphrase_protected", flag));
    // Read as a vault without passphrase, which has no device key.
    EXPECT_EQ(error_text(vault.unlock("pw")), "vault is not initialized yet") << flag;
    EXPECT_FALSE(vault.status()->passphrase_protected);
  }
}

TEST_F(VaultIdentity, DamagedRowsFailTheUnlock) {
  // One way to damage a vault: the SQL in `damage` runs on a locked vault made with or without a
  // passphrase, and `expected` is the full error text of the unlock that follows.
  struct Case {
    std::string_view name;
    bool with_passphrase;
    std::string damage;
    std::string expected;
  };
  // The message depends on how far the unlock gets. A device key of 31 bytes fails the size check,
  // while 32 wrong bytes pass it and fail on the sentinel. The signed pre-key's ciphertext put in
  // the sentinel row reads as an invalid passphrase, but in the identity row it gives a crypto
  // error, because the key has been proven by then. In the unreadable parameters, column 11 is the
  // bracket that closes the array after one element.
  const Case cases[] = {
      {"device key not Base64", false, "UPDATE meta SET value = 'not base64!' WHERE key = 'device_key_b64'",
       "invalid passphrase"},
      {"device key of 31 bytes", false,
       "UPDATE meta SET value = '" + base64::encode(std::vector<std::uint8_t>(31, 7)) +
           "' WHERE key = 'device_key_b64'",
       "invalid passphrase"},
      {"other device key", false,
       "UPDATE meta SET value = '" + base64::encode(std::vector<std::uint8_t>(32, 7)) +
           "' WHERE key = 'device_key_b64'",
       "invalid passphrase"},
      {"device key missing", false, "DELETE FROM meta WHERE key = 'device_key_b64'", "vault is not initialized yet"},
      {"kdf params missing", true, "DELETE FROM meta WHERE key = 'kdf_params'", "vault is not initialized yet"},
      {"kdf params unreadable", true, "UPDATE meta SET value = '{\"salt\":[1]}' WHERE key = 'kdf_params'",
       "serialization error: invalid length 1, expected an array of length 16 at line 1 column 11"},
      {"kdf params rejected", true,
       "UPDATE meta SET value = json_set(value, '$.iterations', 0) WHERE key = 'kdf_params'",
       "crypto error: vault key derivation error: time cost is too small"},
      {"sentinel missing", false, "DELETE FROM secrets WHERE key = 'sentinel'", "vault is not initialized yet"},
      {"sentinel of another row", false,
       "UPDATE secrets SET ciphertext = (SELECT ciphertext FROM secrets WHERE key = 'spk') WHERE key = 'sentinel'",
       "invalid passphrase"},
      {"identity missing", false, "DELETE FROM secrets WHERE key = 'identity'", "vault is not initialized yet"},
      {"identity sealed for another row", false,
       "UPDATE secrets SET ciphertext = (SELECT ciphertext FROM secrets WHERE key = 'spk') WHERE key = 'identity'",
       "crypto error: message authentication failed (ciphertext or header tampered)"},
      {"signed pre-key missing", true, "DELETE FROM secrets WHERE key = 'spk'", "vault is not initialized yet"},
      {"peer id missing", true, "DELETE FROM meta WHERE key = 'peer_id'", "vault is not initialized yet"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ChatVault vault = open_vault(dir / "vault.db");
    ASSERT_TRUE(vault.initialize_identity("Ann", c.with_passphrase ? std::optional<std::string_view>("pw")
                                                                   : std::nullopt,
                                          std::nullopt));
    vault.lock();
    exec_raw(vault.connection(), c.damage);
    // The same passphrase goes to each case; vaults made without one ignore it.
    EXPECT_EQ(error_text(vault.unlock("pw")), c.expected) << c.name;
    EXPECT_FALSE(vault.is_unlocked()) << c.name;
  }
}

// Unlocking an open vault with a wrong passphrase must not lock it or swap its material, so the
// profile stays readable without another unlock.
TEST_F(VaultIdentity, AFailedUnlockKeepsTheMaterialThatWasThere) {
  ChatVault vault = open_vault(path());
  auto created = vault.initialize_identity("Ann", "pw", std::nullopt);
  ASSERT_TRUE(created);
  EXPECT_EQ(error_text(vault.unlock("wrong")), "invalid passphrase");
  ASSERT_TRUE(vault.is_unlocked());
  EXPECT_EQ(vault.profile_summary().value().peer_id, created->peer_id);
  auto again = vault.unlock("pw");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->peer_id, created->peer_id);
}

// Without a passphrase each vault makes its own key, so a copied or constant one would show up as
// equal rows.
TEST_F(VaultIdentity, DeviceKeysDiffer) {
  TempDir other;
  ChatVault first = open_vault(path());
  ChatVault second = open_vault(other / "vault.db");
  ASSERT_TRUE(first.initialize_identity("A", std::nullopt, std::nullopt));
  ASSERT_TRUE(second.initialize_identity("B", std::nullopt, std::nullopt));
  EXPECT_NE(meta_row(first, "device_key_b64"), meta_row(second, "device_key_b64"));
}

// Every stored value as bytes: text, blob or the decimal form of a number.
std::vector<std::string> every_cell(sqlite::Database& db) {
  std::vector<std::string> tables;
  auto names = db.prepare("SELECT name FROM sqlite_master WHERE type = 'table'");
  // A failed step counts as the end of the rows here, so an error shortens the result instead of
  // failing. The caller's check on the number of cells guards against a search through almost
  // nothing.
  while (names->step().value_or(sqlite::StepResult::Done) == sqlite::StepResult::Row) {
    tables.push_back(names->column_text(0).value());
  }
  std::vector<std::string> cells;
  for (const auto& table : tables) {
    auto rows = db.prepare("SELECT * FROM " + table);
    while (rows->step().value_or(sqlite::StepResult::Done) == sqlite::StepResult::Row) {
      for (int i = 0; i < rows->column_count(); ++i) {
        // SQLite converts a number to its text form when asked for a blob, and gives a null
        // pointer for NULL and for an empty blob. The pointer is fetched before the length, so the
        // length belongs to the converted value.
        const auto* raw = static_cast<const char*>(sqlite3_column_blob(rows->native_handle(), i));
        cells.emplace_back(raw == nullptr ? "" : std::string(raw, sqlite3_column_bytes(rows->native_handle(), i)));
      }
    }
  }
  return cells;
}

// The forms a 32-byte secret could take in a careless row.
std::vector<std::string> forms_of(const crypto::Key32& secret) {
  // Joins the bytes as decimals the way a compact JSON array would hold them: 1, 2 and 255 become
  // "1,2,255".
  std::string array;
  for (const auto byte : secret.array()) {
    array += (array.empty() ? "" : ",") + std::to_string(byte);
  }
  return {std::string(reinterpret_cast<const char*>(secret.data()), secret.size()), hex::encode(secret.span()),
          base64::encode(secret.span()), array};
}

// Fills the vault with a relay token and a session besides the identity and the pre-keys, then
// searches the stored cells for those secrets in several spellings.
TEST_F(VaultIdentity, NoSecretIsStoredInTheClear) {
  ChatVault vault = open_vault(path());
  ASSERT_TRUE(vault.initialize_identity("Ann", "a passphrase", std::nullopt));
  ASSERT_TRUE(vault.set_relay_token("relay-token-value"));
  const UnlockedMaterial* material = vault.require_unlocked().value();
  // The outer `value()` unwraps the store result and the inner one the optional, which is empty
  // when there is no such key.
  auto opk = vault.load_opk(3).value().value();
  crypto::RatchetSession session =
      crypto::RatchetSession::init_receiver("s-1", opk.secret, material->signed_prekey, std::vector<std::uint8_t>(128, 1));
  ASSERT_TRUE(vault.save_session("quor_peer", session, &session));

  // The field names catch a secret struct stored as plain JSON even if its bytes were written in a
  // form not listed. The quotes around "secret" limit that pattern to a whole JSON string.
  std::vector<std::string> forbidden = {"ik_sign_secret", "ik_dh_secret", "\"secret\"", "dhs_secret",
                                        "relay-token-value", "a passphrase"};
  const std::initializer_list<const crypto::Key32*> secrets = {&material->identity.ik_sign_secret, &material->identity.ik_dh_secret,
      &material->signed_prekey.secret, &opk.secret, &session.rk, &session.dhs_secret};
  // Six secrets in four forms each add 24 patterns to the six fixed ones, so each cell is searched
  // for 30.
  for (const crypto::Key32* secret : secrets) {
    for (auto& form : forms_of(*secret)) {
      forbidden.push_back(std::move(form));
    }
  }
  const auto cells = every_cell(vault.connection());
  // Without a lower bound the search would also pass on an empty list, for instance after a failed
  // read.
  EXPECT_GT(cells.size(), 100u);
  for (const auto& cell : cells) {
    for (const auto& pattern : forbidden) {
      // A failure prints the position of the match and this text, but neither the cell nor the
      // pattern, so no key ends up in the test log.
      EXPECT_EQ(cell.find(pattern), std::string::npos) << "a stored value holds a secret";
    }
  }
}

}  // namespace
}  // namespace quorvane::store
