/*
 * Gives tests a remote peer, a fixture with an unlocked vault, and insert helpers that write rows
 * straight into the tables, so a test can set up a state directly. Sealing a message body takes
 * the key from the vault, which must therefore be unlocked first; the fixture's SetUp sees to
 * that. The insert helpers check with ASSERT macros, which on failure end only the helper: the
 * calling test goes on unless it looks for a fatal failure itself.
 */
#pragma once
// Test helpers for the message side of the vault: a remote peer with a valid
// pre-key bundle, and rows of `messages`, `space_messages`, reactions and
// stars written straight into a vault, sealed as the vault seals them.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/json/codec.hpp"
#include "crypto/bundle.hpp"
#include "crypto/identity.hpp"
#include "store/message_rows.hpp"
#include "store/sealed_json.hpp"
#include "store/sql_steps.hpp"
#include "store/sqlite_store.hpp"
#include "store/test_vault.hpp"

namespace quorvane::store::testing {

// Someone else's identity and the bundle that invites them.
struct TestPeer {
  // Must stay declared above signed_prekey: members are initialised in declaration order, and the
  // pre-key is generated from this identity. Repeated bundle() calls on one peer reuse the same
  // keys.
  crypto::IdentityKeyPair identity = crypto::IdentityKeyPair::generate();
  crypto::SignedPreKeyPair signed_prekey = identity.generate_signed_prekey(1);

  std::string peer_id() const { return identity.peer_id(); }
  crypto::PreKeyBundle bundle(std::string display_name = "Bob",
                              std::optional<std::string> relay_url = std::nullopt) const {
    return crypto::PreKeyBundle::build(identity, std::move(display_name), signed_prekey, std::nullopt,
                                       std::move(relay_url));
  }
};

// One `messages` row; the text is sealed under the row's associated data.
struct MessageRow {
  // Neither id nor peer_id has a default; both go into the associated data as well as the row, so
  // set them before inserting.
  std::string id;
  std::string peer_id;
  std::string text = "hello";
  // Rows left at the default share one time, so a test about order has to set it.
  std::int64_t sent_at_ms = 1000;
  std::string direction = "incoming";
  std::string delivery_state = "delivered";
  std::optional<std::string> reply_to_msg_id = std::nullopt;
  std::optional<std::string> attachment_id = std::nullopt;
  std::optional<std::int64_t> expires_at_ms = std::nullopt;
  bool is_deleted = false;
  std::string proof_json = json::to_compact(CiphertextProof{});
  std::string transport = "relay";
};

inline void insert_message(ChatVault& vault, const MessageRow& row) {
  auto material = vault.require_unlocked();
  ASSERT_TRUE(material) << material.error();
  auto sealed = seal_bytes((*material)->vault_key, message_associated_data(row.id, row.peer_id), as_bytes(row.text),
                           vault.random());
  ASSERT_TRUE(sealed) << sealed.error();
  // transport is bound last, so it is ?12 although its column comes seventh, and proof_json is ?7
  // in the eighth column. The numbers follow the argument order, not the column order. is_deleted
  // only sets the flag: a deleted row still carries its sealed text.
  auto done = sql::execute(vault.connection(),
                           "INSERT INTO messages (id, peer_id, direction, body_ciphertext, sent_at_ms, delivery_state, "
                           "transport, proof_json, reply_to_msg_id, attachment_id, edited_at_ms, expires_at_ms, "
                           "is_deleted) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?12, ?7, ?8, ?9, NULL, ?10, ?11)",
                           row.id, row.peer_id, row.direction, std::span<const std::uint8_t>(*sealed), row.sent_at_ms,
                           row.delivery_state, row.proof_json, row.reply_to_msg_id, row.attachment_id,
                           row.expires_at_ms, std::int64_t{row.is_deleted ? 1 : 0}, row.transport);
  ASSERT_TRUE(done) << done.error();
}

// A workspace message row (its body is never opened by these tests).
inline void insert_space_message(ChatVault& vault, std::string_view id, std::optional<std::string> attachment_id,
                                 std::optional<std::int64_t> expires_at_ms) {
  // OR IGNORE lets a test call this repeatedly: later calls leave the shared workspace as it is.
  // No channel row is written.
  auto space = sql::execute(vault.connection(),
                            "INSERT OR IGNORE INTO spaces (space_id, name, created_at_ms, created_by) "
                            "VALUES ('spc_0000000000000001', 'Team', 0, 'quor_x')");
  ASSERT_TRUE(space) << space.error();
  auto done = sql::execute(vault.connection(),
                           "INSERT INTO space_messages (id, space_id, channel_id, sender_peer_id, sender_name, "
                           "sender_role, epoch, generation, body_ciphertext, sent_at_ms, transport, proof_json, "
                           "attachment_id, expires_at_ms) VALUES (?1, 'spc_0000000000000001', 'ch_000000000001', "
                           "'quor_x', 'X', 'member', 1, 0, x'00', 0, 'relay', '{}', ?2, ?3)",
                           id, attachment_id, expires_at_ms);
  ASSERT_TRUE(done) << done.error();
}

inline void insert_reaction(ChatVault& vault, std::string_view scope, std::string_view message_id,
                            std::string_view peer_id, std::string_view emoji, std::int64_t updated_at_ms) {
  // Nothing here looks for the message the reaction names, so scope and message_id are the
  // caller's to match.
  auto done = sql::execute(vault.connection(),
                           "INSERT INTO message_reactions (scope, message_id, peer_id, emoji, updated_at_ms) "
                           "VALUES (?1, ?2, ?3, ?4, ?5)",
                           scope, message_id, peer_id, emoji, updated_at_ms);
  ASSERT_TRUE(done) << done.error();
}

inline void insert_star(ChatVault& vault, std::string_view scope, std::string_view message_id) {
  // Stars written here share the time 0, so they cannot show an order by star time.
  auto done = sql::execute(vault.connection(),
                           "INSERT INTO starred_messages (scope, message_id, starred_at_ms) VALUES (?1, ?2, 0)", scope,
                           message_id);
  ASSERT_TRUE(done) << done.error();
}

// Number of rows a COUNT(*) query gives, -1 on failure.
inline std::int64_t count_rows(ChatVault& vault, std::string_view query) {
  auto statement = vault.connection().prepare(query);
  // A failure to prepare or step becomes -1, which no count can be, so a broken query is not
  // mistaken for an empty table.
  if (!statement || !statement->step()) {
    return -1;
  }
  return statement->column_int64(0).value_or(-1);
}

}  // namespace quorvane::store::testing

namespace quorvane::store::testing {

// An initialised, unlocked vault in a temporary directory whose clock only
// moves when a test moves it.
class UnlockedVaultTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t kStartMs = 1'700'000'000'000;

  // A derived fixture that overrides this has to call it first, as the vault has no identity until
  // then. A fatal failure here keeps the test body from running.
  void SetUp() override {
    auto created = vault_.initialize_identity("Ann", std::nullopt, std::nullopt);
    ASSERT_TRUE(created) << created.error();
    local_peer_id_ = created->peer_id;
  }

  static VaultOptions options_with(const Clock& clock) {
    VaultOptions options = cheap_options();
    // The options keep a pointer, so the clock has to outlive the vault opened with them.
    options.clock = &clock;
    return options;
  }

  // The order of these members matters: the vault is opened last, from the clock and directory
  // above it, and destroyed before them, so its file is closed when the directory is removed.
  ManualClock clock_{kStartMs};
  TempDir dir_;
  ChatVault vault_ = open_vault(dir_ / "vault.db", options_with(clock_));
  std::string local_peer_id_;
};

// True when `error` is `Crypto` carrying the crypto error variant V.
template <class V>
bool is_crypto_error(const StoreError& error) {
  const auto* crypto = error.get_if<StoreError::Crypto>();
  return crypto != nullptr && crypto->error.is<V>();
}

inline SecretVector secret_copy(std::span<const std::uint8_t> bytes) { return SecretVector(bytes.begin(), bytes.end()); }

inline std::vector<std::uint8_t> patterned_bytes(std::size_t size, std::uint8_t seed = 1) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    // The cast wraps modulo 256: seed 1 gives 1, 8, 15, and index 37 gives 260, stored as 4. The
    // pattern repeats after 256 bytes, and two different seeds differ at every index.
    bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  }
  return bytes;
}

}  // namespace quorvane::store::testing
