/*
 * Turns a direct-message plaintext into an encrypted envelope for one peer. A caller first gets a
 * session, either the stored one or a new one built by X3DH from the contact's bundle, and then
 * passes it by value to the sealing step. That step encrypts, saves the advanced session and only
 * then builds the envelope. Opening a session stores nothing, so a new session persists only once
 * something has been sealed with it. Errors from the vault, JSON and crypto layers come back as
 * `StoreError` values.
 */
#include "store/dm_sealing.hpp"

#include <optional>
#include <utility>

#include "common/json/codec.hpp"
#include "common/uuid.hpp"
#include "crypto/bundle.hpp"
#include "crypto/x3dh.hpp"
#include "store/message_size.hpp"
#include "store/moved_vault.hpp"
#include "store/sealed_json.hpp"
#include "store/sql_steps.hpp"

namespace quorvane::store {
namespace {

// No contact row gives an empty outer optional and a NULL `bundle_json` an empty inner one.
// `value_or` folds both into `nullopt`, so the caller reports `MissingContactBundle` for either.
StoreResult<std::optional<std::string>> read_contact_bundle_json(ChatVault& vault, std::string_view peer_id) {
  auto bundle = sql::query_optional(vault.connection(), "SELECT bundle_json FROM contacts WHERE peer_id = ?1",
                                    [](RowReader& columns) { return columns.optional_text(0); }, peer_id);
  if (!bundle) {
    return std::unexpected(std::move(bundle.error()));
  }
  return bundle->value_or(std::nullopt);
}

}  // namespace

namespace {

// A new sender session by X3DH from the contact's stored bundle (which is
// not changed), with or without the bundle's one-time pre-key.
StoreResult<crypto::RatchetSession> session_from_stored_bundle(ChatVault& vault, const UnlockedMaterial& material,
                                                               std::string_view peer_id, bool use_one_time_prekey) {
  auto bundle_json = read_contact_bundle_json(vault, peer_id);
  if (!bundle_json) {
    return std::unexpected(std::move(bundle_json.error()));
  }
  if (!*bundle_json) {
    return std::unexpected(StoreError(StoreError::MissingContactBundle{std::string(peer_id)}));
  }
  auto bundle = json::from_text<crypto::PreKeyBundle>(**bundle_json);
  if (!bundle) {
    return std::unexpected(StoreError(std::move(bundle.error())));
  }
  // Only the parsed copy loses its one-time pre-key; the stored JSON still has it, and a later
  // call that asks for it will see it again.
  if (!use_one_time_prekey) {
    bundle->opk.reset();
  }
  auto initiation = crypto::x3dh_initiate(material.identity, *bundle, vault.random());
  if (!initiation) {
    return std::unexpected(StoreError(std::move(initiation.error())));
  }
  // The X3DH header goes into the session along with the shared secret, since the peer needs it to
  // derive the same secret from its own keys.
  auto session = crypto::RatchetSession::init_sender(uuid::v4(vault.random()), initiation->shared_secret,
                                                     bundle->spk_pub, initiation->associated_data,
                                                     std::move(initiation->header), vault.random());
  if (!session) {
    return std::unexpected(StoreError(std::move(session.error())));
  }
  return std::move(*session);
}

}  // namespace

StoreResult<crypto::RatchetSession> obtain_sending_session(ChatVault& vault, std::string_view peer_id) {
  auto material = vault.require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  auto stored = vault.load_session(peer_id, SessionsToOpen::CurrentOnly);
  if (!stored) {
    return std::unexpected(std::move(stored.error()));
  }
  // A stored session wins, and the contact's bundle is then not read at all. An empty result is
  // not an error here: it leads to a first session that may use the one-time pre-key.
  if (*stored) {
    return std::move((*stored)->current);
  }
  return session_from_stored_bundle(vault, **material, peer_id, true);
}

StoreResult<crypto::RatchetSession> open_fresh_sending_session(ChatVault& vault, std::string_view peer_id) {
  auto material = vault.require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  return session_from_stored_bundle(vault, **material, peer_id, false);
}

StoreResult<SealedDm> seal_plaintext_for_peer(ChatVault& vault, crypto::RatchetSession session,
                                              std::span<const std::uint8_t> plaintext,
                                              const EnvelopeAddress& address) {
  auto material = vault.require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  // The device the vault moved to sends under these same sessions.
  if (auto here = refuse_if_moved_away(vault); !here) {
    return std::unexpected(std::move(here.error()));
  }
  // Past one envelope it would never leave; refused before the session moves on.
  if (!plaintext_fits_one_envelope(plaintext.size())) {
    return std::unexpected(message_too_long());
  }
  // This advances only the local `session`. Until `save_session` succeeds, the stored state is
  // still the one from before this message.
  auto payload = session.encrypt(plaintext);
  if (!payload) {
    return std::unexpected(StoreError(std::move(payload.error())));
  }
  // Sending never replaces the previous session: only an incoming X3DH does.
  if (auto saved = vault.save_session(address.to_peer_id, session, nullptr); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  auto envelope = crypto::WireEnvelope::from_payload(address.id, (*material)->peer_id, address.to_peer_id,
                                                     address.sent_at_ms, *payload);
  if (!envelope) {
    return std::unexpected(StoreError(std::move(envelope.error())));
  }
  return SealedDm{std::move(*envelope), std::move(*payload)};
}

StoreResult<SealedDm> seal_body_for_peer(ChatVault& vault, crypto::RatchetSession session,
                                         const crypto::DecryptedMessageBody& body, const EnvelopeAddress& address) {
  std::string text = body.to_json();
  // The result is kept in a variable so that the JSON text is wiped after a failed seal as well as
  // a successful one.
  auto sealed = seal_plaintext_for_peer(vault, std::move(session), as_bytes(text), address);
  wipe_text(text);
  return sealed;
}

}  // namespace quorvane::store
