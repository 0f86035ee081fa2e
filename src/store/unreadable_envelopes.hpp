#pragma once
// Answering an envelope that could not be read. A contact's gets a notice in
// the conversation and a session started afresh (session_restart.hpp), which
// has the contact send again what it never saw confirmed. Someone who is no
// contact (a contact who first wrote after the backup a restored vault comes
// from) is noted, their bundle fetched, and once it is theirs they become a
// contact, with the notice and the fresh session: the person learns that
// they wrote, and the conversation goes on.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bundle.hpp"
#include "crypto/envelope.hpp"
#include "store/incoming_outcome.hpp"
#include "store/session_restart.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store {

// Shortest time between two restarts, or bundle fetches, that one
// sender's unreadable envelopes start: garbage from a peer starts one a
// minute at most, and no restart follows a session started lately by
// either side.
inline constexpr std::int64_t kUnreadableRestartIntervalMs = kSessionStartIntervalMs;

// The most senders who are no contact kept waiting for their bundle; the one
// waiting longest makes room for a new one.
inline constexpr std::int64_t kMaxUnknownSenders = 64;

// The proof protocol of the conversation's notice that a message could not
// be read; no message from a peer has it.
inline constexpr std::string_view kUnreadableNoticeProtocol = "Unreadable envelope";

// For an envelope that could not be read: from a contact not blocked, an
// `UnreadableEnvelope` with the notice and, unless a session with the
// contact started lately, the session started afresh (or, without a stored
// bundle, marked to start once the bundle is fetched); while the start is
// bounded, a notice still comes unless the conversation's newest row is
// one already, which then stands for this envelope too. From someone who
// is no contact, at most once per `kUnreadableRestartIntervalMs`, an
// `UnknownSender` (noted, their bundle to be fetched). Nothing otherwise.
// Needs the unlocked vault.
StoreResult<std::optional<IncomingEnvelopeOutcome>> answer_unreadable_envelope(ChatVault& vault,
                                                                               const crypto::WireEnvelope& envelope);

// The senders who are no contact and wait for their bundle. Needs no key material.
StoreResult<std::vector<std::string>> unknown_senders(ChatVault& vault);

// A fetched bundle of a waiting sender: verified (it must be the identity
// its peer identifier names), the sender becomes an unverified contact, the
// notice opens the conversation and the session is marked to start afresh
// unless one started lately; the notice is returned. `ContactNotFound` for a sender nobody waits for.
// Needs the unlocked vault.
StoreResult<StoredMessage> take_unknown_senders_bundle(ChatVault& vault, const crypto::PreKeyBundle& bundle);

// Whether `message` is the local notice of an unreadable envelope.
bool is_unreadable_notice(const StoredMessage& message);

}  // namespace quorvane::store
