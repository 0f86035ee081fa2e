#pragma once
// Disappearing messages and the clean-up of what no message refers to any
// more. There is no timer thread: readers (conversation list, search,
// workspace lists, starred list, compaction) purge first, and the page purges
// when `has_expiring_messages` says something can expire. Needs no key
// material: purging works on a locked vault too.

#include <cstdint>
#include <optional>
#include <string_view>

#include "store/attachments.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store {

// The expiry of a message sent at `sent_at_ms` under a conversation timer of
// `ttl_secs` seconds: none for a timer of 0 or less, else the send time plus
// the timer, held at the largest time instead of overflowing (timers arrive
// from peers and are stored unbounded).
std::optional<std::int64_t> expiry_after_timer(std::int64_t sent_at_ms, std::int64_t ttl_secs);

// Deletes direct and workspace messages whose expiry is at or before now,
// then (when any went) the attachments and reactions nothing refers to. A
// failed delete ends it with `Sql`, keeping what was already deleted.
// Returns how many messages were deleted.
StoreResult<std::uint64_t> purge_expired_messages(ChatVault& vault);

// Whether attachment `attachment_id` belongs only to messages that have
// expired: the next purge takes it, so nothing may show it meanwhile. Looks
// at expired rows only (through their expiry) unless one names it.
StoreResult<bool> attachment_has_expired(ChatVault& vault, std::string_view attachment_id);

// The opened content of attachment `attachment_id` for whoever shows or saves
// it: as `get_attachment_bytes`, except that the file of messages that have
// all expired is not found already, as it will be once the purge has come.
StoreResult<StoredAttachment> get_unexpired_attachment_bytes(ChatVault& vault, std::string_view attachment_id);

// Whether any direct or workspace message carries an expiry, whether or not
// it has passed. A database failure reads as false.
bool has_expiring_messages(ChatVault& vault);

// Removes attachments no direct or workspace message names, reactions whose
// message is gone, stars whose message is gone or deleted, and the files of
// messages that are gone (chunks still to send, transfers still arriving).
// Each step runs whatever the others did; failures are ignored.
void cleanup_orphaned_attachments_and_reactions(ChatVault& vault);

// The same steps for compaction: stops at the first failure and gives the
// number of rows removed (a transfer counts as one).
StoreResult<std::uint64_t> delete_orphaned_rows(ChatVault& vault);

}  // namespace quorvane::store
