#include "store/incoming_decryption.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/hex.hpp"
#include "common/uuid.hpp"
#include "crypto/x3dh.hpp"
#include "store/contacts.hpp"
#include "store/retired_sessions.hpp"
#include "store/skipped_message_keys.hpp"
#include "store/sql_steps.hpp"

namespace quorvane::store {
namespace {

StoreError crypto_error(crypto::CryptoError error) { return StoreError(std::move(error)); }

// An answered X3DH header is remembered beside the processed envelopes,
// under its ephemeral key: the first messages of a conversation all carry
// the same header, so the key, not the envelope, names the agreement. A key
// is fresh for each agreement and only its holder can open a session with
// it, so it needs no sender beside it, and the row keeps no trace of a
// contact deleted since. Envelope ids are UUIDs and never take this form.
std::string answered_header_id(const crypto::X3dhInitHeader& header) {
  return fmt::format("x3dh:{}", hex::encode(header.sender_ek_pub));
}

StoreResult<bool> header_already_answered(ChatVault& vault, std::string_view header_id) {
  auto statement =
      sql::prepare(vault.connection(), "SELECT 1 FROM processed_envelopes WHERE envelope_id = ?1", header_id);
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  return sql::next_row(*statement);
}

// `session.decrypt`, with the key kept for the payload's message (if any)
// added to the session's list; that key goes from the vault once it opened
// the payload. Only a vault failure is an error here.
StoreResult<crypto::CryptoResult<SecretVector>> decrypt_with_kept_key(ChatVault& vault, std::string_view peer_id,
                                                                      crypto::RatchetSession& session,
                                                                      const crypto::EncryptedPayload& payload) {
  auto kept = skipped_keys::find(vault, peer_id, session.session_id, payload.header);
  if (!kept) {
    return std::unexpected(std::move(kept.error()));
  }
  if (*kept) {
    session.skipped_keys.push_back(**kept);
  }
  auto plaintext = session.decrypt(payload, vault.random());
  if (*kept && !plaintext) {
    // A failed decryption leaves the session as it was, the key added last.
    session.skipped_keys.pop_back();
  } else if (*kept) {
    if (auto forgotten = skipped_keys::forget(vault, peer_id, session.session_id, **kept); !forgotten) {
      return std::unexpected(std::move(forgotten.error()));
    }
  }
  return plaintext;
}

// Answers the sender's X3DH and opens the payload with the new session.
// `stored_current` is the stored current session as loaded, if any.
StoreResult<DecryptedPayload> answer_x3dh(ChatVault& vault, const UnlockedMaterial& material,
                                          const crypto::WireEnvelope& envelope,
                                          const crypto::EncryptedPayload& payload,
                                          std::optional<crypto::RatchetSession> stored_current) {
  if (!payload.x3dh_init) {
    return std::unexpected(crypto_error(crypto::CryptoError::DecryptionFailed{}));
  }
  const crypto::X3dhInitHeader& header = *payload.x3dh_init;
  if (header.sender_peer_id != envelope.from_peer_id) {
    return std::unexpected(crypto_error(crypto::CryptoError::PeerIdMismatch{}));
  }
  // A replayed first message would otherwise open a second, identical
  // session that pushes the live one aside and stores the message again.
  const std::string header_id = answered_header_id(header);
  auto answered = header_already_answered(vault, header_id);
  if (!answered) {
    return std::unexpected(std::move(answered.error()));
  }
  if (*answered) {
    return std::unexpected(StoreError(StoreError::DuplicateEnvelope{envelope.id}));
  }

  std::optional<crypto::OneTimePreKeyPair> opk;
  if (header.opk_id) {
    auto loaded = vault.load_opk(*header.opk_id);
    if (!loaded) {
      return std::unexpected(std::move(loaded.error()));
    }
    if (!*loaded) {
      return std::unexpected(crypto_error(crypto::CryptoError::UnknownOneTimePreKey{*header.opk_id}));
    }
    opk = std::move(**loaded);
  }
  auto response = crypto::x3dh_respond(material.identity, material.signed_prekey, opk ? &*opk : nullptr, header);
  if (!response) {
    return std::unexpected(crypto_error(std::move(response.error())));
  }
  crypto::RatchetSession fresh = crypto::RatchetSession::init_receiver(
      uuid::v4(vault.random()), response->shared_secret, material.signed_prekey, response->associated_data);
  auto plaintext = fresh.decrypt(payload, vault.random());
  if (!plaintext) {
    return std::unexpected(crypto_error(std::move(plaintext.error())));
  }

  if (opk) {
    if (auto consumed = vault.consume_opk(opk->id); !consumed) {
      return std::unexpected(std::move(consumed.error()));
    }
  }
  if (auto contact = ensure_contact_from_x3dh(vault, envelope.from_peer_id, header.sender_ik_sign_pub,
                                              header.sender_ik_dh_pub);
      !contact) {
    return std::unexpected(std::move(contact.error()));
  }
  if (auto recorded = sql::execute(vault.connection(),
                                   "INSERT INTO processed_envelopes (envelope_id, received_at_ms) VALUES (?1, ?2)",
                                   header_id, vault.clock().now_ms());
      !recorded) {
    return std::unexpected(std::move(recorded.error()));
  }
  // The replaced session stays one step behind, for messages still in flight under it.
  const bool replaced = stored_current.has_value();
  return DecryptedPayload{.plaintext = std::move(*plaintext),
                          .current = std::move(fresh),
                          .previous = std::move(stored_current),
                          .started_by_peer = true,
                          .restarted_by_peer = replaced};
}

}  // namespace

StoreResult<DecryptedPayload> decrypt_incoming_payload(ChatVault& vault, const crypto::WireEnvelope& envelope,
                                                       const crypto::EncryptedPayload& payload) {
  auto material = vault.require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  auto stored = vault.load_session(envelope.from_peer_id, SessionsToOpen::CurrentOnly);
  if (!stored) {
    return std::unexpected(std::move(stored.error()));
  }
  if (!*stored) {
    return answer_x3dh(vault, **material, envelope, payload, std::nullopt);
  }
  crypto::RatchetSession& current = (*stored)->current;
  // `decrypt` leaves a session exactly as it was when it fails. The stored
  // previous session is unchanged unless it opens the payload, so only then
  // is it returned for saving.
  auto opened = decrypt_with_kept_key(vault, envelope.from_peer_id, current, payload);
  if (!opened) {
    return std::unexpected(std::move(opened.error()));
  }
  if (*opened) {
    return DecryptedPayload{std::move(**opened), std::move(current), std::nullopt};
  }
  auto both = vault.load_session(envelope.from_peer_id, SessionsToOpen::CurrentAndPrevious);
  if (!both) {
    return std::unexpected(std::move(both.error()));
  }
  StoredSessions& sessions = **both;
  if (sessions.previous) {
    auto reopened = decrypt_with_kept_key(vault, envelope.from_peer_id, *sessions.previous, payload);
    if (!reopened) {
      return std::unexpected(std::move(reopened.error()));
    }
    if (*reopened) {
      return DecryptedPayload{.plaintext = std::move(**reopened),
                              .current = std::move(sessions.current),
                              .previous = std::move(sessions.previous),
                              .sealed_in_older_session = true};
    }
  }
  auto retired = retired_sessions::load(vault, envelope.from_peer_id);
  if (!retired) {
    return std::unexpected(std::move(retired.error()));
  }
  for (crypto::RatchetSession& session : *retired) {
    auto opened_late = decrypt_with_kept_key(vault, envelope.from_peer_id, session, payload);
    if (!opened_late) {
      return std::unexpected(std::move(opened_late.error()));
    }
    if (*opened_late) {
      return DecryptedPayload{.plaintext = std::move(**opened_late),
                              .current = std::move(sessions.current),
                              .previous = std::nullopt,
                              .sealed_in_older_session = true,
                              .retired = std::move(session)};
    }
  }
  return answer_x3dh(vault, **material, envelope, payload, std::move(sessions.current));
}

StoreResult<void> save_decryption_sessions(ChatVault& vault, std::string_view peer_id,
                                           const DecryptedPayload& decrypted) {
  if (decrypted.retired) {
    return retired_sessions::save(vault, peer_id, *decrypted.retired);
  }
  if (decrypted.restarted_by_peer) {
    if (auto retired = retired_sessions::retire_previous(vault, peer_id); !retired) {
      return retired;
    }
  }
  const crypto::RatchetSession* previous = decrypted.previous ? &*decrypted.previous : nullptr;
  return vault.save_session(peer_id, decrypted.current, previous);
}

}  // namespace quorvane::store
