#pragma once
// Workspace events that arrive before the commit that opens their epoch:
// two admins acting in quick succession, or two events on different roads,
// can reach a member out of order. Such an event is kept, sealed with the
// vault key, until the missing commit lands, and is then applied in epoch
// order. What one workspace keeps is bounded in count, bytes and age, so a
// member cannot fill the vault; only events a current member signed are
// kept, and only for epochs a short way ahead.
//
// The workspace's "missed a key change" status (`ahead_epoch_seen`) is the
// newest epoch that a kept event shows: it comes and goes with them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/group/group_ciphertext.hpp"
#include "crypto/group/signed_commit.hpp"
#include "crypto/group/wire_event.hpp"
#include "crypto/identity.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store::space {

// How many epochs past the current one an event may show. Reordering
// between roads is short; anything further is refused.
inline constexpr std::uint64_t kMaxEpochLead = 16;

struct HeldEventLimits {
  std::size_t max_events = 256;              // per workspace
  std::size_t max_bytes = 8 * 1024 * 1024;   // sealed bytes per workspace
  std::int64_t max_age_ms = 7LL * 24 * 60 * 60 * 1000;
};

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
// epoch too far ahead.
StoreResult<std::optional<EarlyPlace>> early_commit_place(ChatVault& vault, std::string_view sender,
                                                          const crypto::group::SignedSpaceCommit& commit);

// Whether a channel message of the member `author_sign_pub` signs for came
// early. The signature must verify before its epoch counts for anything;
// refused when it does not, or when the epoch is too far ahead.
StoreResult<std::optional<EarlyPlace>> early_message_place(ChatVault& vault,
                                                           const crypto::group::GroupCiphertext& message,
                                                           const crypto::PublicKey32& author_sign_pub);

// Refuses an event showing `shows_epoch` when that is more than
// `kMaxEpochLead` past `current_epoch`; `what` names the event ("Commit",
// "Message").
StoreResult<void> check_epoch_lead(std::string_view what, std::uint64_t shows_epoch, std::uint64_t current_epoch);

// Keeps `event` (already authenticated as `sender`'s) for later. Events
// older than the age bound are dropped first; one that would pass the
// count or byte bound is refused and nothing changes. Raises the
// workspace's status to the epoch the event shows. Needs the unlocked vault.
StoreResult<void> hold_space_event(ChatVault& vault, std::string_view space_id, std::string_view sender,
                                   EarlyPlace place, std::string_view transport,
                                   const crypto::group::SpaceWireEvent& event, const HeldEventLimits& limits = {});

struct HeldEvent {
  std::string sender;
  std::string transport;
  crypto::group::SpaceWireEvent event;
};

// Takes out (deletes) the kept event of the workspace that is due: the
// lowest epoch not beyond the current one, the earliest kept first. None
// when nothing is due. A kept record that no longer opens is dropped.
StoreResult<std::optional<HeldEvent>> take_due_space_event(ChatVault& vault, std::string_view space_id);

// Sets the workspace's status from what is still kept: the newest epoch a
// kept event shows beyond the current one, or none.
StoreResult<void> refresh_epoch_seen_ahead(ChatVault& vault, std::string_view space_id);

// How many events the workspace keeps.
StoreResult<std::size_t> count_held_space_events(ChatVault& vault, std::string_view space_id);

}  // namespace quorvane::store::space
