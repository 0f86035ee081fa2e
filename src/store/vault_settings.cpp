// The profile summary, settings changes and the sealed relay token.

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

}  // namespace

StoreResult<LocalProfileSummary> ChatVault::profile_summary() {
  auto material = require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  LocalProfileSummary summary;

  auto display_name = get_meta(meta::kDisplayName);
  if (!display_name) {
    return std::unexpected(std::move(display_name.error()));
  }
  summary.display_name = display_name->value_or(std::string(meta::kDefaultDisplayName));
  auto mode = get_meta(meta::kTransportMode);
  if (!mode) {
    return std::unexpected(std::move(mode.error()));
  }
  summary.transport_mode = parse_transport_mode(mode->value_or(""));
  auto relay_url = get_meta(meta::kRelayUrl);
  if (!relay_url) {
    return std::unexpected(std::move(relay_url.error()));
  }
  summary.relay_url = relay_url->value_or("");

  auto token = get_relay_token();
  if (!token) {
    return std::unexpected(std::move(token.error()));
  }
  summary.has_relay_token = token->has_value();
  if (*token) {
    wipe_text(**token);
  }

  auto discoverable = get_meta(meta::kServerDiscoverable);
  if (!discoverable) {
    return std::unexpected(std::move(discoverable.error()));
  }
  summary.server_discoverable = meta::read_flag(*discoverable);
  auto receipts = get_meta(meta::kSendReadReceipts);
  if (!receipts) {
    return std::unexpected(std::move(receipts.error()));
  }
  summary.send_read_receipts = meta::read_flag(*receipts);
  switch (summary.transport_mode) {
    case TransportMode::LanOnly:
      summary.lan_enabled = true;
      break;
    case TransportMode::ServerOnly:
      summary.lan_enabled = false;
      break;
    case TransportMode::Hybrid: {
      auto lan = get_meta(meta::kLanEnabled);
      if (!lan) {
        return std::unexpected(std::move(lan.error()));
      }
      summary.lan_enabled = meta::read_flag(*lan);
      break;
    }
  }

  auto is_protected = get_meta(meta::kPassphraseProtected);
  if (!is_protected) {
    return std::unexpected(std::move(is_protected.error()));
  }
  summary.passphrase_protected = meta::read_protected(*is_protected);
  auto port = get_meta(meta::kEmbeddedRelayPort);
  if (!port) {
    return std::unexpected(std::move(port.error()));
  }
  summary.embedded_relay_port = meta::read_port(*port);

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
  summary.peer_id = identity.peer_id();
  summary.ik_sign_pub_hex = hex::encode(identity.ik_sign_pub());
  summary.ik_dh_pub_hex = hex::encode(identity.ik_dh_pub());
  return summary;
}

StoreResult<LocalProfileSummary> ChatVault::update_settings(const SettingsUpdate& update) {
  if (auto material = require_unlocked(); !material) {
    return std::unexpected(std::move(material.error()));
  }
  if (update.display_name) {
    const std::string name = text::trim(*update.display_name);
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
    if (*update.transport_mode == TransportMode::LanOnly) {
      if (auto set = set_meta(meta::kLanEnabled, meta::kTrue); !set) {
        return std::unexpected(std::move(set.error()));
      }
    }
  }
  if (update.relay_url) {
    if (auto set = set_meta(meta::kRelayUrl, text::trim(*update.relay_url)); !set) {
      return std::unexpected(std::move(set.error()));
    }
  }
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
  if (update.embedded_relay_port && *update.embedded_relay_port >= kLowestRelayPort) {
    if (auto set = set_meta(meta::kEmbeddedRelayPort, std::to_string(*update.embedded_relay_port)); !set) {
      return std::unexpected(std::move(set.error()));
    }
  }
  return profile_summary();
}

StoreResult<LocalProfileSummary> ChatVault::set_read_receipts_enabled(bool enabled) {
  if (auto material = require_unlocked(); !material) {
    return std::unexpected(std::move(material.error()));
  }
  if (auto set = set_meta(meta::kSendReadReceipts, meta::flag_text(enabled)); !set) {
    return std::unexpected(std::move(set.error()));
  }
  return profile_summary();
}

StoreResult<void> ChatVault::set_relay_token(std::optional<std::string_view> token) {
  auto material = require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  std::string trimmed = token ? text::trim(*token) : std::string();
  if (trimmed.empty()) {
    return sql::execute(conn_, "DELETE FROM secrets WHERE key = ?1", secrets::kRelayToken.key);
  }
  auto sealed =
      seal_bytes((*material)->vault_key, secrets::kRelayToken.associated_data, as_bytes(trimmed), *options_.random);
  wipe_text(trimmed);
  if (!sealed) {
    return std::unexpected(std::move(sealed.error()));
  }
  return put_secret(secrets::kRelayToken.key, *sealed);
}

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
  std::string decoded = text::decode_utf8_lossy(std::span<const std::uint8_t>(plain->data(), plain->size()));
  std::string token = text::trim(decoded);
  wipe_text(decoded);
  if (token.empty()) {
    return std::optional<std::string>{};
  }
  return std::optional<std::string>{std::move(token)};
}

}  // namespace quorvane::store
