#pragma once
// The block test of the receiving and calling paths: a blocked contact's
// envelopes are refused and it cannot be called.

#include <string_view>

#include "crypto/message_body.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store {

// True only when the peer's contact row exists and is blocked; a missing row
// or a database failure reads as not blocked. Needs no key material.
bool is_contact_blocked(ChatVault& vault, std::string_view peer_id);

// Blocking hides what a contact says (direct messages, channel posts,
// reactions, edits, invitations, calls and huddles), never the workspaces
// the user shares with them: their signed commits (key changes, members,
// channels) and deletions still apply, or the user would fall out of step.
bool passes_contact_block(const crypto::MessageKind& kind);

}  // namespace quorvane::store
