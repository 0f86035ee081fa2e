#pragma once
// Starting a pairwise session afresh. A restored or moved vault holds
// sessions older than its contacts' own, and neither side can read the
// other any more; a contact whose envelope cannot be read is in the same
// place. This side then opens a new session by X3DH from the contact's
// stored bundle and sends an envelope that carries nothing else: the
// contact takes the new session in place of the old one. Whichever side
// restarts or answers a restart queues again what the other never
// confirmed, so nothing sent in between is lost (receivers drop what they
// already have by its id).

#include <cstdint>
#include <string_view>
#include <vector>

#include "crypto/envelope.hpp"
#include "store/incoming_outcome.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store {

// Shortest time between two restarts with one contact that unreadable
// envelopes start: garbage from a peer starts one a minute at most.
inline constexpr std::int64_t kUnreadableRestartIntervalMs = 60'000;

// The proof protocol of the conversation's notice that a message could not
// be read; no message from a peer has it.
inline constexpr std::string_view kUnreadableNoticeProtocol = "Unreadable envelope";

// Marks every stored session to be started afresh, as after a restore.
// Plain rows: works while locked.
StoreResult<void> mark_all_sessions_for_restart(ChatVault& vault);

// Starts afresh every marked session with a contact whose bundle is stored
// and who is not blocked, and gives the first envelope of each; the marks go.
// A contact without a bundle keeps its mark. Needs the unlocked vault.
StoreResult<std::vector<crypto::WireEnvelope>> start_due_session_restarts(ChatVault& vault);

// The same for one contact: its first envelope, or none when its session is
// not marked, it has no stored bundle or it is blocked.
StoreResult<std::optional<crypto::WireEnvelope>> start_due_session_restart(ChatVault& vault, std::string_view peer_id);

// The contacts (not blocked) whose session is marked to start afresh: all
// of them, or those without a stored bundle, whose bundle has to be fetched
// first (a contact who wrote first is known only from their X3DH header).
enum class MarkedContacts { All, WithoutBundle };
StoreResult<std::vector<std::string>> contacts_awaiting_restart(ChatVault& vault, MarkedContacts which);

// Starts the session with `peer_id` afresh now, whatever the marks say: the
// new session becomes the current one and the old one the previous one
// (for envelopes still under way), the contact's unconfirmed messages are
// queued again, and the first envelope is returned. `MissingContactBundle`
// without a stored bundle. Needs the unlocked vault.
StoreResult<crypto::WireEnvelope> restart_session(ChatVault& vault, std::string_view peer_id);

// For an envelope of a contact (not blocked) that could not be read, at most
// once per `kUnreadableRestartIntervalMs` per contact (a restart that a
// restore started does not count): a notice in the conversation and a
// session started afresh (without a stored bundle, the session is marked to
// start once the bundle is fetched).
// Nothing otherwise (another sender, too soon). Needs the unlocked vault.
StoreResult<std::optional<incoming::UnreadableEnvelope>> answer_unreadable_envelope(
    ChatVault& vault, const crypto::WireEnvelope& envelope);

// The outgoing messages to `peer_id` that went out but were never confirmed
// ("sent_via_relay", "sent_via_lan") wait for the retry queue again, and
// everything waiting for the contact is sealed afresh when it next goes.
StoreResult<void> requeue_unconfirmed_messages(ChatVault& vault, std::string_view peer_id);

// Whether `message` is the local notice of an unreadable envelope.
bool is_unreadable_notice(const StoredMessage& message);

}  // namespace quorvane::store
