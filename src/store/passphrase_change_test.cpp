/*
 * Checks the passphrase change on real vault files: what can be opened afterwards, what is
 * refused, and what a refusal leaves behind. The fixture starts with an unlocked vault protected
 * by the old passphrase; a filling step writes sealed rows under the key then in memory and notes
 * each value's associated data and plaintext. A test fills first, then changes the passphrase,
 * then opens the noted values again, often after reopening the file so that nothing rests on the
 * key in memory. Tests about a different starting protection build their own vault in their own
 * directory and leave the shared one alone.
 */
#include "store/passphrase_change.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "common/secret.hpp"
#include "store/private_file.hpp"
#include "store/sealed_json.hpp"
#include "store/sql_steps.hpp"
#include "store/test_vault.hpp"
#include "store/vault_meta.hpp"

namespace quorvane::store {
namespace {

using testing::open_vault;
using testing::TempDir;

// The fixture's vault is initialized with this text, so tests pass it as the correct current
// passphrase.
constexpr std::string_view kOldPassphrase = "old passphrase";

// One sealed value the fixture wrote: where it lives, what it is bound to
// and what it holds. Written down independently of the code under test, so
// a wrong associated data there cannot hide.
struct SealedValue {
  std::string select;  // yields the sealed blob
  std::string associated_data;
  std::string plaintext;
};

// Members are shared within one test only, because GoogleTest builds a new fixture object for each
// one. A test may therefore damage, lock or move away the vault without affecting the next.
class PassphraseChange : public ::testing::Test {
 protected:
  void SetUp() override { initialize(kOldPassphrase); }

  // An ASSERT returns from this helper alone. Called from `SetUp`, a fatal failure here also keeps
  // the test body from running.
  void initialize(std::optional<std::string_view> passphrase) {
    auto created = vault_.initialize_identity("Ann", passphrase, std::nullopt);
    ASSERT_TRUE(created) << created.error();
  }

  // Asks the vault at each call, so after a successful change it gives the new key. It needs an
  // unlocked vault.
  const crypto::VaultKey& current_key() { return vault_.require_unlocked().value()->vault_key; }

  // Seals under the key in memory at the time of the call. Fixture rows must be written before the
  // change, or they would already be under the new key and prove nothing about re-sealing.
  std::vector<std::uint8_t> seal(const std::string& associated_data, const std::string& plaintext) {
    return seal_bytes(current_key(), associated_data, as_bytes(plaintext), vault_.random()).value();
  }

  // Binds the arguments to ?1, ?2 and so on in the order given. A failed statement marks the test
  // as failed but returns only from this helper, so the caller goes on to its next statement.
  template <class... Args>
  void run(std::string_view statement, const Args&... args) {
    auto done = sql::execute(vault_.connection(), statement, args...);
    ASSERT_TRUE(done) << statement << ": " << done.error();
  }

  // One row of every sealed set, a used one-time pre-key and a session
  // without a previous one.
  void fill_every_sealed_set() {
    // The relay token and the sentinel are sealed by the vault's own code, not by `seal`. Their
    // entries below thus also check that the associated data written here agrees with what the
    // vault uses.
    ASSERT_TRUE(vault_.set_relay_token("relay-secret"));
    // Consuming pre-key 1 empties its secret. It gets no entry in `expected_`, since there is
    // nothing left to open; the test that needs it checks separately that it stays empty.
    ASSERT_TRUE(vault_.consume_opk(1));
    expected_.push_back({"SELECT ciphertext FROM secrets WHERE key = 'relay_token'", "relay_token", "relay-secret"});
    expected_.push_back(
        {"SELECT ciphertext FROM secrets WHERE key = 'sentinel'", "vault_sentinel", "quorvane-vault-sentinel-v1"});

    // Pre-keys exist since initialization, so this row is updated rather than inserted. Its real
    // secret gives way to a known text, which is why the vault's own pre-key reader is tried on
    // other ids.
    add("UPDATE one_time_prekeys SET secret_ciphertext = ?1 WHERE opk_id = 2",
        "SELECT secret_ciphertext FROM one_time_prekeys WHERE opk_id = 2", "opk:2", "opk two");
    // The NULL previous session must come through as NULL, not as a sealed empty value.
    run("INSERT INTO sessions (peer_id, session_ciphertext, prev_session_ciphertext, updated_at_ms) "
        "VALUES ('quor_a', ?1, NULL, 0)",
        std::span<const std::uint8_t>(seal("sess:quor_a", "session a")));
    expected_.push_back(
        {"SELECT session_ciphertext FROM sessions WHERE peer_id = 'quor_a'", "sess:quor_a", "session a"});
    // Two sealed values in one row differ in their prefix, `sess:` against `sess_prev:`. Mixing up
    // the two columns during re-sealing would make both fail to open.
    run("INSERT INTO sessions (peer_id, session_ciphertext, prev_session_ciphertext, updated_at_ms) "
        "VALUES ('quor_b', ?1, ?2, 0)",
        std::span<const std::uint8_t>(seal("sess:quor_b", "session b")),
        std::span<const std::uint8_t>(seal("sess_prev:quor_b", "previous b")));
    expected_.push_back(
        {"SELECT session_ciphertext FROM sessions WHERE peer_id = 'quor_b'", "sess:quor_b", "session b"});
    expected_.push_back(
        {"SELECT prev_session_ciphertext FROM sessions WHERE peer_id = 'quor_b'", "sess_prev:quor_b", "previous b"});

    run("INSERT INTO messages (id, peer_id, direction, body_ciphertext, sent_at_ms, delivery_state, transport, "
        "proof_json) VALUES ('m1', 'quor_a', 'incoming', ?1, 1, 'delivered', 'relay', '{}')",
        std::span<const std::uint8_t>(seal("msg:m1:quor_a", "hello there")));
    expected_.push_back({"SELECT body_ciphertext FROM messages WHERE id = 'm1'", "msg:m1:quor_a", "hello there"});

    run("INSERT INTO attachments (attachment_id, filename, mime_type, size_bytes, sha256_hex, data_ciphertext, "
        "created_at_ms) VALUES ('att_1', 'a.txt', 'text/plain', 4, '', ?1, 0)",
        std::span<const std::uint8_t>(seal("att:att_1", "file")));
    expected_.push_back({"SELECT data_ciphertext FROM attachments WHERE attachment_id = 'att_1'", "att:att_1", "file"});

    // The associated data ends in the chunk index, here 3, so a chunk moved to another position of
    // the same attachment does not open. The total of 4 is not bound.
    run("INSERT INTO attachment_chunks (attachment_id, chunk_index, total_chunks, data_ciphertext, created_at_ms) "
        "VALUES ('att_2', 3, 4, ?1, 0)",
        std::span<const std::uint8_t>(seal("att_chunk:att_2:3", "chunk three")));
    expected_.push_back({"SELECT data_ciphertext FROM attachment_chunks WHERE attachment_id = 'att_2'",
                         "att_chunk:att_2:3", "chunk three"});

    // One space has a token and the next has none, so the change meets both a sealed value and a
    // NULL in the same column.
    run("INSERT INTO spaces (space_id, name, relay_token_ciphertext, created_at_ms, created_by) "
        "VALUES ('spc_1', 'Team', ?1, 0, 'quor_a')",
        std::span<const std::uint8_t>(seal("space_token:spc_1", "space token")));
    run("INSERT INTO spaces (space_id, name, relay_token_ciphertext, created_at_ms, created_by) "
        "VALUES ('spc_2', 'No token', NULL, 0, 'quor_a')");
    expected_.push_back(
        {"SELECT relay_token_ciphertext FROM spaces WHERE space_id = 'spc_1'", "space_token:spc_1", "space token"});

    // The epoch is part of the binding: row ('spc_1', 7) gives `space_epoch:spc_1:7`. The opening
    // below uses the same two parts under another prefix.
    run("INSERT INTO space_epochs (space_id, epoch, state_ciphertext, updated_at_ms) VALUES ('spc_1', 7, ?1, 0)",
        std::span<const std::uint8_t>(seal("space_epoch:spc_1:7", "epoch seven")));
    expected_.push_back(
        {"SELECT state_ciphertext FROM space_epochs WHERE space_id = 'spc_1'", "space_epoch:spc_1:7", "epoch seven"});

    run("INSERT INTO space_epoch_openings (space_id, epoch, commit_id, commit_rank, own, commit_ciphertext) "
        "VALUES ('spc_1', 7, 'cmt-7', '3ab', 1, ?1)",
        std::span<const std::uint8_t>(seal("space_opening:spc_1:7", "own commit")));
    expected_.push_back({"SELECT commit_ciphertext FROM space_epoch_openings WHERE space_id = 'spc_1'",
                         "space_opening:spc_1:7", "own commit"});

    // Bound to the message, space and channel ids, in that order. The sender and the epoch are
    // columns of the row but not part of the associated data.
    run("INSERT INTO space_messages (id, space_id, channel_id, sender_peer_id, sender_name, sender_role, epoch, "
        "generation, body_ciphertext, sent_at_ms, transport, proof_json) "
        "VALUES ('sm1', 'spc_1', 'ch_1', 'quor_a', 'A', 'member', 7, 0, ?1, 0, 'relay', '{}')",
        std::span<const std::uint8_t>(seal("space_msg:sm1:spc_1:ch_1", "channel hello")));
    expected_.push_back(
        {"SELECT body_ciphertext FROM space_messages WHERE id = 'sm1'", "space_msg:sm1:spc_1:ch_1", "channel hello"});

    // The binding names the space and the sender. The two epoch columns are left out of it, so
    // their values do not affect whether the event opens.
    run("INSERT INTO space_held_events (space_id, sender_peer_id, needs_epoch, shows_epoch, transport, "
        "event_ciphertext, held_at_ms) VALUES ('spc_1', 'quor_b', 8, 8, 'relay', ?1, 0)",
        std::span<const std::uint8_t>(seal("space_held:spc_1:quor_b", "early event")));
    expected_.push_back(
        {"SELECT event_ciphertext FROM space_held_events WHERE space_id = 'spc_1'", "space_held:spc_1:quor_b",
         "early event"});

    run("INSERT INTO space_refused_invitations (space_id, inviter_peer_id, inviter_name, received_at_ms, "
        "welcome_ciphertext) VALUES ('spc_1', 'quor_c', 'Cem', 0, ?1)",
        std::span<const std::uint8_t>(seal("space_invitation:spc_1:quor_c", "kept welcome")));
    expected_.push_back({"SELECT welcome_ciphertext FROM space_refused_invitations WHERE space_id = 'spc_1'",
                         "space_invitation:spc_1:quor_c", "kept welcome"});

    // Envelopes kept until a road confirms them, each in its item's row.
    add("UPDATE messages SET kept_envelope_ciphertext = ?1 WHERE id = 'm1'",
        "SELECT kept_envelope_ciphertext FROM messages WHERE id = 'm1'", "kept_envelope:message:m1:quor_a",
        "message envelope");
    run("INSERT INTO outgoing_chunks (message_id, chunk_index, kept_envelope_ciphertext) VALUES ('m1', 2, ?1)",
        std::span<const std::uint8_t>(seal("kept_envelope:chunk:m1:2", "chunk envelope")));
    expected_.push_back({"SELECT kept_envelope_ciphertext FROM outgoing_chunks WHERE message_id = 'm1'",
                         "kept_envelope:chunk:m1:2", "chunk envelope"});
    // The binding of a kept change takes four columns after its prefix: peer, message, kind and
    // emoji. All four have to be read with the row to rebuild it, giving `quor_a:m1:reaction:ok`
    // here.
    run("INSERT INTO pending_dm_changes (peer_id, message_id, kind, emoji, kept_envelope_ciphertext) "
        "VALUES ('quor_a', 'm1', 'reaction', 'ok', ?1)",
        std::span<const std::uint8_t>(seal("kept_envelope:change:quor_a:m1:reaction:ok", "change envelope")));
    expected_.push_back({"SELECT kept_envelope_ciphertext FROM pending_dm_changes WHERE peer_id = 'quor_a'",
                         "kept_envelope:change:quor_a:m1:reaction:ok", "change envelope"});
    // Here the kind comes before the message id, the other way round from a pending change.
    // Swapping the parts gives different associated data, and the envelope no longer opens.
    run("INSERT INTO pending_receipts (peer_id, kind, message_id, kept_envelope_ciphertext) "
        "VALUES ('quor_a', 'read', 'm1', ?1)",
        std::span<const std::uint8_t>(seal("kept_envelope:receipt:quor_a:read:m1", "receipt envelope")));
    expected_.push_back({"SELECT kept_envelope_ciphertext FROM pending_receipts WHERE peer_id = 'quor_a'",
                         "kept_envelope:receipt:quor_a:read:m1", "receipt envelope"});

    // The position 'ab:7' contains a colon itself and goes into the associated data unchanged.
    run("INSERT INTO skipped_message_keys (peer_id, session_id, position, key_ciphertext) "
        "VALUES ('quor_a', 'sess-1', 'ab:7', ?1)",
        std::span<const std::uint8_t>(seal("skipped_key:quor_a:sess-1:ab:7", "message key")));
    expected_.push_back({"SELECT key_ciphertext FROM skipped_message_keys WHERE peer_id = 'quor_a'",
                         "skipped_key:quor_a:sess-1:ab:7", "message key"});

    run("INSERT INTO retired_sessions (peer_id, session_id, session_ciphertext, retired_at_ms) "
        "VALUES ('quor_b', 'sess-0', ?1, 0)",
        std::span<const std::uint8_t>(seal("sess_retired:quor_b:sess-0", "retired b")));
    expected_.push_back({"SELECT session_ciphertext FROM retired_sessions WHERE peer_id = 'quor_b'",
                         "sess_retired:quor_b:sess-0", "retired b"});

    // A stored copy is bound to its envelope id alone, not to the space or the peer. The second
    // row carries a post and a file instead of an envelope, so the change also meets an outbox row
    // for which no sealed value was given.
    run("INSERT INTO space_outbox (space_id, peer_id, envelope_id, envelope_ciphertext) "
        "VALUES ('spc_1', 'quor_b', 'env-1', ?1)",
        std::span<const std::uint8_t>(seal("space_copy:env-1", "kept copy")));
    run("INSERT INTO space_outbox (space_id, peer_id, post_id, file_attachment_id) "
        "VALUES ('spc_1', 'quor_b', 'sm1', 'att_1')");
    expected_.push_back(
        {"SELECT envelope_ciphertext FROM space_outbox WHERE envelope_id = 'env-1'", "space_copy:env-1", "kept copy"});
  }

  // `update` must have exactly one placeholder, ?1, for the sealed blob. An UPDATE that matches no
  // row still succeeds in SQLite, so a wrong row shows up only later, when `select` finds nothing
  // or another value.
  void add(const std::string& update, const std::string& select, const std::string& associated_data,
           const std::string& plaintext) {
    run(update, std::span<const std::uint8_t>(seal(associated_data, plaintext)));
    expected_.push_back({select, associated_data, plaintext});
  }

  // Reads the first column of the first row and ignores further rows, so `select` has to pick out
  // one row. EXPECT is used because ASSERT cannot stand in a function that returns a value.
  std::vector<std::uint8_t> blob(ChatVault& vault, const std::string& select) {
    auto statement = sql::prepare(vault.connection(), select).value();
    EXPECT_TRUE(sql::next_row(statement).value()) << select;
    return statement.column_blob(0).value();
  }

  // Every expected value opens with `vault`'s key and holds its plaintext.
  void expect_all_open(ChatVault& vault) {
    const crypto::VaultKey& key = vault.require_unlocked().value()->vault_key;
    for (const SealedValue& value : expected_) {
      // Opening checks the associated data together with the ciphertext. A value re-sealed with
      // the wrong binding fails here, before its plaintext is compared.
      auto plain = open_bytes(key, value.associated_data, blob(vault, value.select));
      ASSERT_TRUE(plain) << value.select << ": " << plain.error();
      EXPECT_EQ(std::string(plain->begin(), plain->end()), value.plaintext) << value.select;
    }
  }

  // A failed read and a missing row both give "<absent>", so comparing with that text does not
  // tell the two apart.
  std::string meta_row(ChatVault& vault, std::string_view key) {
    auto value = vault.get_meta(key);
    return value && *value ? **value : "<absent>";
  }

  // Moves the fixture's vault away, so a test must use the returned one from then on. The callers
  // unlock it again before reading sealed values.
  ChatVault reopen() { return testing::reopen_vault(std::move(vault_)); }

  // Declared before the vault because members are built in this order and destroyed in reverse:
  // the directory exists before the database is opened in it and outlives the connection.
  TempDir dir_;
  ChatVault vault_ = open_vault(dir_ / "vault.db");
  std::vector<SealedValue> expected_;
};

TEST_F(PassphraseChange, EverySealedValueOpensUnderTheNewPassphrase) {
  fill_every_sealed_set();

  auto summary = change_passphrase(vault_, kOldPassphrase, "new passphrase");
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_TRUE(summary->passphrase_protected);
  expect_all_open(vault_);  // the key in memory is the new one

  // The checks above could pass with a correct key in memory but wrong settings on disk. From here
  // on the key has to be derived again from what the file holds.
  ChatVault reopened = reopen();
  auto with_old = reopened.unlock(kOldPassphrase);
  ASSERT_FALSE(with_old);
  EXPECT_TRUE(with_old.error().is<StoreError::InvalidPassphrase>());
  ASSERT_TRUE(reopened.unlock("new passphrase"));
  expect_all_open(reopened);

  // The vault's own readers agree.
  EXPECT_EQ(reopened.get_relay_token().value(), "relay-secret");
  // Pre-key 3 was not overwritten by the fixture, so this reads a secret the vault generated
  // itself and not a test text.
  EXPECT_TRUE(reopened.load_opk(3).value().has_value());
  // What held no secret is as it was.
  EXPECT_TRUE(blob(reopened, "SELECT secret_ciphertext FROM one_time_prekeys WHERE opk_id = 1").empty());
  // Had the change sealed an empty value here, a reader would take the session to have a previous
  // one. The same holds for the missing space token below.
  EXPECT_EQ(testing::query_text(reopened.connection(),
                                "SELECT prev_session_ciphertext FROM sessions WHERE peer_id = 'quor_a'"),
            "<null>");
  EXPECT_EQ(
      testing::query_text(reopened.connection(), "SELECT relay_token_ciphertext FROM spaces WHERE space_id = 'spc_2'"),
      "<null>");
}

// The fixture fills every sealed column of the schema, so a table added
// later without a place in the change shows up in the test above.
TEST_F(PassphraseChange, TheFixtureFillsEverySealedColumnOfTheSchema) {
  fill_every_sealed_set();
  auto columns = sql::prepare(vault_.connection(),
                              "SELECT m.name, c.name FROM sqlite_master m, pragma_table_info(m.name) c "
                              "WHERE m.type = 'table' AND c.name LIKE '%ciphertext'")
                     .value();
  std::size_t seen = 0;
  while (sql::next_row(columns).value()) {
    const std::string table = columns.column_text(0).value();
    const std::string column = columns.column_text(1).value();
    // LENGTH of NULL is NULL and of an empty blob is 0, so neither counts as filled. Names cannot
    // be bound as parameters, hence the joined text; they come from the schema itself.
    const std::string filled = testing::query_text(
        vault_.connection(), "SELECT COUNT(*) FROM " + table + " WHERE LENGTH(" + column + ") > 0");
    EXPECT_NE(filled, "0") << table << "." << column << " holds no sealed value in the fixture";
    ++seen;
  }
  // Without this, a query that finds no columns would skip the loop and pass.
  EXPECT_GT(seen, 0U);
}

// A record sealed under the old key must not outlive the change in a free
// page of the file or in the log, where anyone holding the old passphrase
// could still open it.
TEST_F(PassphraseChange, LeavesNoRecordSealedUnderTheOldKeyInTheFiles) {
  // Must be read before the next statement: consuming the pre-key empties the secret, and the old
  // record could then no longer be searched for.
  const std::vector<std::uint8_t> used_prekey = blob(vault_, "SELECT secret_ciphertext FROM one_time_prekeys "
                                                             "WHERE opk_id = 4");
  ASSERT_TRUE(vault_.consume_opk(4));
  fill_every_sealed_set();
  // Some old records reach the main file, the rest stay in the log.
  ASSERT_TRUE(vault_.connection().exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  // The checkpoint has just moved the log into the main file and cut it to zero length. This write
  // comes afterwards, so its record starts out in the log and both places are covered.
  add("UPDATE one_time_prekeys SET secret_ciphertext = ?1 WHERE opk_id = 3",
      "SELECT secret_ciphertext FROM one_time_prekeys WHERE opk_id = 3", "opk:3", "opk three");
  std::vector<std::vector<std::uint8_t>> old_records{used_prekey};
  // The records are copied before the change, because afterwards the same queries return the
  // values sealed under the new key.
  for (const SealedValue& value : expected_) {
    old_records.push_back(blob(vault_, value.select));
  }

  ASSERT_TRUE(change_passphrase(vault_, kOldPassphrase, "new passphrase"));

  std::vector<std::uint8_t> files;
  // Read while the vault is still open, since closing the last connection normally checkpoints and
  // removes the log and would hide what the change left there. A log that does not exist is
  // skipped.
  for (const char* suffix : {"", "-wal"}) {
    const std::filesystem::path path = dir_.path() / (std::string("vault.db") + suffix);
    if (std::filesystem::exists(path)) {
      auto bytes = read_file_bytes(path);
      ASSERT_TRUE(bytes) << bytes.error();
      files.insert(files.end(), bytes->begin(), bytes->end());
    }
  }
  const auto files_hold = [&](std::span<const std::uint8_t> piece) {
    return std::search(files.begin(), files.end(), piece.begin(), piece.end()) != files.end();
  };
  for (std::size_t i = 0; i < old_records.size(); ++i) {
    const std::span<const std::uint8_t> record(old_records[i]);
    // With at least 32 bytes the first 16 and the last 16 do not overlap, and taking them from the
    // span stays in range. Looking for both ends also finds a record of which just one end has
    // been overwritten.
    ASSERT_GE(record.size(), 32u);
    // The nonce at the front and the tag at the end are each unique to the record.
    EXPECT_FALSE(files_hold(record.first(16)) || files_hold(record.last(16)))
        << "old sealed record " << i << " is still in the files";
  }
}

// A used one-time pre-key keeps its row with an emptied secret; nearly every
// vault has one, and it must not stop the change.
TEST_F(PassphraseChange, UsedOneTimePreKeyDoesNotStopTheChange) {
  ASSERT_TRUE(vault_.consume_opk(5));
  auto summary = change_passphrase(vault_, kOldPassphrase, "new passphrase");
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_TRUE(blob(vault_, "SELECT secret_ciphertext FROM one_time_prekeys WHERE opk_id = 5").empty());
  // Pre-key 6 is unused, so this shows that passing over the emptied secret did not cost the
  // others theirs.
  EXPECT_TRUE(vault_.load_opk(6).value().has_value());
}

// Each case spoils one stored value while the passphrase stays correct, so the refusal comes from
// opening the values and not from proving the passphrase.
TEST_F(PassphraseChange, AValueThatDoesNotOpenChangesNothing) {
  struct Case {
    const char* name;
    const char* damage;
  };
  // The third case stores an undamaged record sealed under the same key. It is refused only
  // because it is bound to `att:att_1` while its new place calls for `att_chunk:att_2:3`.
  const Case cases[] = {
      {"message cut to 20 bytes", "UPDATE messages SET body_ciphertext = substr(body_ciphertext, 1, 20)"},
      {"epoch state of random bytes", "UPDATE space_epochs SET state_ciphertext = randomblob(48)"},
      {"chunk of another row",
       "UPDATE attachment_chunks SET data_ciphertext = "
       "(SELECT data_ciphertext FROM attachments WHERE attachment_id = 'att_1')"},
  };
  fill_every_sealed_set();
  const std::string params_before = meta_row(vault_, meta::kKdfParams);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The savepoint lets each case start from intact rows. It is still open during the change,
    // which is expected to fail while opening values, before it comes to its own transaction.
    ASSERT_TRUE(sql::execute(vault_.connection(), "SAVEPOINT damage"));
    ASSERT_TRUE(sql::execute(vault_.connection(), c.damage));

    auto changed = change_passphrase(vault_, kOldPassphrase, "new passphrase");
    ASSERT_FALSE(changed);
    // Gives null for another kind of error, so the inner error is looked at only after the null
    // check.
    const auto* crypto = changed.error().get_if<StoreError::Crypto>();
    ASSERT_NE(crypto, nullptr) << changed.error();
    EXPECT_TRUE(crypto->error.is<crypto::CryptoError::DecryptionFailed>());

    EXPECT_EQ(meta_row(vault_, meta::kKdfParams), params_before);
    // The token row is sealed under the old key, so reading it also shows that the key in memory
    // was not replaced.
    EXPECT_EQ(vault_.get_relay_token().value(), "relay-secret");  // the old key is still in memory
    // ROLLBACK TO undoes the damage but keeps the savepoint; RELEASE then ends it, so the next
    // round can open its own.
    ASSERT_TRUE(sql::execute(vault_.connection(), "ROLLBACK TO damage"));
    ASSERT_TRUE(sql::execute(vault_.connection(), "RELEASE damage"));
  }
  // Checked from the file as well: the old passphrase still unlocks, and the values are still
  // under the old key.
  ChatVault reopened = reopen();
  ASSERT_TRUE(reopened.unlock(kOldPassphrase));
  expect_all_open(reopened);
}

// "old  passphrase" differs from the right one by a second blank inside. Trimming works on the
// ends alone, so it must not match.
TEST_F(PassphraseChange, WrongOrMissingCurrentPassphrase) {
  const std::optional<std::string_view> wrong[] = {std::nullopt, "", "old  passphrase", " other passphrase ",
                                                   "other passphrase"};
  for (const auto& current : wrong) {
    SCOPED_TRACE(current.value_or("<absent>"));
    // A wrong current passphrase is reported before a too short new one.
    for (const char* next : {"new passphrase", "ab"}) {
      auto changed = change_passphrase(vault_, current, next);
      ASSERT_FALSE(changed);
      EXPECT_TRUE(changed.error().is<StoreError::InvalidPassphrase>()) << changed.error();
    }
  }
  // Five wrong passphrases with two new ones each make ten refused attempts, and the old
  // passphrase must still unlock after them.
  ChatVault reopened = reopen();
  EXPECT_TRUE(reopened.unlock(kOldPassphrase));
}

// The vault is unlocked and the passphrase is right, so the error can only come from the missing
// row. The parameters and the sentinel are both needed to prove a passphrase, and either one
// missing gives the same error.
TEST_F(PassphraseChange, MissingProtectionRowsAreNotInitialized) {
  for (const char* removal :
       {"DELETE FROM meta WHERE key = 'kdf_params'", "DELETE FROM secrets WHERE key = 'sentinel'"}) {
    SCOPED_TRACE(removal);
    ASSERT_TRUE(sql::execute(vault_.connection(), "SAVEPOINT removal"));
    ASSERT_TRUE(sql::execute(vault_.connection(), removal));
    auto changed = change_passphrase(vault_, kOldPassphrase, "new passphrase");
    ASSERT_FALSE(changed);
    EXPECT_TRUE(changed.error().is<StoreError::NotInitialized>()) << changed.error();
    ASSERT_TRUE(sql::execute(vault_.connection(), "ROLLBACK TO removal"));
    ASSERT_TRUE(sql::execute(vault_.connection(), "RELEASE removal"));
  }
}

// The stored text is well-formed JSON, so it is refused for its content and not its syntax. The
// row is not restored, as the vault is dropped with the test.
TEST_F(PassphraseChange, UnreadableParametersAreASerializationError) {
  ASSERT_TRUE(vault_.set_meta(meta::kKdfParams, "{\"salt\":[1]}"));
  auto changed = change_passphrase(vault_, kOldPassphrase, "new passphrase");
  ASSERT_FALSE(changed);
  EXPECT_TRUE(changed.error().is<StoreError::Serialization>()) << changed.error();
}

// The passphrase is correct, yet it does not stand in for unlocking: the change reports the locked
// state and does not unlock the vault itself.
TEST_F(PassphraseChange, ALockedVaultIsRefused) {
  vault_.lock();
  auto changed = change_passphrase(vault_, kOldPassphrase, "new passphrase");
  ASSERT_FALSE(changed);
  EXPECT_TRUE(changed.error().is<StoreError::VaultLocked>());
}

TEST_F(PassphraseChange, SwitchesToADeviceKeyWhenTheNewPassphraseIsBlank) {
  // U+3000 is a blank outside ASCII. If trimming missed it, one character would remain and the
  // change would be refused as shorter than 4 instead of switching to a device key.
  const std::optional<std::string_view> blanks[] = {std::nullopt, "", " \t\u3000"};
  for (const auto& blank : blanks) {
    SCOPED_TRACE(blank.value_or("<absent>"));
    TempDir dir;
    ChatVault vault = open_vault(dir / "vault.db");
    ASSERT_TRUE(vault.initialize_identity("Ann", kOldPassphrase, std::nullopt));

    auto summary = change_passphrase(vault, kOldPassphrase, blank);
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_FALSE(summary->passphrase_protected);
    EXPECT_EQ(meta_row(vault, meta::kPassphraseProtected), "0");
    // The key is random, so only the length of its stored text can be checked. The derivation
    // parameters must be gone as well, since no passphrase is left to derive from.
    EXPECT_EQ(meta_row(vault, meta::kDeviceKey).size(), 44u);
    EXPECT_EQ(meta_row(vault, meta::kKdfParams), "<absent>");

    ChatVault reopened = testing::reopen_vault(std::move(vault));
    EXPECT_TRUE(reopened.unlock(std::nullopt));
  }
}

TEST_F(PassphraseChange, NewPassphraseIsTrimmedAndCountedInCharacters) {
  struct Case {
    const char* passphrase;
    bool accepted;
  };
  // The third entry has six characters but three after trimming, so it is refused. The last one
  // would pass if bytes were counted, 4 against a minimum of 4, but it has two characters.
  const Case cases[] = {
      {"abc", false},          {"abcd", true},
      {" abc  ", false},       {"\u00e9\u00e9\u00e9\u00e9", true},  // four two-byte letters
      {"\u00e9\u00e9", false},                                      // four bytes, two letters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.passphrase);
    TempDir dir;
    ChatVault vault = open_vault(dir / "vault.db");
    ASSERT_TRUE(vault.initialize_identity("Ann", std::nullopt, std::nullopt));
    // An unprotected vault takes any current passphrase.
    auto changed = change_passphrase(vault, "anything at all", c.passphrase);
    if (c.accepted) {
      ASSERT_TRUE(changed) << changed.error();
      EXPECT_TRUE(changed->passphrase_protected);
      continue;
    }
    ASSERT_FALSE(changed);
    // A too short passphrase is reported as this kind of error with a fixed message, unlike a
    // wrong current one. The vault must then still be unprotected.
    const auto* refused = changed.error().get_if<StoreError::InvalidSpaceOperation>();
    ASSERT_NE(refused, nullptr) << changed.error();
    EXPECT_EQ(refused->message, "Vault passphrase must be at least 4 characters");
    EXPECT_EQ(meta_row(vault, meta::kPassphraseProtected), "0");
  }
}

TEST_F(PassphraseChange, ThePassphraseChosenWithSurroundingBlanksUnlocks) {
  TempDir dir;
  ChatVault vault = open_vault(dir / "vault.db");
  ASSERT_TRUE(vault.initialize_identity("Ann", std::nullopt, std::nullopt));
  // Trimmed, this leaves "wxyz", exactly the minimum of four characters.
  ASSERT_TRUE(change_passphrase(vault, std::nullopt, "  wxyz\t"));
  // Kept trimmed, as every vault changed before was: the exact text and
  // its trimmed form both open it, from a fresh start and as the current
  // passphrase of a later change.
  for (const char* typed : {"  wxyz\t", "wxyz", " wxyz"}) {
    SCOPED_TRACE(typed);
    // Reopened in each round, so that one spelling cannot succeed on the key left in memory by the
    // one before.
    vault = testing::reopen_vault(std::move(vault));
    auto unlocked = vault.unlock(typed);
    ASSERT_TRUE(unlocked) << unlocked.error();
  }
  // The vault is still unlocked from the last round, and `unlock` must nevertheless check what it
  // is given. A blank text is refused too: on a protected vault it does not count as having no
  // passphrase to enter.
  for (const char* wrong : {"  wxy z ", "wxy", " "}) {
    SCOPED_TRACE(wrong);
    auto refused = vault.unlock(wrong);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<StoreError::InvalidPassphrase>()) << refused.error();
  }
  // Also relies on the refused attempts above having left the vault unlocked, because a locked one
  // would be turned away before its passphrase is looked at.
  auto changed = change_passphrase(vault, "  wxyz\t", " next one ");
  ASSERT_TRUE(changed) << changed.error();
  vault = testing::reopen_vault(std::move(vault));
  EXPECT_TRUE(vault.unlock(" next one "));
}

TEST_F(PassphraseChange, EachDeviceKeyChangeDrawsAFreshKey) {
  TempDir dir;
  ChatVault vault = open_vault(dir / "vault.db");
  ASSERT_TRUE(vault.initialize_identity("Ann", std::nullopt, std::nullopt));
  vault_.lock();  // the fixture's vault is not used here
  // Sealed with this vault's own key and random source; the fixture's helpers work on the shared
  // vault, which is locked by now.
  const std::vector<std::uint8_t> sealed =
      seal_bytes(vault.require_unlocked().value()->vault_key, "msg:m1:quor_a", as_bytes("kept"), vault.random())
          .value();
  ASSERT_TRUE(sql::execute(vault.connection(),
                           "INSERT INTO messages (id, peer_id, direction, body_ciphertext, sent_at_ms, delivery_state, "
                           "transport, proof_json) VALUES ('m1', 'quor_a', 'outgoing', ?1, 1, 'read', 'lan', '{}')",
                           std::span<const std::uint8_t>(sealed)));

  // Holds the key from initialization and then one per change: index 0 before, 1 and 2 after the
  // first and second round.
  std::vector<std::string> device_keys = {meta_row(vault, meta::kDeviceKey)};
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(change_passphrase(vault, std::nullopt, std::nullopt));
    device_keys.push_back(meta_row(vault, meta::kDeviceKey));
    vault = testing::reopen_vault(std::move(vault));
    ASSERT_TRUE(vault.unlock(std::nullopt));
    // The key is fetched again after each reopening. In the second round the message has been
    // sealed again twice and must still open with its unchanged associated data.
    auto plain = open_bytes(vault.require_unlocked().value()->vault_key, "msg:m1:quor_a",
                            blob(vault, "SELECT body_ciphertext FROM messages WHERE id = 'm1'"));
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(std::string(plain->begin(), plain->end()), "kept");
  }
  // The message opening each time does not show that the key changed, as keeping the same key
  // would pass too. Comparing the stored keys of neighbouring rounds does.
  EXPECT_NE(device_keys[0], device_keys[1]);
  EXPECT_NE(device_keys[1], device_keys[2]);
}

}  // namespace
}  // namespace quorvane::store
