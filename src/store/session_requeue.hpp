#pragma once
// What goes to a contact again once a session with them starts afresh,
// whichever side started it: what went out sealed in an older session may
// never have been read (the contact restored an older vault, or its start
// crossed envelopes still on their way), and the contact reads only what
// comes in the new one. Receivers drop by id what they already have, so
// sending again costs nothing but the envelope.
//
// Sealings made before the start stay outdated even when a road confirms
// them afterwards (the relay's answer to an envelope in flight, a LAN
// peer's): an outgoing message waits for a fresh sealing (reseal_marks.hpp),
// and a kept change or receipt, whose listing the start makes old, is not
// settled by it.

#include <cstdint>
#include <optional>
#include <string_view>

#include "store/reseal_marks.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store {

// Shortest time between two requeues a contact's starts make, as long as
// the bound on session starts (session_restart.hpp).
inline constexpr std::int64_t kRequeueIntervalMs = 60'000;

// Queues again, for `peer_id`: every outgoing message it never confirmed
// (with every chunk of its file), every kept change and receipt, the changes
// that went lately (pending_changes.hpp), and the conversation's read
// receipt. `started_by` says whose start it is (reseal_marks.hpp). A start
// of the contact's does so at most once per `kRequeueIntervalMs` since
// the last time, like this side's own starts: one that comes sooner owes
// it, and `requeue_owed_sessions` settles it once the interval is over.
// Needs no key material.
StoreResult<void> requeue_for_fresh_session(ChatVault& vault, std::string_view peer_id, FreshStartBy started_by);

// Queues again what waits for every contact whose starts owe it and whose
// last requeue is an interval old; the program's roads call it when
// `next_owed_requeue_ms` falls due. Needs no key material.
StoreResult<void> requeue_owed_sessions(ChatVault& vault);

// When the first requeue the contacts' starts owe falls due, as the vault's
// clock reads it (Unix ms); none while none is owed. Needs no key material.
StoreResult<std::optional<std::int64_t>> next_owed_requeue_ms(ChatVault& vault);

}  // namespace quorvane::store
