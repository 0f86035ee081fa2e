#pragma once
// The user's own changes to a direct conversation (an edit, a deletion, a
// reaction, the disappearing timer) that no road took to the peer. A change is kept per message and
// kind (and emoji), not per attempt: whatever is sent later says how the
// message stands then, so changes made one after another while offline go
// out as one, and an older change never overwrites a newer one at the peer.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/envelope.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store {

// A timer change names no message (its message id is empty).
enum class DmChangeKind { Edit, Delete, Reaction, Timer };

struct PendingDmChange {
  std::int64_t row = 0;
  std::int64_t revision = 0;  // grows each time the same change is kept again
  std::string peer_id;
  std::string message_id;
  DmChangeKind kind = DmChangeKind::Edit;
  std::string emoji;  // reactions only; empty otherwise

  bool operator==(const PendingDmChange&) const = default;
};

// Keeps the change for a later attempt (the emoji is trimmed as the
// reaction stores it). Keeping one that is kept already marks it changed
// since it was last listed. Returns the change as kept now. Needs no key
// material.
StoreResult<PendingDmChange> keep_undelivered_dm_change(ChatVault& vault, std::string_view peer_id,
                                             std::string_view message_id, DmChangeKind kind, std::string_view emoji);

// Up to `limit` kept changes, oldest first, to contacts that are not
// blocked and not among `left_out`; only those to `peer_id` when it is given.
// Needs the unlocked vault.
StoreResult<std::vector<PendingDmChange>> list_pending_dm_changes(ChatVault& vault, std::uint32_t limit,
                                                                  std::span<const std::string> left_out = {},
                                                                  std::optional<std::string_view> peer_id = std::nullopt);

// The change's envelope: the one kept for its revision, else one sealed
// now as the message stands (its current text, the deletion, the reaction
// set or removed) and kept, when the peer has room for it. None when it
// waits for room, or when there is nothing left to tell (an edit of a
// message deleted or gone since; the change is then dropped). Needs the
// unlocked vault.
StoreResult<std::optional<crypto::WireEnvelope>> encrypt_pending_dm_change(ChatVault& vault,
                                                                           const PendingDmChange& change);

// Keeps the envelope the change was first sent in, so every later attempt
// sends it again. Nothing is kept when the change was kept again since.
// Needs the unlocked vault.
StoreResult<void> keep_pending_dm_change_envelope(ChatVault& vault, const PendingDmChange& change,
                                                  const crypto::WireEnvelope& envelope);

// Which kept changes of a conversation go with its messages.
enum class ChangesToForget {
  // Edits and reactions, which name messages that are gone. Clearing a
  // conversation is local: a deletion and the timer still tell the peer
  // what the person asked for.
  OfClearedMessages,
  // Every one: the contact is gone and nothing can reach it.
  All,
};

// Forgets the conversation's kept changes, and those it remembers as sent.
// Needs no key material.
StoreResult<void> forget_pending_dm_changes(ChatVault& vault, std::string_view peer_id, ChangesToForget which);

// Drops the change once it went out, unless it was kept again since it was
// listed (that newer state still has to go). No peer confirms a change, so
// one that went is remembered a while (at most `kSentChangesKept` per
// contact, newest first, none older than `kSentChangesKeptForMs`): a session
// started afresh sends it again, since the peer may never have read it.
StoreResult<void> settle_pending_dm_change(ChatVault& vault, const PendingDmChange& change);

// A relay holds at most 250 envelopes per sender and recipient, and keeps
// one 30 days: older changes cannot still wait there.
inline constexpr std::int64_t kSentChangesKept = 250;
inline constexpr std::int64_t kSentChangesKeptForMs = 30LL * 24 * 60 * 60 * 1000;

// For a session started afresh, every change to the contact goes again:
// those kept (listings made so far settle none of them) and those that went
// and are still remembered. Needs no key material.
StoreResult<void> keep_dm_changes_again(ChatVault& vault, std::string_view peer_id);

}  // namespace quorvane::store
