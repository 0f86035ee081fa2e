/*
 * Writes contact rows and assembles the full contact record from them. Contacts enter by a
 * verified bundle, by the keys of an X3DH header, or as the vault's own notes conversation; the
 * first two compare the incoming keys with the stored ones and mark a difference as key_changed.
 * Single-column changes share one helper that tests the lock, updates and reads back. Reading goes
 * through get_contact, which adds the safety number, the session test and the newest unexpired
 * message to the row; list_contacts calls it for each id and then sorts.
 */
#include "store/contacts.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "common/hex.hpp"
#include "common/json/codec.hpp"
#include "common/text.hpp"
#include "crypto/safety_number.hpp"
#include "store/attachment_chunks.hpp"
#include "store/call_log.hpp"
#include "store/message_expiry.hpp"
#include "store/message_rows.hpp"
#include "store/pending_changes.hpp"
#include "store/pending_receipts.hpp"
#include "store/row_reader.hpp"
#include "store/session_restart.hpp"
#include "store/sql_steps.hpp"
#include "store/vault_meta.hpp"

namespace quorvane::store {
namespace {

// Characters of the peer identifier that name a contact first met through
// an X3DH header: "quor_" and 8 hex digits.
constexpr std::size_t kX3dhContactNameLength = 13;

constexpr std::string_view kOwnIdentityRefused = "cannot add own identity as contact";

StoreError contact_not_found(std::string_view peer_id) {
  return StoreError(StoreError::ContactNotFound{std::string(peer_id)});
}

// Shared by the bundle and X3DH paths, so both refuse the own identity with the same crypto error.
StoreError own_identity_refused() {
  return StoreError(crypto::CryptoError(crypto::CryptoError::InvalidInviteBundle{std::string(kOwnIdentityRefused)}));
}

// A stored key of exactly 32 bytes, else 32 zero bytes.
crypto::PublicKey32 stored_key(const std::vector<std::uint8_t>& column) {
  crypto::PublicKey32 key{};
  // The length is tested first because copying a longer column would run past the end of the fixed
  // array.
  if (column.size() == key.size()) {
    std::ranges::copy(column, key.begin());
  }
  return key;
}

// The comparison covers the lengths too, so a stored column that is not 32 bytes long never equals
// a key.
bool same_key(const std::vector<std::uint8_t>& stored, const crypto::PublicKey32& key) {
  return std::ranges::equal(stored, key);
}

// The identity keys stored for a contact, and its trust text.
struct StoredKeys {
  // The columns are kept as raw bytes here and not passed through stored_key, so one of the wrong
  // length counts as a different key.
  std::vector<std::uint8_t> ik_sign_pub;
  std::vector<std::uint8_t> ik_dh_pub;
  std::string verification_status;

  // Both keys must match; a change in either one makes the contact's identity a changed one.
  bool equal_to(const crypto::PublicKey32& sign, const crypto::PublicKey32& dh) const {
    return same_key(ik_sign_pub, sign) && same_key(ik_dh_pub, dh);
  }
};

// An error means the query failed, while an empty optional means that the peer has no row; callers
// treat the two differently.
StoreResult<std::optional<StoredKeys>> read_stored_keys(ChatVault& vault, std::string_view peer_id) {
  return sql::query_optional(
      vault.connection(), "SELECT ik_sign_pub, ik_dh_pub, verification_status FROM contacts WHERE peer_id = ?1",
      [](RowReader& columns) { return StoredKeys{columns.blob(0), columns.blob(1), columns.text(2)}; }, peer_id);
}

// A `contacts` row: the record's own columns and the two keys as used.
struct ContactRow {
  ContactRecord contact;  // without keys, safety number, session and newest message
  crypto::PublicKey32 ik_sign_pub{};
  crypto::PublicKey32 ik_dh_pub{};
};

StoreResult<std::optional<ContactRow>> read_contact_row(ChatVault& vault, std::string_view peer_id) {
  return sql::query_optional(
      vault.connection(),
      "SELECT peer_id, display_name, ik_sign_pub, ik_dh_pub, verification_status, relay_url, "
      "lan_endpoint, unread_count, created_at_ms, disappearing_ttl_secs, is_muted, "
      "is_pinned, is_blocked FROM contacts WHERE peer_id = ?1",
      [](RowReader& columns) {
        // The indexes below follow the order of the SELECT list, so a column added in the middle
        // shifts all those after it.
        ContactRow read;
        ContactRecord& contact = read.contact;
        contact.peer_id = columns.text(0);
        contact.display_name = columns.text(1);
        read.ik_sign_pub = stored_key(columns.blob(2));
        read.ik_dh_pub = stored_key(columns.blob(3));
        contact.verification_status = parse_verification_status(columns.text(4));
        contact.relay_url = columns.optional_text(5);
        contact.lan_endpoint = columns.optional_text(6);
        // Clamped before the cast, which would otherwise wrap: a stored -3 reads as 0 and
        // 5000000000 as 4294967295.
        contact.unread_count = static_cast<std::uint32_t>(
            std::clamp<std::int64_t>(columns.int64(7), 0, std::numeric_limits<std::uint32_t>::max()));
        contact.created_at_ms = columns.int64(8);
        // A negative stored value becomes 0; cast as it is, it would turn into an enormous
        // lifetime.
        contact.disappearing_ttl_secs = static_cast<std::uint64_t>(std::max<std::int64_t>(columns.int64(9), 0));
        contact.is_muted = columns.int64(10) != 0;
        contact.is_pinned = columns.int64(11) != 0;
        contact.is_blocked = columns.int64(12) != 0;
        return read;
      },
      peer_id);
}

// Tests just that a session row exists; the session itself is not loaded or decoded.
StoreResult<bool> has_session(ChatVault& vault, std::string_view peer_id) {
  auto statement = sql::prepare(vault.connection(), "SELECT 1 FROM sessions WHERE peer_id = ?1", peer_id);
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  return sql::next_row(*statement);
}

StoreResult<std::optional<StoredMessage>> newest_message(ChatVault& vault, std::string_view peer_id) {
  // An expired message is gone even before a purge removes its row.
  const std::string query = fmt::format(
      "SELECT {} FROM messages WHERE peer_id = ?1 AND (expires_at_ms IS NULL OR expires_at_ms > ?2) "
      "ORDER BY sent_at_ms DESC LIMIT 1",
      kMessageRowColumns);
  // The comparison with the clock is strict, so a message that expires at exactly this millisecond
  // is already left out.
  auto statement = sql::first_row(vault.connection(), query, peer_id, vault.clock().now_ms());
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  // A conversation without an unexpired message is a normal result and not an error; a row that is
  // found but cannot be read is an error.
  if (!*statement) {
    return std::optional<StoredMessage>{};
  }
  auto message = read_message_row(vault, **statement);
  if (!message) {
    return std::unexpected(std::move(message.error()));
  }
  return std::optional<StoredMessage>{std::move(*message)};
}

// For callers that need the contact to exist, mostly to return it after a write: the empty result
// of get_contact becomes ContactNotFound.
StoreResult<ContactRecord> require_contact(ChatVault& vault, std::string_view peer_id) {
  auto contact = get_contact(vault, peer_id);
  if (!contact) {
    return std::unexpected(std::move(contact.error()));
  }
  if (!*contact) {
    return std::unexpected(contact_not_found(peer_id));
  }
  return std::move(**contact);
}

// One statement per column, so no caller's text ever becomes SQL.
std::string_view update_statement(ContactColumn column) {
  // Each statement takes the peer as ?1 and the value as ?2, so the caller can bind them in the
  // same way whatever the column; a new column must keep to that.
  switch (column) {
    case ContactColumn::DisplayName:
      return "UPDATE contacts SET display_name = ?2 WHERE peer_id = ?1";
    case ContactColumn::VerificationStatus:
      return "UPDATE contacts SET verification_status = ?2 WHERE peer_id = ?1";
    case ContactColumn::IsMuted:
      return "UPDATE contacts SET is_muted = ?2 WHERE peer_id = ?1";
    case ContactColumn::IsPinned:
      return "UPDATE contacts SET is_pinned = ?2 WHERE peer_id = ?1";
    case ContactColumn::IsBlocked:
      return "UPDATE contacts SET is_blocked = ?2 WHERE peer_id = ?1";
  }
  return "";
}

// The body of both update_contact_column overloads, for text and for integers. It runs one UPDATE
// and returns the contact as it then stands in the database.
template <class Value>
StoreResult<ContactRecord> update_contact_value(ChatVault& vault, std::string_view peer_id, ContactColumn column,
                                                const Value& value) {
  // Reading the contact back needs the unlocked vault. Without this test a locked one would write
  // the change and then report a failure.
  if (auto material = vault.require_unlocked(); !material) {
    return std::unexpected(std::move(material.error()));
  }
  if (auto updated = sql::execute(vault.connection(), update_statement(column), peer_id, value); !updated) {
    return std::unexpected(std::move(updated.error()));
  }
  // SQLite counts the rows an UPDATE matched, even if the value was the same, so zero means that
  // there is no such contact. The count belongs to the latest change, so it must be read before
  // another write.
  if (vault.connection().changes() == 0) {
    return std::unexpected(contact_not_found(peer_id));
  }
  return require_contact(vault, peer_id);
}

}  // namespace

StoreResult<ContactRecord> update_contact_column(ChatVault& vault, std::string_view peer_id, ContactColumn column,
                                                 std::string_view value) {
  return update_contact_value(vault, peer_id, column, value);
}

StoreResult<ContactRecord> update_contact_column(ChatVault& vault, std::string_view peer_id, ContactColumn column,
                                                 std::int64_t value) {
  return update_contact_value(vault, peer_id, column, value);
}

// Adds the bundle's peer as an unverified contact, or refreshes the one already stored. The keys
// decide which trust status a refreshed contact ends up with.
StoreResult<ContactRecord> upsert_contact_from_bundle(ChatVault& vault, const crypto::PreKeyBundle& bundle,
                                                      std::optional<std::string_view> lan_endpoint) {
  auto material = vault.require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  // Verification precedes the comparisons and writes below, so no field of an unverified bundle
  // reaches the database.
  if (auto verified = bundle.verify(); !verified) {
    return std::unexpected(StoreError(std::move(verified.error())));
  }
  if (bundle.peer_id == (*material)->peer_id) {
    return std::unexpected(own_identity_refused());
  }
  auto stored = read_stored_keys(vault, bundle.peer_id);
  if (!stored) {
    return std::unexpected(std::move(stored.error()));
  }
  const std::string bundle_json = json::to_compact(bundle);
  const std::int64_t now_ms = vault.clock().now_ms();
  const std::span<const std::uint8_t> sign_pub(bundle.ik_sign_pub);
  const std::span<const std::uint8_t> dh_pub(bundle.ik_dh_pub);

  // A first meeting has no earlier keys to compare with, so the contact starts as unverified, with
  // no unread messages.
  if (!*stored) {
    auto inserted = sql::execute(vault.connection(),
                                 "INSERT INTO contacts (peer_id, display_name, ik_sign_pub, ik_dh_pub, bundle_json, "
                                 "verification_status, relay_url, lan_endpoint, unread_count, created_at_ms) "
                                 "VALUES (?1, ?2, ?3, ?4, ?5, 'unverified', ?6, ?7, 0, ?8)",
                                 bundle.peer_id, bundle.display_name, sign_pub, dh_pub, bundle_json, bundle.relay_url,
                                 lan_endpoint, now_ms);
    if (!inserted) {
      return std::unexpected(std::move(inserted.error()));
    }
    return require_contact(vault, bundle.peer_id);
  }

  // With the same keys the status is carried over, so a verified contact stays verified when its
  // bundle is refreshed, and a key_changed one keeps its warning.
  std::string status = (*stored)->verification_status;
  // The sessions go before the new keys are written. If dropping them fails, the old keys are
  // still stored, so a repeated call sees the difference again; in the other order it would find
  // equal keys and leave the sessions in place.
  if (!(*stored)->equal_to(bundle.ik_sign_pub, bundle.ik_dh_pub)) {
    // Sessions with the old keys must not carry on: the next message starts
    // a fresh X3DH from this bundle.
    if (auto dropped = vault.drop_sessions(bundle.peer_id); !dropped) {
      return std::unexpected(std::move(dropped.error()));
    }
    status = to_text(VerificationStatus::KeyChanged);
  }
  // COALESCE keeps the stored relay or LAN address when the new value is NULL, so a bundle without
  // one does not erase what is known. The unread count, the creation time and the user's flags are
  // not touched.
  auto updated = sql::execute(vault.connection(),
                              "UPDATE contacts SET display_name = ?2, ik_sign_pub = ?3, ik_dh_pub = ?4, "
                              "bundle_json = ?5, verification_status = ?6, relay_url = COALESCE(?7, relay_url), "
                              "lan_endpoint = COALESCE(?8, lan_endpoint) WHERE peer_id = ?1",
                              bundle.peer_id, bundle.display_name, sign_pub, dh_pub, bundle_json, status,
                              bundle.relay_url, lan_endpoint);
  if (!updated) {
    return std::unexpected(std::move(updated.error()));
  }
  return require_contact(vault, bundle.peer_id);
}

// Replaces the stored bundle of a contact whose identity keys are unchanged. It neither creates a
// contact nor alters its keys, name or trust status.
StoreResult<void> keep_bundle_of_known_contact(ChatVault& vault, const crypto::PreKeyBundle& bundle) {
  if (auto material = vault.require_unlocked(); !material) {
    return std::unexpected(std::move(material.error()));
  }
  if (auto verified = bundle.verify(); !verified) {
    return std::unexpected(StoreError(std::move(verified.error())));
  }
  auto stored = read_stored_keys(vault, bundle.peer_id);
  if (!stored) {
    return std::unexpected(std::move(stored.error()));
  }
  if (!*stored) {
    return std::unexpected(contact_not_found(bundle.peer_id));
  }
  // A bundle with other keys is refused before the write, so the stored bundle cannot come to
  // disagree with the key columns through this call.
  if (!(*stored)->equal_to(bundle.ik_sign_pub, bundle.ik_dh_pub)) {
    return std::unexpected(StoreError(crypto::CryptoError(crypto::CryptoError::PeerIdMismatch{})));
  }
  return sql::execute(vault.connection(), "UPDATE contacts SET bundle_json = ?2 WHERE peer_id = ?1", bundle.peer_id,
                      json::to_compact(bundle));
}

// Makes sure a contact row carries the identity keys of an X3DH header. Nothing but the keys and
// the identifier is known then, so no bundle or address is written.
StoreResult<void> ensure_contact_from_x3dh(ChatVault& vault, std::string_view peer_id,
                                           const crypto::PublicKey32& ik_sign_pub,
                                           const crypto::PublicKey32& ik_dh_pub) {
  // The own identifier is read from the vault's metadata, so this function does not ask for the
  // unlocked material as the bundle paths do.
  auto local_peer_id = vault.get_meta(meta::kPeerId);
  if (!local_peer_id) {
    return std::unexpected(std::move(local_peer_id.error()));
  }
  if (*local_peer_id && **local_peer_id == peer_id) {
    return std::unexpected(own_identity_refused());
  }
  auto stored = read_stored_keys(vault, peer_id);
  if (!stored) {
    return std::unexpected(std::move(stored.error()));
  }
  const std::span<const std::uint8_t> sign_pub(ik_sign_pub);
  const std::span<const std::uint8_t> dh_pub(ik_dh_pub);
  // Equal keys leave the row alone, trust status included. Different keys replace the stored ones
  // and set key_changed, even if the contact had been verified.
  if (*stored) {
    if ((*stored)->equal_to(ik_sign_pub, ik_dh_pub)) {
      return {};
    }
    return sql::execute(vault.connection(),
                        "UPDATE contacts SET ik_sign_pub = ?2, ik_dh_pub = ?3, verification_status = 'key_changed' "
                        "WHERE peer_id = ?1",
                        peer_id, sign_pub, dh_pub);
  }
  // The shortened identifier serves as the name: "quor_0123456789abcdef01234567" becomes
  // "quor_01234567". The full one stays in peer_id.
  return sql::execute(vault.connection(),
                      "INSERT INTO contacts (peer_id, display_name, ik_sign_pub, ik_dh_pub, verification_status, "
                      "unread_count, created_at_ms) VALUES (?1, ?2, ?3, ?4, 'unverified', 0, ?5)",
                      peer_id, text::truncate_scalars(peer_id, kX3dhContactNameLength), sign_pub, dh_pub,
                      vault.clock().now_ms());
}

StoreResult<std::optional<ContactRecord>> get_contact(ChatVault& vault, std::string_view peer_id) {
  auto material = vault.require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  auto row = read_contact_row(vault, peer_id);
  if (!row) {
    return std::unexpected(std::move(row.error()));
  }
  if (!*row) {
    return std::optional<ContactRecord>{};
  }
  // The record alone is moved out; the two keys stay in the row, and the references below go on
  // pointing at them.
  ContactRecord contact = std::move((*row)->contact);
  const crypto::PublicKey32& sign_pub = (*row)->ik_sign_pub;
  const crypto::PublicKey32& dh_pub = (*row)->ik_dh_pub;
  contact.ik_sign_pub_hex = hex::encode(sign_pub);
  contact.ik_dh_pub_hex = hex::encode(dh_pub);

  const crypto::PublicIdentity local = (*material)->identity.public_identity();
  // The safety number is derived from both identities and is not a column of the row, so a changed
  // key shows in it at the next read.
  contact.safety_number =
      vault.fingerprints().safety_number(local, crypto::PublicIdentity{contact.peer_id, sign_pub, dh_pub});
  contact.is_self_notes = contact.peer_id == local.peer_id;

  auto session = has_session(vault, contact.peer_id);
  if (!session) {
    return std::unexpected(std::move(session.error()));
  }
  contact.has_active_session = *session;

  auto newest = newest_message(vault, contact.peer_id);
  if (!newest) {
    return std::unexpected(std::move(newest.error()));
  }
  if (*newest) {
    // The kind is decided before the next line moves the text out, because the call-log test looks
    // for the marker in that text.
    contact.last_message_kind = is_local_call_log(**newest) ? MessageKind::Call : MessageKind::Text;
    contact.last_message_preview = std::move((*newest)->text);
    contact.last_message_at_ms = (*newest)->sent_at_ms;
  }
  return std::optional<ContactRecord>{std::move(contact)};
}

// Collects the ids first and then builds each contact through get_contact, so the entries are the
// same as for a single lookup. One contact that fails to read fails the whole list.
StoreResult<std::vector<ContactRecord>> list_contacts(ChatVault& vault) {
  auto peer_ids = sql::query_rows(vault.connection(), "SELECT peer_id FROM contacts ORDER BY created_at_ms DESC",
                                  [](RowReader& columns) { return columns.text(0); });
  if (!peer_ids) {
    return std::unexpected(std::move(peer_ids.error()));
  }
  std::vector<ContactRecord> contacts;
  contacts.reserve(peer_ids->size());
  for (const std::string& peer_id : *peer_ids) {
    auto contact = get_contact(vault, peer_id);
    if (!contact) {
      return std::unexpected(std::move(contact.error()));
    }
    // An id whose row is no longer found is left out and is not treated as an error.
    if (*contact) {
      contacts.push_back(std::move(**contact));
    }
  }
  // A contact without an unexpired message is placed by its creation time, so a newly added one
  // does not sink to the end.
  const auto activity_ms = [](const ContactRecord& c) { return c.last_message_at_ms.value_or(c.created_at_ms); };
  // Stable, so equal contacts keep the newest-created-first order of the query.
  std::ranges::stable_sort(contacts, [&](const ContactRecord& a, const ContactRecord& b) {
    // The pin outweighs activity: a pinned contact last active at 100 comes before an unpinned one
    // at 900. Times are compared just between contacts with the same pin state.
    if (a.is_pinned != b.is_pinned) {
      return a.is_pinned;
    }
    return activity_ms(a) > activity_ms(b);
  });
  return contacts;
}

// Taking the verification back always gives unverified, so either value of the flag also clears an
// earlier key_changed.
StoreResult<ContactRecord> set_contact_verified(ChatVault& vault, std::string_view peer_id, bool verified) {
  const std::string_view status = to_text(verified ? VerificationStatus::Verified : VerificationStatus::Unverified);
  return update_contact_column(vault, peer_id, ContactColumn::VerificationStatus, status);
}

StoreResult<ContactRecord> set_contact_muted(ChatVault& vault, std::string_view peer_id, bool muted) {
  return update_contact_column(vault, peer_id, ContactColumn::IsMuted, std::int64_t{muted ? 1 : 0});
}

// Removes the conversation, what is kept for the peer alongside it, and then the contact row. The
// results of the side deletions are dropped on purpose, so a failure in one does not stop the
// others; the deletion of the contact row decides success.
StoreResult<void> delete_contact(ChatVault& vault, std::string_view peer_id) {
  // The conversation goes even when the contact row turns out to be missing.
  static_cast<void>(sql::execute(vault.connection(), "DELETE FROM messages WHERE peer_id = ?1", peer_id));
  static_cast<void>(drop_pending_receipts(vault, peer_id));
  static_cast<void>(vault.drop_sessions(peer_id));
  static_cast<void>(forget_session_starts(vault, peer_id));
  static_cast<void>(forget_pending_dm_changes(vault, peer_id, ChangesToForget::All));
  if (auto deleted = sql::execute(vault.connection(), "DELETE FROM contacts WHERE peer_id = ?1", peer_id); !deleted) {
    return deleted;
  }
  // Must follow the contact's DELETE directly, since the count would otherwise be that of another
  // statement.
  if (vault.connection().changes() == 0) {
    return std::unexpected(contact_not_found(peer_id));
  }
  // Runs after the messages are gone, because their attachments and reactions are orphans only
  // from then on.
  cleanup_orphaned_attachments_and_reactions(vault);
  // Recorded by the clean-up too: the contact's id goes only now.
  static_cast<void>(forget_transfers_of(vault, peer_id));
  // Comes last, so that the truncation covers the deletions above.
  vault.truncate_log_after_commit();
  return {};
}

// Can be called repeatedly: an existing notes contact is returned as it is, and otherwise one is
// created from the vault's own identity.
StoreResult<ContactRecord> ensure_self_notes_contact(ChatVault& vault) {
  auto material = vault.require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  const crypto::PublicIdentity local = (*material)->identity.public_identity();
  auto existing = get_contact(vault, local.peer_id);
  if (!existing) {
    return std::unexpected(std::move(existing.error()));
  }
  if (*existing) {
    return std::move(**existing);
  }
  auto bundle = vault.build_public_bundle(/*include_opk=*/false);
  if (!bundle) {
    return std::unexpected(std::move(bundle.error()));
  }
  // Inserted directly, because upsert_contact_from_bundle refuses the own identity. The row starts
  // as verified, since the keys are the vault's own, and has no relay or LAN address.
  auto inserted = sql::execute(vault.connection(),
                               "INSERT INTO contacts (peer_id, display_name, ik_sign_pub, ik_dh_pub, bundle_json, "
                               "verification_status, relay_url, lan_endpoint, unread_count, created_at_ms) "
                               "VALUES (?1, ?2, ?3, ?4, ?5, 'verified', NULL, NULL, 0, ?6)",
                               local.peer_id, kSelfNotesName, std::span<const std::uint8_t>(local.ik_sign_pub),
                               std::span<const std::uint8_t>(local.ik_dh_pub), json::to_compact(*bundle),
                               vault.clock().now_ms());
  if (!inserted) {
    return std::unexpected(std::move(inserted.error()));
  }
  return require_contact(vault, local.peer_id);
}

}  // namespace quorvane::store
