#pragma once
// A one-way break: the contact's envelopes arrive and open here, but the
// contact cannot open what this side sends, since it no longer holds the
// session this side seals in (a peer keeping only its current and previous
// session drops one when two starts follow it). No receipt comes back, and
// nothing either side shows says so. The signs: the contact seals in a
// session older than the one this side seals in, and a message this side
// sent a while ago went by a road yet no receipt of the contact's came
// since. A session started afresh then heals it, once per
// `kSessionStartIntervalMs` at most; a slow road, which delays receipts
// less than that, starts nothing.

#include <string_view>

#include "store/sqlite_store.hpp"

namespace quorvane::store {

// A receipt of the contact's arrived: it reads what this side sends. Needs
// no key material.
StoreResult<void> note_receipt_from(ChatVault& vault, std::string_view peer_id);

// For an envelope of the contact's that opened in a session older than the
// current one: when the signs of a one-way break hold and no session
// started lately, the session starts afresh (`restart_session`), or without
// a stored bundle is marked to. Whether it did. Needs the unlocked vault.
StoreResult<bool> heal_one_way_break(ChatVault& vault, std::string_view peer_id);

}  // namespace quorvane::store
