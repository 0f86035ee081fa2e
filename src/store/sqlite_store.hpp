#pragma once
// `ChatVault`: one profile's vault, an SQLite file whose secrets are sealed
// with the vault key. After `open` the vault is locked; `initialize_identity`
// or `unlock` load the key material, `lock` destroys it.
//
// The locked rule: an operation that needs the vault key, the identity or the
// signed pre-key fails with `VaultLocked` before it touches the database;
// operations on plain rows work while locked. A vault is used by one caller
// at a time (the application holds it behind its vault lock). Unless an
// operation says otherwise, each statement commits by itself.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/clock.hpp"
#include "common/random.hpp"
#include "common/sqlite.hpp"
#include "crypto/bundle.hpp"
#include "crypto/identity.hpp"
#include "crypto/ratchet.hpp"
#include "crypto/safety_number.hpp"
#include "crypto/vault.hpp"
#include "store/log_truncation.hpp"
#include "store/models.hpp"
#include "store/space/held_event_limits.hpp"
#include "store/store_error.hpp"

namespace quorvane::store {

// Argon2id cost of the key derivation for new passphrases. Stored parameters
// are always used as stored; tests scale this down.
struct VaultKdfCost {
  std::uint32_t mem_kib = 65536;
  std::uint32_t iterations = 3;
  std::uint32_t parallelism = 1;
};

// What a vault takes from its surroundings. The pointees must outlive the vault.
struct VaultOptions {
  VaultKdfCost kdf_cost;
  const Clock* clock = &system_clock();
  RandomSource* random = &system_random();
  space::HeldEventLimits held_events;
};

// The key material of an unlocked vault; every secret field wipes itself.
struct UnlockedMaterial {
  crypto::VaultKey vault_key;
  crypto::IdentityKeyPair identity;
  crypto::SignedPreKeyPair signed_prekey;  // id 1
  // `identity.peer_id()`, derived once: most reads and every message need it.
  std::string peer_id;
};

// A change of the stored relay token: set it to a text, or clear it.
struct SetRelayToken {
  std::string token;
};
struct ClearRelayToken {};
using RelayTokenChange = std::variant<std::monostate, ClearRelayToken, SetRelayToken>;

// Settings to change; an absent member leaves its setting as it is.
struct SettingsUpdate {
  std::optional<std::string> display_name;
  std::optional<TransportMode> transport_mode;
  std::optional<std::string> relay_url;
  RelayTokenChange relay_token;
  std::optional<bool> server_discoverable;
  std::optional<bool> lan_enabled;
  std::optional<std::uint16_t> embedded_relay_port;
};

// A peer's stored ratchet sessions: the current one and, after a responder
// set-up replaced one, the previous one.
struct StoredSessions {
  crypto::RatchetSession current;
  std::optional<crypto::RatchetSession> previous;
};

// Which stored sessions `load_session` opens. Sending and most incoming
// messages need only the current one, and opening costs a decryption and
// a parse.
enum class SessionsToOpen { CurrentOnly, CurrentAndPrevious };

class ChatVault {
 public:
  // Number of one-time pre-keys kept available.
  static constexpr std::uint32_t kOpkTarget = 24;

  // Opens (creating when missing) the database at `path` and brings its
  // schema up to date. The parent directory is created when missing and set
  // to mode 0700, the file to 0600. The vault is locked.
  static StoreResult<ChatVault> open(const std::filesystem::path& path, VaultOptions options = {});

  ChatVault(ChatVault&&) noexcept = default;
  ChatVault& operator=(ChatVault&&) noexcept = default;
  ChatVault(const ChatVault&) = delete;
  ChatVault& operator=(const ChatVault&) = delete;
  ~ChatVault() = default;

  const std::filesystem::path& path() const noexcept { return path_; }
  sqlite::Database& connection() noexcept { return conn_; }
  bool is_unlocked() const noexcept { return unlocked_.has_value(); }
  // The key material, or `VaultLocked`.
  StoreResult<const UnlockedMaterial*> require_unlocked() const;
  // The clock and random source the vault was opened with, for operations
  // kept outside this class.
  const Clock& clock() const noexcept { return *options_.clock; }
  RandomSource& random() const noexcept { return *options_.random; }
  // The Argon2id cost new passphrase keys are derived with.
  const VaultKdfCost& kdf_cost() const noexcept { return options_.kdf_cost; }
  // How much of the workspace events that came early the vault keeps.
  const space::HeldEventLimits& held_event_limits() const noexcept { return options_.held_events; }
  // Safety-number fingerprints computed so far (public data only).
  crypto::FingerprintMemo& fingerprints() noexcept { return fingerprints_; }
  // For an operation that erased what the person removed (a deletion, an
  // edit, an expiry): the old pages leave the write-ahead log once its
  // statement or transaction commits, so call it after the erasing
  // statement. Never fails; what cannot be truncated now is after a later
  // commit.
  void truncate_log_after_commit() noexcept { log_truncation_->request(conn_); }
  // For work that erases many times in a row (a batch of incoming
  // envelopes): while the returned scope lives, the truncations asked for
  // wait for `truncate_gathered_log`, so the batch pays for one.
  [[nodiscard]] LogTruncation::Gathering gather_log_truncation() noexcept {
    return LogTruncation::Gathering(*log_truncation_);
  }
  void truncate_gathered_log() noexcept { log_truncation_->truncate_gathered(conn_); }

  // ---- swapping what lies under the vault ----

  // Takes `key` as the unlocked vault's key and wipes the old one; for an
  // operation that has just committed every sealed row re-sealed under
  // `key`. `VaultLocked` (and nothing changed) while locked.
  StoreResult<void> replace_vault_key(crypto::VaultKey key) {
    if (!unlocked_) {
      return std::unexpected(StoreError(StoreError::VaultLocked{}));
    }
    unlocked_->vault_key = std::move(key);
    return {};
  }
  // Puts the database file at `replacement` in place of the vault's file.
  // Locks the vault and closes its connection first, so nothing of this
  // vault can touch the old file or its -wal/-shm files while they move;
  // the old files are set aside, the replacement is moved in and opened
  // (schema brought up to date) and the vault stays locked. When the move or
  // the opening fails, the new file is removed, the old files are put back
  // and opened again, the key material comes back when it still opens them
  // (so the vault is as it was), and the failure is returned. `settle`
  // runs on the opened replacement before the move is made final; its
  // failure undoes the move as well. `after_each_step` runs after each
  // change on disk (a test seam).
  StoreResult<void> replace_database_file(const std::filesystem::path& replacement,
                                          const std::function<void()>& after_each_step = {},
                                          const std::function<StoreResult<void>(ChatVault&)>& settle = {});

  // ---- plain rows; work while locked, fail only with `Sql` ----

  StoreResult<std::optional<std::string>> get_meta(std::string_view key);
  StoreResult<void> set_meta(std::string_view key, std::string_view value);
  // The stored sealed record, unchanged; the caller opens it.
  StoreResult<std::optional<std::vector<std::uint8_t>>> get_secret(std::string_view key);
  StoreResult<void> put_secret(std::string_view key, std::span<const std::uint8_t> sealed);

  // ---- identity lifecycle ----

  // Creates the identity, the vault key (from the passphrase, or a random
  // device key when it is absent or empty), the settings rows and 24 one-time
  // pre-keys, and leaves the vault unlocked. Refused for a vault that already
  // has an identity: a second key would leave every sealed row unreadable.
  StoreResult<LocalProfileSummary> initialize_identity(std::string_view display_name,
                                                       std::optional<std::string_view> passphrase,
                                                       std::optional<std::string_view> relay_url);
  // Proves the key right with the sentinel and loads the material. The
  // passphrase goes through `proven_passphrase_key`, and is ignored by a
  // vault without one. On any
  // failure the vault keeps the state it had. Writes nothing.
  StoreResult<LocalProfileSummary> unlock(std::optional<std::string_view> passphrase);
  // Destroys the key material; touches no row.
  void lock() noexcept { unlocked_.reset(); }
  // Proves `key` right with the stored sentinel: `NotInitialized` without
  // one, `InvalidPassphrase` when it does not open to the marker. Needs no
  // unlocked vault and writes nothing.
  StoreResult<void> prove_key(const crypto::VaultKey& key);
  // The key of a passphrase-protected vault, derived with the stored
  // parameters and proven with the sentinel. The passphrase is tried as
  // given and then, when that fails and it has white space at either end,
  // trimmed: a changed passphrase is kept trimmed (`change_passphrase`), so
  // both the text the user chose and its trimmed form open the vault.
  // `InvalidPassphrase` when neither does. Needs no unlocked vault; writes nothing.
  StoreResult<crypto::VaultKey> proven_passphrase_key(std::string_view passphrase);
  // Whether an identity exists and the vault is unlocked; works while locked.
  StoreResult<VaultStatus> status();

  // ---- profile and settings (all need the unlocked vault) ----

  StoreResult<LocalProfileSummary> profile_summary();
  // Writes each given setting in a fixed order, each write committing by itself.
  StoreResult<LocalProfileSummary> update_settings(const SettingsUpdate& update);
  StoreResult<LocalProfileSummary> set_read_receipts_enabled(bool enabled);
  // Stores the trimmed token sealed; an absent, empty or blank token deletes it.
  StoreResult<void> set_relay_token(std::optional<std::string_view> token);
  // The stored token, trimmed; absent when none (or only blanks) is stored.
  StoreResult<std::optional<std::string>> get_relay_token();

  // ---- one-time pre-keys and the public bundle ----

  // Tops the available pre-keys up to `target` in one transaction, and
  // returns every available one. Needs the unlocked vault.
  StoreResult<std::vector<crypto::PublicOneTimePreKey>> replenish_opks(std::uint32_t target);
  StoreResult<std::uint64_t> count_available_opks();
  // Available pre-keys, lowest id first; rows with a malformed key are skipped.
  StoreResult<std::vector<crypto::PublicOneTimePreKey>> list_available_public_opks();
  // The secret pre-key, absent when never stored or already consumed. Needs the unlocked vault.
  StoreResult<std::optional<crypto::OneTimePreKeyPair>> load_opk(std::uint32_t id);
  // Marks the pre-key used and erases its secret; an unknown id is no error.
  StoreResult<void> consume_opk(std::uint32_t id);
  // The local bundle, offering the lowest available pre-key when asked
  // (without consuming it). Needs the unlocked vault.
  StoreResult<crypto::PreKeyBundle> build_public_bundle(bool include_opk);
  // For a restored or moved vault, whose other copy may have handed out or
  // used its keys since, and made keys of its own under the ids that follow:
  // every available pre-key is retired (offered no more) and the next ids
  // start at a random place far from any a copy of this vault has used.
  // Plain rows: works while locked. The next unlock makes fresh keys.
  StoreResult<void> retire_one_time_prekeys();
  // How long a retired pre-key still opens a first message that names it:
  // one sent before the restore may wait this long at a relay.
  static constexpr std::int64_t kRetiredOpkGraceMs = 30LL * 24 * 60 * 60 * 1000;

  // ---- ratchet sessions (need the unlocked vault) ----

  // With `CurrentOnly` the previous session is left sealed: `previous` is
  // always empty.
  StoreResult<std::optional<StoredSessions>> load_session(
      std::string_view peer_id, SessionsToOpen which = SessionsToOpen::CurrentAndPrevious);
  // Replaces the current session; the previous slot is written only when
  // `previous` is given and otherwise keeps what it held.
  StoreResult<void> save_session(std::string_view peer_id, const crypto::RatchetSession& session,
                                 const crypto::RatchetSession* previous);
  // Drops the peer's sessions with every key they kept.
  StoreResult<void> drop_sessions(std::string_view peer_id);

 private:
  ChatVault(std::filesystem::path path, sqlite::Database conn, VaultOptions options)
      : path_(std::move(path)), log_truncation_(std::make_unique<LogTruncation>()), conn_(std::move(conn)),
        options_(options) {
    log_truncation_->watch(conn_);
  }

  StoreResult<crypto::VaultKey> create_vault_key(std::optional<std::string_view> passphrase);
  StoreResult<crypto::VaultKey> candidate_key(std::optional<std::string_view> passphrase);
  StoreResult<UnlockedMaterial> open_material(crypto::VaultKey key);
  // On unlock: erases retired pre-keys past their grace and, when no
  // pre-key is left to offer, makes fresh ones.
  StoreResult<void> refresh_one_time_prekeys();

  std::filesystem::path path_;
  std::optional<UnlockedMaterial> unlocked_;  // absent while locked
  // On the heap, since the connection's hooks hold its address across
  // moves; before the connection, which goes first.
  std::unique_ptr<LogTruncation> log_truncation_;
  sqlite::Database conn_;
  VaultOptions options_;
  crypto::FingerprintMemo fingerprints_;
};

}  // namespace quorvane::store
