#pragma once
// The vault's contacts: one row per peer the user converses with directly,
// holding the peer's identity keys, the last accepted pre-key bundle, the
// trust in those keys ("unverified", "verified", "key_changed"), where the
// peer can be reached and the conversation's settings. The page receives
// them as `ContactRecord`s. No operation starts a transaction.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bundle.hpp"
#include "crypto/kdf.hpp"
#include "store/models.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store {

// Name of the user's own conversation with themself.
inline constexpr std::string_view kSelfNotesName = "Note to Self";

// Adds or refreshes a contact from a pre-key bundle the caller obtained
// (invite link, relay, workspace member). The bundle must verify, and must
// not be the user's own. New keys for a known contact mark it "key_changed"
// and drop its ratchet sessions; the same keys keep its status. An absent
// relay URL or LAN endpoint keeps the stored one. Needs the unlocked vault.
StoreResult<ContactRecord> upsert_contact_from_bundle(ChatVault& vault, const crypto::PreKeyBundle& bundle,
                                                      std::optional<std::string_view> lan_endpoint);

// Keeps a bundle fetched for a known contact as its stored bundle, and
// nothing else of the contact changes. The bundle must verify and carry the
// very identity keys stored for the contact: whoever handed it over must
// not be able to swap a contact's identity, so a bundle of other keys is
// refused (`Crypto` PeerIdMismatch) and changes nothing. `ContactNotFound`
// without a contact. Needs the unlocked vault.
StoreResult<void> keep_bundle_of_known_contact(ChatVault& vault, const crypto::PreKeyBundle& bundle);

// Records the sender of a verified X3DH header: a new contact is unverified
// and named after the first 13 characters of its identifier; other keys than
// the stored ones mark it "key_changed" (the caller replaces the session).
// The user's own identifier is refused. Needs no key material.
StoreResult<void> ensure_contact_from_x3dh(ChatVault& vault, std::string_view peer_id,
                                           const crypto::PublicKey32& ik_sign_pub,
                                           const crypto::PublicKey32& ik_dh_pub);

// The contact with its safety number, session flag and newest message
// (deleted ones count, with an empty preview); none when there is no row.
// Needs the unlocked vault.
StoreResult<std::optional<ContactRecord>> get_contact(ChatVault& vault, std::string_view peer_id);

// Every contact: pinned first, then by the newest message's time (or the
// creation time when there is none), newest first. Needs the unlocked vault
// as soon as there is a contact.
StoreResult<std::vector<ContactRecord>> list_contacts(ChatVault& vault);

// Marks the contact verified, or unverified (which also clears
// "key_changed"). Needs the unlocked vault; a locked vault writes nothing.
StoreResult<ContactRecord> set_contact_verified(ChatVault& vault, std::string_view peer_id, bool verified);

// The columns of a contact's row that change one at a time.
enum class ContactColumn { DisplayName, VerificationStatus, IsMuted, IsPinned, IsBlocked };

// Sets one column of the contact's row and reads the contact back. Needs
// the unlocked vault, checked before the write so a locked vault never
// keeps a change it reports as failed; `ContactNotFound` when no row
// changed.
StoreResult<ContactRecord> update_contact_column(ChatVault& vault, std::string_view peer_id, ContactColumn column,
                                                 std::string_view value);
StoreResult<ContactRecord> update_contact_column(ChatVault& vault, std::string_view peer_id, ContactColumn column,
                                                 std::int64_t value);

// Mutes or unmutes the conversation. Needs the unlocked vault; a locked
// vault writes nothing.
StoreResult<ContactRecord> set_contact_muted(ChatVault& vault, std::string_view peer_id, bool muted);

// Deletes the conversation's messages, session and kept changes, then the
// contact (`ContactNotFound` when there was none, the rest gone all the
// same), then whatever no remaining message refers to (files still to send
// or arriving included).
StoreResult<void> delete_contact(ChatVault& vault, std::string_view peer_id);

// The user's own "Note to Self" conversation, created verified with the
// local keys on first use and returned unchanged afterwards. Needs the
// unlocked vault.
StoreResult<ContactRecord> ensure_self_notes_contact(ChatVault& vault);

}  // namespace quorvane::store
