// The profile summary, settings changes and the sealed relay token.

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "common/hex.hpp"
#include "common/text.hpp"
#include "store/named_secrets.hpp"
#include "store/sealed_json.hpp"
#include "store/sql_steps.hpp"
#include "store/sqlite_store.hpp"
#include "store/vault_meta.hpp"

namespace quorvane::store {
namespace {

// Ports below this are never stored.
constexpr std::uint16_t kLowestRelayPort = 1024;

// The settings rows a profile summary shows, by key, read in one query
// (only these: the meta table also holds the device key).
StoreResult<std::map<std::string, std::string, std::less<>>> read_summary_rows(sqlite::Database& db) {
  // The transparent comparator std::less<> lets find() take a string_view without building a
  // std::string.
  std::map<std::string, std::string, std::less<>> rows;
  auto read = sql::for_each_row(
      db, "SELECT key, value FROM meta WHERE key IN (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      [&](RowReader& columns) {
        std::string key = columns.text(0);
        rows.insert_or_assign(std::move(key), columns.text(1));
      },
      meta::kDisplayName, meta::kTransportMode, meta::kRelayUrl, meta::kServerDiscoverable, meta::kSendReadReceipts,
      meta::kLanEnabled, meta::kPassphraseProtected, meta::kEmbeddedRelayPort);
  if (!read) {
    return std::unexpected(std::move(read.error()));
  }
  return rows;
}

}  // namespace

// Gathers the summary from the meta rows, the relay token, the opk count, the public bundle and
// the unlocked identity. It is all or nothing: the first source that fails ends the call with its
// error, so one unreadable token makes the whole summary fail.
StoreResult<LocalProfileSummary> ChatVault::profile_summary() {
  auto material = require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  auto rows = read_summary_rows(conn_);
  if (!rows) {
    return std::unexpected(std::move(rows.error()));
  }
  // Keeps a missing row apart from an empty one. A display name stored as "" stays empty, while an
  // absent row gets the default name.
  const auto row = [&](std::string_view key) -> std::optional<std::string> {
    const auto found = rows->find(key);
    return found == rows->end() ? std::nullopt : std::optional<std::string>(found->second);
  };
  LocalProfileSummary summary;
  summary.display_name = row(meta::kDisplayName).value_or(std::string(meta::kDefaultDisplayName));
  // A missing row is parsed as "", so the parser picks the mode for absent and unknown texts
  // alike.
  summary.transport_mode = parse_transport_mode(row(meta::kTransportMode).value_or(""));
  summary.relay_url = row(meta::kRelayUrl).value_or("");
  summary.server_discoverable = meta::read_flag(row(meta::kServerDiscoverable));
  summary.send_read_receipts = meta::read_flag(row(meta::kSendReadReceipts));
  // The effective value, not the stored row: LanOnly forces true, Hybrid follows the row, and
  // other modes give false. A stored "1" under ServerOnly therefore shows as false.
  summary.lan_enabled = summary.transport_mode == TransportMode::LanOnly ||
                        (summary.transport_mode == TransportMode::Hybrid && meta::read_flag(row(meta::kLanEnabled)));
  summary.passphrase_protected = meta::read_protected(row(meta::kPassphraseProtected));
  summary.embedded_relay_port = meta::read_port(row(meta::kEmbeddedRelayPort));

  // The token is really opened, not just looked up, so a record that fails authentication surfaces
  // here and a blank one counts as no token.
  auto token = get_relay_token();
  if (!token) {
    return std::unexpected(std::move(token.error()));
  }
  summary.has_relay_token = token->has_value();
  // Just its presence is reported, so the plaintext copy is wiped as soon as that is known.
  if (*token) {
    wipe_text(**token);
  }
  auto remaining = count_available_opks();
  if (!remaining) {
    return std::unexpected(std::move(remaining.error()));
  }
  summary.remaining_opks = *remaining;

  auto bundle = build_public_bundle(false);
  if (!bundle) {
    return std::unexpected(std::move(bundle.error()));
  }
  auto invite = bundle->to_invite_uri();
  if (!invite) {
    return std::unexpected(StoreError(std::move(invite.error())));
  }
  summary.invite_uri = std::move(*invite);

  const crypto::IdentityKeyPair& identity = (*material)->identity;
  summary.peer_id = (*material)->peer_id;
  summary.ik_sign_pub_hex = hex::encode(identity.ik_sign_pub());
  summary.ik_dh_pub_hex = hex::encode(identity.ik_dh_pub());
  return summary;
}

// Writes the fields that are set, in a fixed order, and stops at the first write that fails.
// Fields left unset keep their rows. The result is a summary read back from the vault, so it shows
// what was stored rather than what was asked for.
StoreResult<LocalProfileSummary> ChatVault::update_settings(const SettingsUpdate& update) {
  if (auto material = require_unlocked(); !material) {
    return std::unexpected(std::move(material.error()));
  }
  if (update.display_name) {
    const std::string name = text::trim(*update.display_name);
    // A blank name is ignored without an error and the old one stays; " Bea " is stored as "Bea".
    if (!name.empty()) {
      if (auto set = set_meta(meta::kDisplayName, name); !set) {
        return std::unexpected(std::move(set.error()));
      }
    }
  }
  if (update.transport_mode) {
    if (auto set = set_meta(meta::kTransportMode, to_text(*update.transport_mode)); !set) {
      return std::unexpected(std::move(set.error()));
    }
    // Choosing LanOnly also turns the LAN row on, so that LAN stays enabled after a later switch
    // to Hybrid. This must come before the lan_enabled step below, which lets an explicit value in
    // the same update win.
    if (*update.transport_mode == TransportMode::LanOnly) {
      if (auto set = set_meta(meta::kLanEnabled, meta::kTrue); !set) {
        return std::unexpected(std::move(set.error()));
      }
    }
  }
  // Unlike the display name, a blank URL is stored, as "", which is how a relay URL gets cleared.
  if (update.relay_url) {
    if (auto set = set_meta(meta::kRelayUrl, text::trim(*update.relay_url)); !set) {
      return std::unexpected(std::move(set.error()));
    }
  }
  // Clearing and setting are separate alternatives; when the variant holds neither, the stored
  // token is left alone.
  if (std::holds_alternative<ClearRelayToken>(update.relay_token)) {
    if (auto set = set_relay_token(std::nullopt); !set) {
      return std::unexpected(std::move(set.error()));
    }
  } else if (const auto* token = std::get_if<SetRelayToken>(&update.relay_token)) {
    if (auto set = set_relay_token(token->token); !set) {
      return std::unexpected(std::move(set.error()));
    }
  }
  if (update.server_discoverable) {
    if (auto set = set_meta(meta::kServerDiscoverable, meta::flag_text(*update.server_discoverable)); !set) {
      return std::unexpected(std::move(set.error()));
    }
  }
  if (update.lan_enabled) {
    if (auto set = set_meta(meta::kLanEnabled, meta::flag_text(*update.lan_enabled)); !set) {
      return std::unexpected(std::move(set.error()));
    }
  }
  // A port that is too low is skipped without an error: 1023 leaves the row as it was, 1024 is
  // written.
  if (update.embedded_relay_port && *update.embedded_relay_port >= kLowestRelayPort) {
    if (auto set = set_meta(meta::kEmbeddedRelayPort, std::to_string(*update.embedded_relay_port)); !set) {
      return std::unexpected(std::move(set.error()));
    }
  }
  return profile_summary();
}

// Read receipts are changed here; update_settings does not write this row.
StoreResult<LocalProfileSummary> ChatVault::set_read_receipts_enabled(bool enabled) {
  if (auto material = require_unlocked(); !material) {
    return std::unexpected(std::move(material.error()));
  }
  if (auto set = set_meta(meta::kSendReadReceipts, meta::flag_text(enabled)); !set) {
    return std::unexpected(std::move(set.error()));
  }
  // The flag is written before the summary is read, and nothing here undoes it if the summary then
  // fails.
  return profile_summary();
}

// Stores the trimmed token sealed under the vault key. No value, an empty text and a blank text
// all mean the same: the row is deleted.
StoreResult<void> ChatVault::set_relay_token(std::optional<std::string_view> token) {
  auto material = require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  std::string trimmed = token ? text::trim(*token) : std::string();
  if (trimmed.empty()) {
    return sql::execute(conn_, "DELETE FROM secrets WHERE key = ?1", secrets::kRelayToken.key);
  }
  // get_relay_token must pass the same associated data, or the record will not open.
  auto sealed =
      seal_bytes((*material)->vault_key, secrets::kRelayToken.associated_data, as_bytes(trimmed), *options_.random);
  // Wiped before the result is checked, so the plaintext is cleared on the failure path too.
  wipe_text(trimmed);
  if (!sealed) {
    return std::unexpected(std::move(sealed.error()));
  }
  return put_secret(secrets::kRelayToken.key, *sealed);
}

// Has three outcomes: an error when the vault is locked or the record can't be read or opened, an
// empty optional when there is no token, or the trimmed text. The caller receives plaintext and is
// the one to wipe it, as profile_summary does.
StoreResult<std::optional<std::string>> ChatVault::get_relay_token() {
  auto material = require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  auto sealed = get_secret(secrets::kRelayToken.key);
  if (!sealed) {
    return std::unexpected(std::move(sealed.error()));
  }
  if (!*sealed) {
    return std::optional<std::string>{};
  }
  auto plain = open_bytes((*material)->vault_key, secrets::kRelayToken.associated_data, **sealed);
  if (!plain) {
    return std::unexpected(std::move(plain.error()));
  }
  // Decoding has no error path of its own. trim makes a second copy, so the untrimmed text is
  // wiped separately.
  std::string decoded = text::decode_utf8_lossy(std::span<const std::uint8_t>(plain->data(), plain->size()));
  std::string token = text::trim(decoded);
  wipe_text(decoded);
  // A record that opens to blank text is treated like a missing row.
  if (token.empty()) {
    return std::optional<std::string>{};
  }
  return std::optional<std::string>{std::move(token)};
}

}  // namespace quorvane::store
