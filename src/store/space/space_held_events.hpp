#pragma once
// Workspace events that arrive before the commit that makes them valid: two
// admins acting in quick succession, or two events on different roads, can
// reach a member out of order. Such an event is kept, sealed with the vault
// key, until the missing commit lands, and is then judged and applied in
// epoch order, a bounded step at a time (see space_incoming_events.hpp).
//
// Room (see held_event_limits.hpp): a member's events count against the
// member's own room and the workspace's; a sender who is no member of the
// workspace shares a small room with every other such sender, across all
// workspaces, and their events wait a week at most for the commit that
// would make them a member. Nothing kept is pushed out, and a member's
// event is never dropped by age: one that finds no room is refused for
// good, and the workspace counts it, so the person is told.
//
// The workspace's "missed a key change" status (`ahead_epoch_seen`) is the
// newest epoch that kept events vouch for: a commit (whose author's role
// was checked) or posts of at least two members; one member's claim alone,
// and anything a non-member sent, raises nothing. Once vouched-for events
// wait longer than a device could be reordered, the device cannot catch up
// and says so.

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

// How long the person is told of members' events refused for lack of room.
inline constexpr std::int64_t kRefusedNoticeMs = 7LL * 24 * 60 * 60 * 1000;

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

// What became of an event offered to the hold.
enum class Held {
  Kept,
  // A member's event that found no room: not kept, and counted for the
  // person (see `refused_held_event_count`).
  NoRoomForMember,
  // A non-member's event that found no room: not kept, nothing changed.
  NoRoomForNonMember,
};

// Offers `event` (already authenticated as `sender`'s) to the hold, within
// the vault's limits (see held_event_limits.hpp). Needs the unlocked vault.
StoreResult<Held> hold_space_event(ChatVault& vault, std::string_view space_id, std::string_view sender,
                                   EarlyPlace place, HeldKind kind, std::string_view transport,
                                   const crypto::group::SpaceWireEvent& event);

struct HeldEvent {
  std::string sender;
  std::string transport;
  EarlyPlace place;
  HeldKind kind = HeldKind::Message;
  std::int64_t held_at_ms = 0;
  crypto::group::SpaceWireEvent event;
};

// Keeps a taken event again as it was, with its age, beyond the room's
// bounds (it was counted when it came): a post whose channel has not come
// yet waits for the next commit.
StoreResult<void> keep_held_event_again(ChatVault& vault, std::string_view space_id, const HeldEvent& held);

// Everything kept so far is released once its epoch is current: called when
// a commit was applied. What is kept after this waits for the next commit
// (a post whose channel has not come yet, say).
StoreResult<void> open_held_events_for_release(ChatVault& vault, std::string_view space_id);

// The change just kept behind a post of `whose` (anybody's when absent)
// waiting at `needs_epoch` goes with that post when the post is already
// released.
StoreResult<void> release_change_with_its_post(ChatVault& vault, std::string_view space_id,
                                               std::optional<std::string_view> whose, std::uint64_t needs_epoch);

// Takes out (deletes) the kept event of the workspace that is due: released
// and of the lowest epoch not beyond the current one, by kind, the earliest
// kept first. None when nothing is due. A kept record that no longer opens
// is dropped.
StoreResult<std::optional<HeldEvent>> take_due_space_event(ChatVault& vault, std::string_view space_id);

// Whether the workspace has kept events that are due.
StoreResult<bool> has_due_held_events(ChatVault& vault, std::string_view space_id);

// The workspaces that have kept events due (a release broken off by an
// exit or a lock is taken up again).
StoreResult<std::vector<std::string>> spaces_with_due_held_events(ChatVault& vault);

// The newest epoch a kept post of `sender` (of anybody when absent) waits
// for: an edit or deletion of a post not stored may be of one of these.
StoreResult<std::optional<std::uint64_t>> newest_held_post_epoch(ChatVault& vault, std::string_view space_id,
                                                                 std::optional<std::string_view> sender);

// Drops what `sender` kept in the workspace for an epoch up to
// `through_epoch`, where the sender is no member any more (a member who
// left or was removed there), and sets the status from what stays. What the
// sender kept for a later epoch stays, under the room of non-members: an
// invitation may make it valid again.
StoreResult<void> drop_held_events_of(ChatVault& vault, std::string_view space_id, std::string_view sender,
                                      std::uint64_t through_epoch);

// Sets the workspace's status from what is still kept.
StoreResult<void> refresh_epoch_seen_ahead(ChatVault& vault, std::string_view space_id);

// Whether the device cannot catch up with the workspace: vouched-for events
// waited longer than `kCatchUpWaitMs` for a commit that never came, or a
// change that goes first came for an epoch it had moved past. A
// current welcome (a fresh invitation) is the way back.
StoreResult<bool> space_cannot_catch_up(ChatVault& vault, std::string_view space_id);

// How many members' events the workspace refused for lack of room within
// `kRefusedNoticeMs` of the last such refusal; 0 once that is longer ago.
StoreResult<std::uint32_t> refused_held_event_count(ChatVault& vault, std::string_view space_id);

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
