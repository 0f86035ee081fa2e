#pragma once
// A member who was removed, or left, still holds the keys of the epochs it
// belonged to. What it posted just before may reach this device after the
// departure (another road, a member back from days away taking both in one
// catch-up), and counts; anything later must not. Nothing the sender writes
// can tell the two apart, so the bound is this device's own: a post of an
// epoch the member belonged to, up to the one its departure ended, is taken
// only within `kLatePostWindowMs` of the moment this device applied the
// departure (its own clock, kept in the vault so a restart changes nothing)
// and only `kLatePostLimit` of them. Reactions, edits, deletions and huddle
// signals of a departed member are never taken; the chunks of a file one
// of its posts stored here announced are, within the same window.

#include <cstdint>
#include <optional>
#include <string_view>

#include "crypto/group/model.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store::space {

inline constexpr std::int64_t kLatePostWindowMs = 15LL * 60 * 1000;
inline constexpr std::int64_t kLatePostLimit = 200;

// Removes `peer_id`'s member row and notes the departure: its record, the
// last epoch it belonged to and this device's time now.
StoreResult<void> remove_departed_member(ChatVault& vault, std::string_view space_id, std::string_view peer_id,
                                         std::uint64_t last_epoch);

// The record of a departed `peer_id` whose post of `epoch` may still be
// taken here; none when it may not (or it never was a member here).
StoreResult<std::optional<crypto::group::SpaceMemberRecord>> late_post_author(ChatVault& vault,
                                                                              std::string_view space_id,
                                                                              std::string_view peer_id,
                                                                              std::uint64_t epoch);

// Counts one late post of `peer_id` as taken.
StoreResult<void> count_late_post(ChatVault& vault, std::string_view space_id, std::string_view peer_id);

// The record of a departed `peer_id` whose chunks of a file may still be
// taken here: within the window of its departure, the file announced by a
// post of its own stored here. None otherwise.
StoreResult<std::optional<crypto::group::SpaceMemberRecord>> late_file_author(ChatVault& vault,
                                                                              std::string_view space_id,
                                                                              std::string_view peer_id,
                                                                              std::string_view attachment_id);

}  // namespace quorvane::store::space
