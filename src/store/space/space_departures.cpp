/*
 * Moves a member's row into space_departures and answers whether something that member sent may
 * still be taken. `open_departure` applies the time window for both lookups; `late_post_author`
 * adds the epoch range and the post limit, `late_file_author` the stored post that announced the
 * file. Neither lookup raises the count, so a caller that takes a late post must call
 * `count_late_post`, or the limit is not reached.
 */
#include "store/space/space_departures.hpp"

#include <cstdlib>
#include <utility>

#include "store/space/space_reading.hpp"
#include "store/space/space_support.hpp"

namespace quorvane::store::space {
namespace {

using crypto::group::SpaceMemberRecord;

// The part of a departure row the bounds are computed from; the member's record is fetched
// separately through `find_departed_member_record`.
struct Departure {
  std::uint64_t joined_epoch = 0;
  std::uint64_t last_epoch = 0;
  std::int64_t departed_at_ms = 0;
  std::int64_t late_posts = 0;
};

// The departure of `peer_id` noted here whose window is open on this
// device's clock. The window holds both ways, so a clock set back opens
// nothing.
StoreResult<std::optional<Departure>> open_departure(ChatVault& vault, std::string_view space_id,
                                                     std::string_view peer_id) {
  auto found = sql::query_optional(
      vault.connection(),
      "SELECT joined_epoch, last_epoch, departed_at_ms, late_posts FROM space_departures WHERE space_id = ?1 AND "
      "peer_id = ?2",
      [](RowReader& row) {
        return Departure{.joined_epoch = as_unsigned(row.int64(0)),
                         .last_epoch = as_unsigned(row.int64(1)),
                         .departed_at_ms = row.int64(2),
                         .late_posts = row.int64(3)};
      },
      space_id, peer_id);
  // A failed query and a missing row both go back unchanged, so callers test for the error first
  // and then for the empty optional.
  if (!found || !*found) {
    return found;
  }
  const std::int64_t since = vault.clock().now_ms() - (*found)->departed_at_ms;
  // The edge belongs to the window: 900000 ms after the departure is still open, 900001 is not.
  // With the clock set back 20 minutes `since` is -1200000, and its absolute value closes the
  // window as well.
  if (std::llabs(since) > kLatePostWindowMs) {
    return std::optional<Departure>{};
  }
  return found;
}

}  // namespace

// The note is copied out of the space_members row, so it has to be written before that row is
// deleted. For a peer without a row the SELECT yields nothing, and an earlier departure keeps its
// time and count. A member who came back and departs again overwrites the old note, with a new
// window and a count of 0. The two statements open no transaction here, so they land together only
// inside one held by the caller.
StoreResult<void> remove_departed_member(ChatVault& vault, std::string_view space_id, std::string_view peer_id,
                                         std::uint64_t last_epoch) {
  if (auto noted = sql::execute(
          vault.connection(),
          "INSERT INTO space_departures (space_id, peer_id, display_name, ik_sign_pub, ik_dh_pub, role, joined_epoch, "
          "joined_at_ms, last_epoch, departed_at_ms, late_posts) SELECT space_id, peer_id, display_name, ik_sign_pub, "
          "ik_dh_pub, role, joined_epoch, joined_at_ms, ?3, ?4, 0 FROM space_members WHERE space_id = ?1 AND "
          "peer_id = ?2 ON CONFLICT(space_id, peer_id) DO UPDATE SET display_name = excluded.display_name, "
          "ik_sign_pub = excluded.ik_sign_pub, ik_dh_pub = excluded.ik_dh_pub, role = excluded.role, "
          "joined_epoch = excluded.joined_epoch, joined_at_ms = excluded.joined_at_ms, "
          "last_epoch = excluded.last_epoch, departed_at_ms = excluded.departed_at_ms, late_posts = 0",
          space_id, peer_id, as_db_int(last_epoch), vault.clock().now_ms());
      !noted) {
    return noted;
  }
  return sql::execute(vault.connection(), "DELETE FROM space_members WHERE space_id = ?1 AND peer_id = ?2", space_id,
                      peer_id);
}

StoreResult<std::optional<SpaceMemberRecord>> late_post_author(ChatVault& vault, std::string_view space_id,
                                                               std::string_view peer_id, std::uint64_t epoch) {
  auto departure = open_departure(vault, space_id, peer_id);
  if (!departure) {
    return std::unexpected(std::move(departure.error()));
  }
  // Both ends of the epoch range count: for a member from epoch 3 to 7, posts of 3 and 7 pass, 2
  // and 8 do not. A count of 199 still admits one more post; 200 admits none. Refusal is an empty
  // optional, not an error.
  if (!*departure || epoch < (*departure)->joined_epoch || epoch > (*departure)->last_epoch ||
      (*departure)->late_posts >= kLatePostLimit) {
    return std::optional<SpaceMemberRecord>{};
  }
  return find_departed_member_record(vault, space_id, peer_id);
}

// The addition is done in SQL on the stored value, so the count survives a restart. Without a
// departure row nothing is changed.
StoreResult<void> count_late_post(ChatVault& vault, std::string_view space_id, std::string_view peer_id) {
  return sql::execute(vault.connection(),
                      "UPDATE space_departures SET late_posts = late_posts + 1 WHERE space_id = ?1 AND peer_id = ?2",
                      space_id, peer_id);
}

// Neither the epoch nor `late_posts` is tested here, so the chunks of a large file do not use up
// the post limit.
StoreResult<std::optional<SpaceMemberRecord>> late_file_author(ChatVault& vault, std::string_view space_id,
                                                               std::string_view peer_id,
                                                               std::string_view attachment_id) {
  auto departure = open_departure(vault, space_id, peer_id);
  if (!departure) {
    return std::unexpected(std::move(departure.error()));
  }
  if (!*departure) {
    return std::optional<SpaceMemberRecord>{};
  }
  // Matching the sender as well keeps a departed member from sending chunks for a file that
  // another member's post announced. The announcing post must be stored before its chunks can
  // pass.
  auto announced = sql::exists(vault.connection(),
                               "SELECT 1 FROM space_messages WHERE space_id = ?1 AND sender_peer_id = ?2 AND "
                               "attachment_id = ?3",
                               space_id, peer_id, attachment_id);
  if (!announced) {
    return std::unexpected(std::move(announced.error()));
  }
  if (!*announced) {
    return std::optional<SpaceMemberRecord>{};
  }
  return find_departed_member_record(vault, space_id, peer_id);
}

}  // namespace quorvane::store::space
