#pragma once
// Starting a pairwise session afresh. A restored or moved vault holds
// sessions older than its contacts' own, and neither side can read the
// other any more; a contact whose envelope cannot be read is in the same
// place. This side then opens a new session by X3DH from the contact's
// stored bundle and sends an envelope that carries nothing else: the
// contact takes the new session in place of the old one. Whichever side
// restarts or answers a restart queues again what the other may not have
// read (session_requeue.hpp), so nothing sent in between is lost (receivers
// drop what they already have by its id).
//
// The start's body is a delivery receipt that names itself: a build that
// knows no other kind of session start takes it, and no message has that id.
// Its envelope is kept until a road confirms it, and goes before anything
// else to the contact.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/envelope.hpp"
#include "crypto/message_body.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store {

// Shortest time between two session starts with one contact, whichever
// side starts: a peer that keeps only its current and previous session
// loses one it started itself when two starts of ours follow it, and then
// reads nothing this side sends.
inline constexpr std::int64_t kSessionStartIntervalMs = 60'000;

// Whether a session with the contact started (by either side) or was
// marked to start within the last `kSessionStartIntervalMs`. Needs no key
// material.
StoreResult<bool> session_started_lately(ChatVault& vault, std::string_view peer_id);

// The contact started a session with us and it is the current one now: it
// stands. A start of ours only marked, or kept while no road confirmed it,
// is dropped, since the contact would put it in place of its own; nothing
// else starts for the interval. Needs no key material.
StoreResult<void> take_peer_session_start(ChatVault& vault, std::string_view peer_id);

// Marks every stored session to be started afresh, as after a restore.
// Plain rows: works while locked.
StoreResult<void> mark_all_sessions_for_restart(ChatVault& vault);

// Starts afresh every marked session with a contact whose bundle is stored
// and who is not blocked, and gives the first envelope of each; the marks go.
// A contact without a bundle keeps its mark. A restore's mark starts at
// once, however lately a session started: until it does, the restored
// vault reads nothing its contacts write. What the contacts' own starts
// owe is queued again first (session_requeue.hpp). Needs the unlocked vault.
StoreResult<std::vector<crypto::WireEnvelope>> start_due_session_restarts(ChatVault& vault);

// The same for one contact: its first envelope, or none when its session is
// not marked, it has no stored bundle or it is blocked.
StoreResult<std::optional<crypto::WireEnvelope>> start_due_session_restart(ChatVault& vault, std::string_view peer_id);

// Marks the contact's session to start afresh once its bundle is stored:
// without one nothing can start yet. The mark counts as the start for the
// interval. Plain rows: works while locked.
StoreResult<void> mark_restart_awaiting_bundle(ChatVault& vault, std::string_view peer_id);

// The contacts (not blocked) whose session is marked to start afresh: all
// of them, or those without a stored bundle, whose bundle has to be fetched
// first (a contact who wrote first is known only from their X3DH header).
enum class MarkedContacts { All, WithoutBundle };
StoreResult<std::vector<std::string>> contacts_awaiting_restart(ChatVault& vault, MarkedContacts which);

// Starts the session with `peer_id` afresh now, whatever the marks say: the
// new session becomes the current one and the old one the previous one
// (for envelopes still under way; the previous one is retired), what the
// contact may not have read is queued again, and the first envelope is kept
// and returned. Counts as the start for the interval. `MissingContactBundle`
// without a stored bundle. Needs the unlocked vault.
StoreResult<crypto::WireEnvelope> restart_session(ChatVault& vault, std::string_view peer_id);

// `restart_session` when the contact's bundle is stored, else
// `mark_restart_awaiting_bundle`: the first envelope, or none while the
// bundle is awaited. Needs the unlocked vault.
StoreResult<std::optional<crypto::WireEnvelope>> restart_or_await_bundle(ChatVault& vault, std::string_view peer_id);

// Whether a decrypted body is a session start: the kind only this use
// sends, or a delivery receipt naming its own envelope.
bool is_session_start(const crypto::DecryptedMessageBody& body, const crypto::WireEnvelope& envelope);

// The kept first envelopes of sessions started afresh that no road
// confirmed yet, to contacts not blocked; only the one to `peer_id` when
// given. Needs no key material.
StoreResult<std::vector<crypto::WireEnvelope>> kept_session_starts(
    ChatVault& vault, std::optional<std::string_view> peer_id = std::nullopt);

// A road took the session start `envelope_id` to `peer_id`: it is kept no
// longer. Needs no key material.
StoreResult<void> settle_session_start(ChatVault& vault, std::string_view peer_id, std::string_view envelope_id);

// The contact was deleted: its row goes, with the time of its last start
// and receipt and a start still kept. Needs no key material.
StoreResult<void> forget_session_starts(ChatVault& vault, std::string_view peer_id);

}  // namespace quorvane::store
