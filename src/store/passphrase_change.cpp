/*
 * Moves a vault to a new key by sealing its stored secrets again and swapping the settings rows
 * that tell how the key is obtained. The table `kSealedSets` describes where sealed values live
 * and what they are bound to; `reseal_set` and `write_set` are generic loops driven by it.
 * `change_passphrase` runs the steps in a fixed order: prove the current passphrase, settle the
 * new key, re-seal everything in memory, write values and settings in one transaction, and only
 * then replace the key the open vault works with. An error before the commit therefore leaves both
 * the file and the key in memory as they were.
 */
#include "store/passphrase_change.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/base64.hpp"
#include "common/text.hpp"
#include "store/attachment_chunks.hpp"
#include "store/attachments.hpp"
#include "store/kept_envelopes.hpp"
#include "store/message_rows.hpp"
#include "store/named_secrets.hpp"
#include "store/retired_sessions.hpp"
#include "store/sealed_json.hpp"
#include "store/skipped_message_keys.hpp"
#include "store/space/space_outbox.hpp"
#include "store/sql_steps.hpp"
#include "store/vault_meta.hpp"

namespace quorvane::store {
namespace {

// ---- the sealed columns of the vault ----

enum class KeyType { Text, Integer };
using KeyValue = std::variant<std::string, std::int64_t>;
using RowKey = std::span<const KeyValue>;

// `std::get` throws when the variant holds the other type, so an `associated_data` function must
// read a key column with the accessor that matches its entry in `key_types`.
const std::string& text_of(const KeyValue& value) { return std::get<std::string>(value); }
std::int64_t number_of(const KeyValue& value) { return std::get<std::int64_t>(value); }

// One set of sealed values: the rows holding them, what each is bound to,
// and how a re-sealed row is written back.
struct SealedSet {
  // The order of the columns is a contract: result column i is key column i, and sealed column c
  // is read at `key_columns` + c. Key columns may be computed by the SQL, as with the ids joined
  // by ':' for kept envelopes.
  std::string_view select;  // the key columns, then the sealed columns
  // The parameter numbers must follow that order of binding. With one bound key the first sealed
  // value is ?2; with three, as for attachment chunks, it is ?4.
  std::string_view update;  // binds the first `bound_keys` key columns, then the sealed columns
  // Room for three key columns. A set with fewer leaves the rest at the default, which is not read
  // because the loop stops at `key_columns`.
  std::array<KeyType, 3> key_types;
  std::size_t key_columns;
  // At most `key_columns`, and smaller when a column is needed for the associated data but not to
  // find the row. For message bodies the id and the peer are both read (2), while the id alone
  // selects the row to update (1).
  std::size_t bound_keys;
  std::size_t sealed_columns;
  // Associated data of the value in sealed column `column` of the row `key`.
  std::string (*associated_data)(RowKey key, std::size_t column);
};

constexpr KeyType T = KeyType::Text;
constexpr KeyType I = KeyType::Integer;

// Every sealed column of the vault database, in the order they are re-sealed.
// A column missing here would be unreadable after a change.
constexpr std::array<SealedSet, 19> kSealedSets = {{
    {"SELECT key, ciphertext FROM secrets", "UPDATE secrets SET ciphertext = ?2 WHERE key = ?1", {T}, 1, 1, 1,
     [](RowKey key, std::size_t) {
       // The sentinel is the one secret sealed under a text of its own; the other rows of
       // `secrets` are bound to their key name. Using the name for the sentinel too would make it
       // fail to open and stop the change.
       const std::string& name = text_of(key[0]);
       return name == secrets::kSentinel.key ? std::string(secrets::kSentinel.associated_data) : name;
     }},
    {"SELECT opk_id, secret_ciphertext FROM one_time_prekeys",
     "UPDATE one_time_prekeys SET secret_ciphertext = ?2 WHERE opk_id = ?1", {I}, 1, 1, 1,
     [](RowKey key, std::size_t) { return fmt::format("opk:{}", number_of(key[0])); }},
    {"SELECT peer_id, session_ciphertext, prev_session_ciphertext FROM sessions",
     "UPDATE sessions SET session_ciphertext = ?2, prev_session_ciphertext = ?3 WHERE peer_id = ?1", {T}, 1, 1, 2,
     [](RowKey key, std::size_t column) {
       // The two columns of a row are bound to different texts, for peer p1 "sess:p1" and
       // "sess_prev:p1", so a current session can't be opened in place of the previous one.
       return column == 0 ? fmt::format("sess:{}", text_of(key[0])) : fmt::format("sess_prev:{}", text_of(key[0]));
     }},
    {"SELECT id, peer_id, body_ciphertext FROM messages", "UPDATE messages SET body_ciphertext = ?2 WHERE id = ?1",
     {T, T}, 2, 1, 1,
     [](RowKey key, std::size_t) { return message_associated_data(text_of(key[0]), text_of(key[1])); }},
    {"SELECT attachment_id, data_ciphertext FROM attachments",
     "UPDATE attachments SET data_ciphertext = ?2 WHERE attachment_id = ?1", {T}, 1, 1, 1,
     [](RowKey key, std::size_t) { return attachment_associated_data(text_of(key[0])); }},
    {"SELECT attachment_id, chunk_index, peer_id, data_ciphertext FROM attachment_chunks",
     "UPDATE attachment_chunks SET data_ciphertext = ?4 WHERE attachment_id = ?1 AND chunk_index = ?2 AND peer_id = ?3",
     {T, I, T}, 3, 3, 1,
     [](RowKey key, std::size_t) { return chunk_associated_data(text_of(key[0]), number_of(key[1])); }},
    {"SELECT space_id, relay_token_ciphertext FROM spaces WHERE relay_token_ciphertext IS NOT NULL",
     "UPDATE spaces SET relay_token_ciphertext = ?2 WHERE space_id = ?1", {T}, 1, 1, 1,
     [](RowKey key, std::size_t) { return fmt::format("space_token:{}", text_of(key[0])); }},
    {"SELECT space_id, epoch, state_ciphertext FROM space_epochs",
     "UPDATE space_epochs SET state_ciphertext = ?3 WHERE space_id = ?1 AND epoch = ?2", {T, I}, 2, 2, 1,
     [](RowKey key, std::size_t) { return fmt::format("space_epoch:{}:{}", text_of(key[0]), number_of(key[1])); }},
    {"SELECT space_id, epoch, commit_ciphertext FROM space_epoch_openings",
     "UPDATE space_epoch_openings SET commit_ciphertext = ?3 WHERE space_id = ?1 AND epoch = ?2", {T, I}, 2, 2, 1,
     [](RowKey key, std::size_t) { return fmt::format("space_opening:{}:{}", text_of(key[0]), number_of(key[1])); }},
    {"SELECT id, space_id, channel_id, body_ciphertext FROM space_messages",
     "UPDATE space_messages SET body_ciphertext = ?2 WHERE id = ?1", {T, T, T}, 3, 1, 1,
     [](RowKey key, std::size_t) {
       // Space and channel are part of the binding although the id alone finds the row, so a body
       // copied to another channel's row would not open.
       return fmt::format("space_msg:{}:{}:{}", text_of(key[0]), text_of(key[1]), text_of(key[2]));
     }},
    {"SELECT peer_id, session_id, position, key_ciphertext FROM skipped_message_keys",
     "UPDATE skipped_message_keys SET key_ciphertext = ?4 WHERE peer_id = ?1 AND session_id = ?2 AND position = ?3",
     {T, T, T}, 3, 3, 1,
     [](RowKey key, std::size_t) {
       return skipped_keys::associated_data(text_of(key[0]), text_of(key[1]), text_of(key[2]));
     }},
    {"SELECT peer_id, session_id, session_ciphertext FROM retired_sessions",
     "UPDATE retired_sessions SET session_ciphertext = ?3 WHERE peer_id = ?1 AND session_id = ?2", {T, T}, 2, 2, 1,
     [](RowKey key, std::size_t) { return retired_sessions::associated_data(text_of(key[0]), text_of(key[1])); }},
    {"SELECT id, space_id, sender_peer_id, event_ciphertext FROM space_held_events",
     "UPDATE space_held_events SET event_ciphertext = ?2 WHERE id = ?1", {I, T, T}, 3, 1, 1,
     [](RowKey key, std::size_t) { return fmt::format("space_held:{}:{}", text_of(key[1]), text_of(key[2])); }},
    {"SELECT space_id, inviter_peer_id, welcome_ciphertext FROM space_refused_invitations",
     "UPDATE space_refused_invitations SET welcome_ciphertext = ?3 WHERE space_id = ?1 AND inviter_peer_id = ?2",
     {T, T}, 2, 2, 1,
     [](RowKey key, std::size_t) {
       return fmt::format("space_invitation:{}:{}", text_of(key[0]), text_of(key[1]));
     }},
    {"SELECT seq, envelope_id, envelope_ciphertext FROM space_outbox WHERE envelope_ciphertext IS NOT NULL",
     "UPDATE space_outbox SET envelope_ciphertext = ?2 WHERE seq = ?1", {I, T}, 2, 1, 1,
     [](RowKey key, std::size_t) { return space::space_copy_associated_data(text_of(key[1])); }},
    {"SELECT id, id || ':' || peer_id, kept_envelope_ciphertext FROM messages "
     "WHERE kept_envelope_ciphertext IS NOT NULL",
     "UPDATE messages SET kept_envelope_ciphertext = ?2 WHERE id = ?1", {T, T}, 2, 1, 1,
     [](RowKey key, std::size_t) { return kept_envelope_associated_data("message", text_of(key[1])); }},
    {"SELECT message_id, chunk_index, kept_envelope_ciphertext FROM outgoing_chunks "
     "WHERE kept_envelope_ciphertext IS NOT NULL",
     "UPDATE outgoing_chunks SET kept_envelope_ciphertext = ?3 WHERE message_id = ?1 AND chunk_index = ?2", {T, I},
     2, 2, 1,
     [](RowKey key, std::size_t) {
       // Chunk 3 of message m1 is bound as "m1:3". The text must match the one used when the
       // envelope was first kept, or the value would not open here.
       return kept_envelope_associated_data("chunk", fmt::format("{}:{}", text_of(key[0]), number_of(key[1])));
     }},
    {"SELECT rowid, peer_id || ':' || message_id || ':' || kind || ':' || emoji, kept_envelope_ciphertext "
     "FROM pending_dm_changes WHERE kept_envelope_ciphertext IS NOT NULL",
     "UPDATE pending_dm_changes SET kept_envelope_ciphertext = ?2 WHERE rowid = ?1", {I, T}, 2, 1, 1,
     [](RowKey key, std::size_t) { return kept_envelope_associated_data("change", text_of(key[1])); }},
    {"SELECT rowid, peer_id || ':' || kind || ':' || message_id, kept_envelope_ciphertext "
     "FROM pending_receipts WHERE kept_envelope_ciphertext IS NOT NULL",
     "UPDATE pending_receipts SET kept_envelope_ciphertext = ?2 WHERE rowid = ?1", {I, T}, 2, 1, 1,
     [](RowKey key, std::size_t) { return kept_envelope_associated_data("receipt", text_of(key[1])); }},
}};

// A row whose values are sealed under the new key, waiting to be written.
struct ResealedRow {
  // Holds the key columns as read, including those that serve the associated data alone;
  // `write_set` binds just the first `bound_keys` of them.
  std::vector<KeyValue> key;
  // One entry per sealed column, in column order, because the position decides which parameter the
  // value is bound to. An empty value stays empty in the same way.
  std::vector<std::optional<std::vector<std::uint8_t>>> sealed;  // NULL stays NULL
};

struct ResealedSet {
  // Points into `kSealedSets`, which lives as long as the program, so the pointer stays good after
  // the loop that filled this struct.
  const SealedSet* set;
  std::vector<ResealedRow> rows;
};

// The requested type decides which alternative the variant holds, and with it how the value is
// bound again in the update's WHERE clause.
StoreResult<KeyValue> read_key(const sqlite::Statement& row, int column, KeyType type) {
  if (type == KeyType::Integer) {
    auto number = sql::lift(row.column_int64(column));
    if (!number) {
      return std::unexpected(std::move(number.error()));
    }
    return KeyValue(*number);
  }
  auto text = sql::lift(row.column_text(column));
  if (!text) {
    return std::unexpected(std::move(text.error()));
  }
  return KeyValue(std::move(*text));
}

// Opens every value of the set with the current key and seals it under the
// new one. A row whose values hold no secret (NULL, or empty like the secret
// of a used one-time pre-key) is left out: there is nothing to open.
StoreResult<ResealedSet> reseal_set(ChatVault& vault, const SealedSet& set, const crypto::VaultKey& current_key,
                                    const crypto::VaultKey& new_key) {
  ResealedSet out{&set, {}};
  auto statement = sql::prepare(vault.connection(), set.select);
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  while (true) {
    auto has_row = sql::next_row(*statement);
    if (!has_row) {
      return std::unexpected(std::move(has_row.error()));
    }
    if (!*has_row) {
      return out;
    }
    ResealedRow row;
    // The key has to be complete before a sealed column is looked at, because the associated data
    // is built from it.
    for (std::size_t i = 0; i < set.key_columns; ++i) {
      auto value = read_key(*statement, static_cast<int>(i), set.key_types[i]);
      if (!value) {
        return std::unexpected(std::move(value.error()));
      }
      row.key.push_back(std::move(*value));
    }
    bool holds_secret = false;
    for (std::size_t column = 0; column < set.sealed_columns; ++column) {
      // For a session there is one key column, so the current session is result column 1 + 0 = 1
      // and the previous one 1 + 1 = 2.
      auto stored = sql::lift(statement->column_optional_blob(static_cast<int>(set.key_columns + column)));
      if (!stored) {
        return std::unexpected(std::move(stored.error()));
      }
      // The value is carried over rather than dropped: the update sets all sealed columns of the
      // row, and a missing entry would shift the values after it to the wrong parameter.
      if (!*stored || (*stored)->empty()) {
        row.sealed.push_back(std::move(*stored));
        continue;
      }
      // The same text opens the old value and seals the new one. The binding doesn't change with
      // the key, so code that reads the column later needs to know nothing of the change.
      const std::string associated_data = set.associated_data(row.key, column);
      // One value that doesn't open ends the whole change with its error. Skipping it would leave
      // it sealed under a key that is about to be given up.
      auto plain = open_bytes(current_key, associated_data, **stored);
      if (!plain) {
        return std::unexpected(std::move(plain.error()));
      }
      auto resealed = seal_bytes(new_key, associated_data, *plain, vault.random());
      if (!resealed) {
        return std::unexpected(std::move(resealed.error()));
      }
      row.sealed.emplace_back(std::move(*resealed));
      holds_secret = true;
    }
    // One opened value is enough to keep the row. A session without a previous one is written back
    // with its new current value and NULL beside it, while a row with nothing to open needs no
    // update.
    if (holds_secret) {
      out.rows.push_back(std::move(row));
    }
  }
}

StoreResult<void> write_set(ChatVault& vault, const ResealedSet& resealed) {
  auto statement = sql::prepare(vault.connection(), resealed.set->update);
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  for (const ResealedRow& row : resealed.rows) {
    // The statement is prepared once and reused for the rows of the set. SQLite refuses new
    // bindings on a statement that has been stepped and not reset, so the reset comes first.
    statement->reset();
    statement->clear_bindings();
    int index = 0;
    // Starts out as success and is tested by both loops, so the first failed binding stops them
    // and its error is the one returned below.
    sqlite::Result<void> bound;
    for (std::size_t i = 0; i < resealed.set->bound_keys && bound; ++i) {
      // SQLite counts parameters from 1, hence the increment before use. For an attachment chunk
      // the keys take 1 to 3 and the ciphertext 4; for a message body the id takes 1 and the
      // ciphertext 2.
      bound = std::visit([&](const auto& value) { return statement->bind(++index, value); }, row.key[i]);
    }
    for (std::size_t i = 0; i < row.sealed.size() && bound; ++i) {
      bound = statement->bind(++index, row.sealed[i]);
    }
    if (!bound) {
      return std::unexpected(StoreError(std::move(bound.error())));
    }
    if (auto step = statement->step(); !step) {
      return std::unexpected(StoreError(std::move(step.error())));
    }
  }
  return {};
}

// ---- the current and the new protection ----

StoreError invalid_passphrase() { return StoreError(StoreError::InvalidPassphrase{}); }

// Proves `current` as unlock does; the derived key is used for nothing else.
StoreResult<void> prove_current_passphrase(ChatVault& vault, std::optional<std::string_view> current) {
  // A missing or empty passphrase is answered at once, without spending a key derivation on it.
  if (!current || current->empty()) {
    return std::unexpected(invalid_passphrase());
  }
  if (auto key = vault.proven_passphrase_key(*current); !key) {
    return std::unexpected(std::move(key.error()));
  }
  return {};
}

// The key to change to, with the settings rows that describe it.
struct NewProtection {
  crypto::VaultKey key;
  bool passphrase_protected = false;
  std::string kdf_params_json;  // with a passphrase
  std::string device_key_b64;   // without one

  NewProtection(crypto::VaultKey new_key, bool with_passphrase)
      : key(std::move(new_key)), passphrase_protected(with_passphrase) {}
  // Moving is what lets the struct be returned inside a `StoreResult`. Copying is ruled out so
  // that the key material doesn't multiply, and assignment so that a device key text isn't
  // replaced without being wiped.
  NewProtection(NewProtection&&) noexcept = default;
  NewProtection& operator=(NewProtection&&) = delete;
  NewProtection(const NewProtection&) = delete;
  NewProtection& operator=(const NewProtection&) = delete;
  // Runs on the early error returns of `change_passphrase` as well, so a device key that was never
  // stored doesn't linger in memory as text.
  ~NewProtection() { wipe_text(device_key_b64); }
};

// Chooses between the two kinds of protection by the trimmed text. Without one, random bytes
// become the key and are kept in the settings; with one, the key is derived and only the
// parameters to derive it again are kept. Nothing is written here.
StoreResult<NewProtection> settle_new_protection(ChatVault& vault, std::optional<std::string_view> new_passphrase) {
  // A passphrase made of white space alone trims to nothing and so counts as none: it removes the
  // protection instead of being refused as too short.
  std::string trimmed = new_passphrase ? text::trim(*new_passphrase) : std::string();
  if (trimmed.empty()) {
    crypto::Key32 device_key;
    vault.random().fill(device_key.span());
    NewProtection protection(crypto::VaultKey::from_bytes(device_key), false);
    protection.device_key_b64 = base64::encode(device_key.span());
    return protection;
  }
  // Counts Unicode scalar values and not bytes, so "é" as one code point counts once though it
  // takes two bytes in UTF-8. The count follows the trimming, so spaces around the text don't help
  // to reach the minimum.
  if (text::scalar_count(trimmed) < kMinVaultPassphraseChars) {
    wipe_text(trimmed);
    return std::unexpected(StoreError(StoreError::InvalidSpaceOperation{
        fmt::format("Vault passphrase must be at least {} characters", kMinVaultPassphraseChars)}));
  }
  crypto::VaultKdfParams params;
  // A new salt for each change, so even setting the same passphrase again gives a different key.
  vault.random().fill(params.salt);
  // The costs are stored together with the salt. Unlocking can then repeat this very derivation,
  // even if the vault's configured cost is different by then.
  params.mem_kib = vault.kdf_cost().mem_kib;
  params.iterations = vault.kdf_cost().iterations;
  params.parallelism = vault.kdf_cost().parallelism;
  auto key = crypto::VaultKey::derive_from_passphrase(trimmed, params);
  // Wiped before the result is looked at, so the failing path is covered too.
  wipe_text(trimmed);
  if (!key) {
    return std::unexpected(StoreError(std::move(key.error())));
  }
  NewProtection protection(std::move(*key), true);
  protection.kdf_params_json = json::to_compact(params);
  return protection;
}

// A key that isn't there is no error, since the DELETE then matches no row. A change from one
// passphrase to another relies on this, having no device key to remove.
StoreResult<void> delete_meta(ChatVault& vault, std::string_view key) {
  return sql::execute(vault.connection(), "DELETE FROM meta WHERE key = ?1", key);
}

// Must run inside the caller's transaction: the flag, the row it points to and the re-sealed
// values have to change together, or the next unlock would obtain a key that doesn't fit the data.
StoreResult<void> write_protection_settings(ChatVault& vault, const NewProtection& protection) {
  if (protection.passphrase_protected) {
    if (auto set = vault.set_meta(meta::kPassphraseProtected, meta::kTrue); !set) {
      return set;
    }
    if (auto set = vault.set_meta(meta::kKdfParams, protection.kdf_params_json); !set) {
      return set;
    }
    // A device key left here would keep the key of the former, unprotected state readable beside
    // the data.
    return delete_meta(vault, meta::kDeviceKey);
  }
  if (auto set = vault.set_meta(meta::kPassphraseProtected, meta::kFalse); !set) {
    return set;
  }
  if (auto set = vault.set_meta(meta::kDeviceKey, protection.device_key_b64); !set) {
    return set;
  }
  // The parameters belong to the passphrase just given up; the stored device key now takes their
  // place.
  return delete_meta(vault, meta::kKdfParams);
}

}  // namespace

StoreResult<LocalProfileSummary> change_passphrase(ChatVault& vault, std::optional<std::string_view> current_passphrase,
                                                   std::optional<std::string_view> new_passphrase) {
  // The vault must be open because the key in this material is what opens the old values. Knowing
  // the passphrase alone is not enough.
  auto material = vault.require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  auto is_protected = vault.get_meta(meta::kPassphraseProtected);
  if (!is_protected) {
    return std::unexpected(std::move(is_protected.error()));
  }
  // A vault that runs on a device key has no passphrase to prove, so `current_passphrase` is
  // ignored for it.
  if (meta::read_protected(*is_protected)) {
    if (auto proved = prove_current_passphrase(vault, current_passphrase); !proved) {
      return std::unexpected(std::move(proved.error()));
    }
  }
  auto protection = settle_new_protection(vault, new_passphrase);
  if (!protection) {
    return std::unexpected(std::move(protection.error()));
  }

  // Everything is opened and sealed before anything is written, so a value
  // that does not open leaves the vault as it was.
  std::vector<ResealedSet> resealed;
  // The new ciphertexts of all sets, attachments included, are held in memory until they are
  // written, while the plain values are opened one at a time.
  for (const SealedSet& set : kSealedSets) {
    auto done = reseal_set(vault, set, (*material)->vault_key, protection->key);
    if (!done) {
      return std::unexpected(std::move(done.error()));
    }
    resealed.push_back(std::move(*done));
  }

  // Begun only now, so the slow work of deriving and sealing doesn't hold the database's write
  // lock.
  auto transaction = sql::lift(sqlite::Transaction::begin(vault.connection()));
  if (!transaction) {
    return std::unexpected(std::move(transaction.error()));
  }
  for (const ResealedSet& set : resealed) {
    if (auto written = write_set(vault, set); !written) {
      return std::unexpected(std::move(written.error()));
    }
  }
  // Belongs before the commit, so that no state of the file has new values with old settings or
  // the reverse.
  if (auto written = write_protection_settings(vault, *protection); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // The turning point: up to here the file still belongs to the old key, from here on to the new
  // one. The checkpoint that follows is housekeeping on data already committed, which is why its
  // result is dropped.
  if (auto committed = sql::lift(transaction->commit()); !committed) {
    return std::unexpected(std::move(committed.error()));
  }

  // The log still holds the pages as they were under the old key; a
  // truncating checkpoint moves the new ones into the file and empties it.
  static_cast<void>(vault.connection().exec("PRAGMA wal_checkpoint(TRUNCATE)"));

  // Done after the commit, because a failed commit with the key already swapped would leave the
  // open vault unable to read its own data. The key is moved out, so `protection->key` must not be
  // used after this.
  if (auto replaced = vault.replace_vault_key(std::move(protection->key)); !replaced) {
    return std::unexpected(std::move(replaced.error()));
  }
  return vault.profile_summary();
}

}  // namespace quorvane::store
