#pragma once
// Workspace events that arrive before the commit that makes them valid: two
// admins acting in quick succession, or two events on different roads, can
// reach a member out of order. Such an event is kept, sealed with the vault
// key, until the missing commit lands, and is then judged and applied in
// epoch order. What one sender may have kept is bounded in count, bytes and
// age, so no member can fill the vault or crowd out the others; an event
// that finds no room is not taken at all, so its road delivers it again.
// A sender's kept events go when the sender leaves or is removed.
//
// The workspace's "missed a key change" status (`ahead_epoch_seen`) is the
// newest epoch that kept events vouch for: a commit (whose author's role
// was checked) or posts of at least two senders; one member's claim alone
// raises nothing. Once vouched-for events wait longer than a device could
// be reordered, the device cannot catch up and says so.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/group/group_ciphertext.hpp"
#include "crypto/group/signed_commit.hpp"
#include "crypto/group/wire_event.hpp"
#include "crypto/identity.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store::space {

// How many epochs past the current one an event may show. Reordering
// between roads is short; anything further is refused.
inline constexpr std::uint64_t kMaxEpochLead = 16;

// How long vouched-for events may wait for their commit before the device
// counts as unable to catch up.
inline constexpr std::int64_t kCatchUpWaitMs = 24LL * 60 * 60 * 1000;

struct HeldEventLimits {
  std::size_t max_events_per_sender = 1024;
  std::size_t max_bytes_per_sender = 4 * 1024 * 1024;  // sealed bytes
  std::size_t max_bytes = 64 * 1024 * 1024;            // sealed bytes of the whole workspace
  std::int64_t max_age_ms = 7LL * 24 * 60 * 60 * 1000;
};

// What a kept event is: its kind orders events due together (posts first,
// then the edits and deletions waiting for them, then commits).
enum class HeldKind { Message, Change, Commit };

// Where an early event stands: the epoch that must be current before it
// applies, and the epoch it shows the other members at.
struct EarlyPlace {
  std::uint64_t needs_epoch = 0;
  std::uint64_t shows_epoch = 0;
};

// Whether an authenticated commit came early: one that opens an epoch
// needs the epoch before it to be current, any other the epoch it was made
// in. None when it applies now (the usual checks then judge it, a removal
// of the local user included), or when the author, as the envelope's
// sender, is no member here or did not sign it. Refused when it shows an
// epoch too far ahead, or when the author's role here does not allow it.
StoreResult<std::optional<EarlyPlace>> early_commit_place(ChatVault& vault, std::string_view sender,
                                                          const crypto::group::SignedSpaceCommit& commit);

// Whether a channel message signed with `author_sign_pub` came early. The
// signature must verify before its epoch counts for anything; refused when
// it does not, or when the epoch is too far ahead.
StoreResult<std::optional<EarlyPlace>> early_message_place(ChatVault& vault,
                                                           const crypto::group::GroupCiphertext& message,
                                                           const crypto::PublicKey32& author_sign_pub);

// Refuses an event showing `shows_epoch` when that is more than
// `kMaxEpochLead` past `current_epoch`; `what` names the event ("Commit",
// "Message").
StoreResult<void> check_epoch_lead(std::string_view what, std::uint64_t shows_epoch, std::uint64_t current_epoch);

// Keeps `event` (already authenticated as `sender`'s) for later. Events
// older than the age bound are dropped first. One that would pass the
// sender's or the workspace's bound is refused with a passing failure, so
// the envelope is not taken, and nothing changes. `held_at_ms` keeps the
// age of an event kept again. Needs the unlocked vault.
StoreResult<void> hold_space_event(ChatVault& vault, std::string_view space_id, std::string_view sender,
                                   EarlyPlace place, HeldKind kind, std::string_view transport,
                                   const crypto::group::SpaceWireEvent& event,
                                   std::optional<std::int64_t> held_at_ms = std::nullopt,
                                   const HeldEventLimits& limits = {});

struct HeldEvent {
  std::string sender;
  std::string transport;
  EarlyPlace place;
  HeldKind kind = HeldKind::Message;
  std::int64_t held_at_ms = 0;
  crypto::group::SpaceWireEvent event;
};

// Takes out (deletes) the kept event of the workspace that is due: the
// lowest epoch not beyond the current one, by kind, the earliest kept
// first. None when nothing is due. A kept record that no longer opens is
// dropped.
StoreResult<std::optional<HeldEvent>> take_due_space_event(ChatVault& vault, std::string_view space_id);

// The newest epoch a kept post of `sender` (of anybody when absent) waits
// for: an edit or deletion of a post not stored may be of one of these.
StoreResult<std::optional<std::uint64_t>> newest_held_post_epoch(ChatVault& vault, std::string_view space_id,
                                                                 std::optional<std::string_view> sender);

// Drops what `sender` has kept in the workspace (a member who left or was
// removed) and sets the status from what stays.
StoreResult<void> drop_held_events_of(ChatVault& vault, std::string_view space_id, std::string_view sender);

// Sets the workspace's status from what is still kept.
StoreResult<void> refresh_epoch_seen_ahead(ChatVault& vault, std::string_view space_id);

// Whether the device cannot catch up with the workspace: vouched-for events
// waited longer than `kCatchUpWaitMs`, or aged out, for a commit that never
// came. A current welcome (a fresh invitation) is the way back.
StoreResult<bool> space_cannot_catch_up(ChatVault& vault, std::string_view space_id);

// How many events the workspace keeps.
StoreResult<std::size_t> count_held_space_events(ChatVault& vault, std::string_view space_id);

// The kept events of a workspace as stored, to carry them over when the
// workspace is joined again (see the rejoin in space_invitation_swap.hpp).
struct StoredHeldEvent {
  std::string sender;
  std::int64_t needs_epoch = 0;
  std::int64_t shows_epoch = 0;
  std::string transport;
  std::vector<std::uint8_t> sealed;
  std::int64_t held_at_ms = 0;
  std::string kind;
};
StoreResult<std::vector<StoredHeldEvent>> read_held_events(ChatVault& vault, std::string_view space_id);
StoreResult<void> restore_held_events(ChatVault& vault, std::string_view space_id,
                                      const std::vector<StoredHeldEvent>& events);

}  // namespace quorvane::store::space
