/*
 * Turns the stored rows of the workspace tables into page summaries and group-protocol records,
 * querying the database on each call. `get_space` does the widest read: the settings row first,
 * then channels, members, refused invitations and held-event state, giving up at the first error.
 * `list_spaces` and `require_space` are built on it and differ in what they make of an absent
 * workspace. Member records from the current, per-epoch and departed tables go through one reader,
 * so the same key check covers them. The two writers at the end change the member rows and epoch
 * columns that the readers report.
 */
#include "store/space/space_reading.hpp"

#include <algorithm>
#include <utility>

#include "common/hex.hpp"
#include "store/sealed_text.hpp"
#include "store/space/space_held_events.hpp"
#include "store/space/space_refused_invitations.hpp"
#include "store/space/space_support.hpp"

namespace quorvane::store::space {
namespace {

using crypto::group::SpaceChannelMeta;
using crypto::group::SpaceMemberRecord;
using crypto::group::SpaceMetadata;

// A stored identity key: exactly 32 bytes.
bool copy_key(const std::vector<std::uint8_t>& stored, crypto::PublicKey32& out) {
  // The length is checked before the copy because `out` has a fixed size: a longer blob would be
  // written past its end, and a shorter one would leave stale bytes behind. On false, `out` is
  // untouched.
  if (stored.size() != out.size()) {
    return false;
  }
  std::copy(stored.begin(), stored.end(), out.begin());
  return true;
}

// The settings columns nearly as stored, in the order of the SELECT below, which fills them by
// position. A field moved here must move in the query too. Epochs and flags stay signed integers;
// the callers convert them.
struct SpaceRow {
  std::string space_id;
  std::string name;
  std::string description;
  std::string transport_policy;
  std::optional<std::string> relay_url;
  // Holds only whether the ciphertext column is non-null; the query never fetches the token's
  // bytes.
  bool has_token = false;
  std::int64_t allow_lan_hybrid = 0;
  std::int64_t current_epoch = 1;
  std::string confirmation_tag_short;
  std::int64_t created_at_ms = 0;
  std::string created_by;
  std::int64_t ahead_epoch_seen = 0;
};

// Rows with a non-zero `removed_at_ms` are filtered out, so a removed workspace reads as absent to
// `get_space` and `build_space_metadata`. `get_space_epoch_num` runs its own query without that
// filter.
StoreResult<std::optional<SpaceRow>> read_space_row(ChatVault& vault, std::string_view space_id) {
  return sql::query_optional(
      vault.connection(),
      "SELECT space_id, name, description, transport_policy, relay_url, relay_token_ciphertext IS NOT NULL, "
      "allow_lan_hybrid, current_epoch, confirmation_tag_short, created_at_ms, created_by, ahead_epoch_seen "
      "FROM spaces WHERE space_id = ?1 AND removed_at_ms = 0",
      [](RowReader& row) {
        // Column 5 is the result of the `IS NOT NULL` test, so it is 0 or 1 and not a stored
        // value.
        return SpaceRow{row.text(0),          row.text(1),  row.text(2),  row.text(3),
                        row.optional_text(4), row.int64(5) != 0,          row.int64(6),
                        row.int64(7),         row.text(8),  row.int64(9), row.text(10), row.int64(11)};
      },
      space_id);
}

}  // namespace

// The result points into `members`, so it is valid only while that vector lives and is not
// changed. The search is linear and the first match wins.
const SpaceMemberRecord* find_member(const std::vector<SpaceMemberRecord>& members, std::string_view peer_id) {
  const auto found =
      std::find_if(members.begin(), members.end(), [&](const SpaceMemberRecord& m) { return m.peer_id == peer_id; });
  return found == members.end() ? nullptr : &*found;
}

// Reads the ids, then each workspace in full, so the cost grows with the number of workspaces and
// their channels. One workspace that fails to read fails the whole list.
StoreResult<std::vector<SpaceSummary>> list_spaces(ChatVault& vault) {
  // `get_space` makes the same check, but it is not reached when there are no ids. Checking here
  // keeps the locked-vault error independent of whether a workspace exists.
  if (auto material = unlocked(vault); !material) {
    return std::unexpected(std::move(material.error()));
  }
  // The ids are collected first so that the listing query has finished before `get_space` starts
  // its own queries.
  std::vector<std::string> ids;
  auto listed = for_each_row(
      vault, "SELECT space_id FROM spaces WHERE removed_at_ms = 0 ORDER BY created_at_ms ASC",
      [&](RowReader& row) -> StoreResult<void> {
        ids.push_back(row.text(0));
        return {};
      });
  if (!listed) {
    return std::unexpected(std::move(listed.error()));
  }
  std::vector<SpaceSummary> spaces;
  for (const auto& id : ids) {
    auto space = get_space(vault, id);
    if (!space) {
      return std::unexpected(std::move(space.error()));
    }
    // An id whose row has vanished or been marked removed since the listing is left out, not
    // treated as an error.
    if (*space) {
      spaces.push_back(std::move(**space));
    }
  }
  return spaces;
}

StoreResult<std::optional<SpaceSummary>> get_space(ChatVault& vault, std::string_view space_id) {
  auto material = unlocked(vault);
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  // Compared with the member rows further down to set `my_role` and `is_self`.
  const std::string me = (*material)->peer_id;
  auto row = read_space_row(vault, space_id);
  if (!row) {
    return std::unexpected(std::move(row.error()));
  }
  // Absence is a success holding nothing, and it ends the call before the other tables are read.
  if (!*row) {
    return std::optional<SpaceSummary>{};
  }
  auto channels = list_space_channels(vault, space_id);
  if (!channels) {
    return std::unexpected(std::move(channels.error()));
  }
  auto members = list_space_member_records(vault, space_id);
  if (!members) {
    return std::unexpected(std::move(members.error()));
  }
  auto refused = list_refused_invitations(vault, space_id);
  if (!refused) {
    return std::unexpected(std::move(refused.error()));
  }
  auto cannot_catch_up = space_cannot_catch_up(vault, space_id);
  if (!cannot_catch_up) {
    return std::unexpected(std::move(cannot_catch_up.error()));
  }
  auto refused_held = refused_held_event_count(vault, space_id);
  if (!refused_held) {
    return std::unexpected(std::move(refused_held.error()));
  }
  // Strings are moved out of `row` here, so only its integer fields may still be used afterwards.
  // `ahead_epoch_seen`, `my_role`, `unread_total` and `members` get placeholder values that the
  // steps below replace where there is something to put in.
  SpaceSummary summary{
      .space_id = std::move((*row)->space_id),
      .name = std::move((*row)->name),
      .description = std::move((*row)->description),
      .transport_policy = read_transport_policy((*row)->transport_policy),
      .relay_url = std::move((*row)->relay_url),
      .has_custom_relay_token = (*row)->has_token,
      .allow_lan_hybrid = (*row)->allow_lan_hybrid != 0,
      .current_epoch = read_epoch((*row)->current_epoch),
      .confirmation_tag_short = std::move((*row)->confirmation_tag_short),
      .ahead_epoch_seen = std::nullopt,
      .cannot_catch_up = *cannot_catch_up,
      .held_events_refused = *refused_held,
      .my_role = SpaceRole::Member,
      .created_at_ms = (*row)->created_at_ms,
      .created_by = std::move((*row)->created_by),
      .unread_total = 0,
      .channels = std::move(*channels),
      .members = {},
      .refused_invitations = std::move(*refused),
  };
  // Reported only when it is beyond the current epoch: 7 against a current 5 is shown, 5 against 5
  // is not. Testing for a positive value first keeps a negative number from becoming a huge
  // unsigned one in the cast.
  if (const std::int64_t ahead = (*row)->ahead_epoch_seen;
      ahead > 0 && static_cast<std::uint64_t>(ahead) > summary.current_epoch) {
    summary.ahead_epoch_seen = static_cast<std::uint64_t>(ahead);
  }
  // Summed in 64 bits so that several 32-bit counts cannot wrap, then capped. Counts of 4294967290
  // and 10 add up to 4294967300 and are reported as 4294967295.
  std::uint64_t unread = 0;
  for (const auto& channel : summary.channels) {
    unread += channel.unread_count;
  }
  summary.unread_total = as_u32(static_cast<std::int64_t>(std::min<std::uint64_t>(unread, UINT32_MAX)));
  // Without a row for the local user, `my_role` stays `Member` and no entry has `is_self` set.
  // `require_my_space_role` answers the same situation with an error.
  for (const auto& member : *members) {
    if (member.peer_id == me) {
      summary.my_role = member.role;
    }
    // Only the signing key goes into the summary, as hex; the `ik_dh_pub` that the record also
    // carries is left out.
    summary.members.push_back(SpaceMemberDto{.peer_id = member.peer_id,
                                             .display_name = member.display_name,
                                             .ik_sign_pub_hex = hex::encode(member.ik_sign_pub),
                                             .role = member.role,
                                             .joined_epoch = member.joined_epoch,
                                             .joined_at_ms = member.joined_at_ms,
                                             .is_self = member.peer_id == me});
  }
  // Runs once the list is complete, so the join-time order of the query is not what callers should
  // count on.
  sort_members(summary.members);
  return std::optional<SpaceSummary>(std::move(summary));
}

StoreResult<SpaceSummary> require_space(ChatVault& vault, std::string_view space_id) {
  auto space = get_space(vault, space_id);
  if (!space) {
    return std::unexpected(std::move(space.error()));
  }
  // The outer result carries read failures, passed on unchanged; the inner optional is empty for
  // an absent workspace, and only that becomes the not-found error.
  if (!*space) {
    return std::unexpected(space_not_found(space_id));
  }
  return std::move(**space);
}

// Works in two passes: the channel rows first, then one message query per channel. The `spaces`
// table is not consulted, so an unknown workspace gives an empty list and not an error.
StoreResult<std::vector<SpaceChannelSummary>> list_space_channels(ChatVault& vault, std::string_view space_id) {
  auto material = unlocked(vault);
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  // A reference into the unlocked material, so `material` must stay in scope until the last
  // preview has been opened.
  const crypto::VaultKey& key = (*material)->vault_key;
  std::vector<SpaceChannelSummary> channels;
  auto listed = for_each_row(
      vault,
      "SELECT channel_id, space_id, name, topic, write_policy, unread_count, created_at_ms, created_by, "
      "disappearing_ttl_secs FROM space_channels WHERE space_id = ?1 ORDER BY created_at_ms ASC",
      [&](RowReader& row) -> StoreResult<void> {
        // Both message fields start as null and are filled by the second pass. A negative stored
        // lifetime comes out of `as_unsigned` as 0.
        channels.push_back(SpaceChannelSummary{.channel_id = row.text(0),
                                               .space_id = row.text(1),
                                               .name = row.text(2),
                                               .topic = row.text(3),
                                               .write_policy = read_write_policy(row.text(4)),
                                               .unread_count = as_u32(row.int64(5)),
                                               .created_at_ms = row.int64(6),
                                               .created_by = row.text(7),
                                               .last_message_preview = std::nullopt,
                                               .last_message_at_ms = std::nullopt,
                                               .disappearing_ttl_secs = as_unsigned(row.int64(8))});
        return {};
      },
      space_id);
  if (!listed) {
    return std::unexpected(std::move(listed.error()));
  }
  for (auto& channel : channels) {
    struct Newest {
      std::string id;
      std::vector<std::uint8_t> body;
      std::int64_t sent_at_ms;
    };
    // The `thread_root_id IS NULL` condition keeps replies out. With top-level messages at 100 and
    // 200 and a reply at 300, the one at 200 is chosen. Nothing breaks a tie, so of two messages
    // with the same newest time either may be returned.
    auto newest = sql::query_optional(
        vault.connection(),
        "SELECT id, body_ciphertext, sent_at_ms FROM space_messages WHERE space_id = ?1 AND channel_id = ?2 "
        "AND thread_root_id IS NULL ORDER BY sent_at_ms DESC LIMIT 1",
        [](RowReader& row) { return Newest{row.text(0), row.blob(1), row.int64(2)}; }, channel.space_id,
        channel.channel_id);
    if (!newest) {
      return std::unexpected(std::move(newest.error()));
    }
    // A channel with no top-level message keeps both its preview and its time null.
    if (!*newest) {
      continue;
    }
    // Set before the text is opened, so that a message whose body does not open still dates the
    // channel.
    channel.last_message_at_ms = (*newest)->sent_at_ms;
    // The associated data is rebuilt from the message, workspace and channel ids. It has to match
    // what the body was sealed with, otherwise opening fails even with the right key.
    auto text = open_sealed_text(
        key, space_message_associated_data((*newest)->id, channel.space_id, channel.channel_id), (*newest)->body);
    // A failure is dropped on purpose of the result: one unreadable body costs its own preview,
    // not the whole channel list.
    if (text) {
      channel.last_message_preview = std::move(*text);
    }
  }
  return channels;
}

// Reads only plain columns, so it needs neither the vault key nor the message table. Local state
// such as unread counts is not part of these records.
StoreResult<std::vector<SpaceChannelMeta>> list_space_channel_metas(ChatVault& vault, std::string_view space_id) {
  std::vector<SpaceChannelMeta> channels;
  auto listed = for_each_row(
      vault,
      "SELECT channel_id, name, topic, write_policy, created_at_ms, created_by FROM space_channels "
      "WHERE space_id = ?1 ORDER BY created_at_ms ASC",
      [&](RowReader& row) -> StoreResult<void> {
        channels.push_back(SpaceChannelMeta{.channel_id = row.text(0),
                                            .name = row.text(1),
                                            .topic = row.text(2),
                                            .write_policy = read_write_policy(row.text(3)),
                                            .created_at_ms = row.int64(4),
                                            .created_by = row.text(5)});
        return {};
      },
      space_id);
  if (!listed) {
    return std::unexpected(std::move(listed.error()));
  }
  return channels;
}

namespace {

// Member records from `query` (its columns those of `space_members`, in
// the order below), by the bound `args`.
template <class... Args>
StoreResult<std::vector<SpaceMemberRecord>> read_member_records(ChatVault& vault, std::string_view query,
                                                                const Args&... args) {
  std::vector<SpaceMemberRecord> members;
  auto listed = for_each_row(
      vault, query,
      [&](RowReader& row) -> StoreResult<void> {
        SpaceMemberRecord member;
        member.peer_id = row.text(0);
        member.display_name = row.text(1);
        // The blobs are held in locals because their length is not known yet; `copy_key` moves
        // them into the fixed-size arrays once it has been checked.
        const auto sign = row.blob(2);
        const auto dh = row.blob(3);
        member.role = read_space_role(row.text(4));
        member.joined_epoch = read_epoch(row.int64(5));
        member.joined_at_ms = row.int64(6);
        // Tested before the keys, since a column that failed to read could otherwise be reported
        // as a key of the wrong length.
        if (row.failure()) {
          return {};  // reported by the loop
        }
        // Returning an error from the callback fails the whole read, so a caller never receives a
        // member list with the bad row silently missing. The length reported is the smaller of the
        // two: 32 and 31 give 31.
        if (!copy_key(sign, member.ik_sign_pub) || !copy_key(dh, member.ik_dh_pub)) {
          return std::unexpected(StoreError(crypto::CryptoError(
              crypto::CryptoError::InvalidKeyLength{.expected = 32, .actual = std::min(sign.size(), dh.size())})));
        }
        members.push_back(std::move(member));
        return {};
      },
      args...);
  if (!listed) {
    return std::unexpected(std::move(listed.error()));
  }
  return members;
}

}  // namespace

// Reads the current membership. An unknown workspace gives an empty list, as only `space_members`
// is queried.
StoreResult<std::vector<SpaceMemberRecord>> list_space_member_records(ChatVault& vault, std::string_view space_id) {
  return read_member_records(
      vault,
      "SELECT peer_id, display_name, ik_sign_pub, ik_dh_pub, role, joined_epoch, joined_at_ms FROM space_members "
      "WHERE space_id = ?1 ORDER BY joined_at_ms ASC",
      space_id);
}

// Same columns as the current list, taken from the per-epoch table. The epoch is not checked
// against the workspace, so one that has no rows simply yields an empty list.
StoreResult<std::vector<SpaceMemberRecord>> list_space_member_records_at(ChatVault& vault, std::string_view space_id,
                                                                         std::uint64_t epoch) {
  return read_member_records(
      vault,
      "SELECT peer_id, display_name, ik_sign_pub, ik_dh_pub, role, joined_epoch, joined_at_ms FROM space_epoch_members "
      "WHERE space_id = ?1 AND epoch = ?2 ORDER BY joined_at_ms ASC",
      space_id, as_db_int(epoch));
}

// Uses the list reader for a single record so that the 32-byte key rule holds here too; a departed
// member with a bad key is an error, not an absence.
StoreResult<std::optional<SpaceMemberRecord>> find_departed_member_record(ChatVault& vault,
                                                                         std::string_view space_id,
                                                                         std::string_view peer_id) {
  auto found = read_member_records(
      vault,
      "SELECT peer_id, display_name, ik_sign_pub, ik_dh_pub, role, joined_epoch, joined_at_ms FROM space_departures "
      "WHERE space_id = ?1 AND peer_id = ?2",
      space_id, peer_id);
  if (!found) {
    return std::unexpected(std::move(found.error()));
  }
  // `front()` below is undefined on an empty vector, so this check has to come first.
  if (found->empty()) {
    return std::optional<SpaceMemberRecord>{};
  }
  return std::optional<SpaceMemberRecord>(std::move(found->front()));
}

// Takes just the settings row, through the same query as `get_space`, so a removed workspace is an
// error here. Channels and members are not included; they have their own readers.
StoreResult<SpaceMetadata> build_space_metadata(ChatVault& vault, std::string_view space_id) {
  auto row = read_space_row(vault, space_id);
  if (!row) {
    return std::unexpected(std::move(row.error()));
  }
  if (!*row) {
    return std::unexpected(space_not_found(space_id));
  }
  return SpaceMetadata{.space_id = std::move((*row)->space_id),
                       .name = std::move((*row)->name),
                       .description = std::move((*row)->description),
                       .transport_policy = read_transport_policy((*row)->transport_policy),
                       .relay_url = std::move((*row)->relay_url),
                       .allow_lan_hybrid = (*row)->allow_lan_hybrid != 0,
                       .epoch = read_epoch((*row)->current_epoch),
                       .created_at_ms = (*row)->created_at_ms,
                       .created_by = std::move((*row)->created_by)};
}

// Matches on both ids, so a channel that exists in another workspace is reported as not found.
StoreResult<ChannelWritePolicy> get_channel_write_policy(ChatVault& vault, std::string_view space_id,
                                                         std::string_view channel_id) {
  auto policy = sql::query_optional(
      vault.connection(), "SELECT write_policy FROM space_channels WHERE space_id = ?1 AND channel_id = ?2",
      [](RowReader& row) { return row.text(0); }, space_id, channel_id);
  if (!policy) {
    return std::unexpected(std::move(policy.error()));
  }
  if (!*policy) {
    return std::unexpected(channel_not_found(channel_id));
  }
  return read_write_policy(**policy);
}

// Looks only at the member row of the unlocked identity. A missing workspace and a workspace the
// user has no row in therefore give the same error.
StoreResult<SpaceRole> require_my_space_role(ChatVault& vault, std::string_view space_id) {
  auto material = unlocked(vault);
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  auto role = sql::query_optional(
      vault.connection(), "SELECT role FROM space_members WHERE space_id = ?1 AND peer_id = ?2",
      [](RowReader& row) { return row.text(0); }, space_id, (*material)->peer_id);
  if (!role) {
    return std::unexpected(std::move(role.error()));
  }
  if (!*role) {
    return std::unexpected(space_not_found(space_id));
  }
  return read_space_role(**role);
}

StoreResult<std::uint64_t> get_space_epoch_num(ChatVault& vault, std::string_view space_id) {
  auto epoch = sql::query_optional(
      vault.connection(), "SELECT current_epoch FROM spaces WHERE space_id = ?1",
      [](RowReader& row) { return row.int64(0); }, space_id);
  if (!epoch) {
    return std::unexpected(std::move(epoch.error()));
  }
  if (!*epoch) {
    return std::unexpected(space_not_found(space_id));
  }
  // `read_epoch` lifts a stored 0 to 1, which keeps the lower bound that callers rely on.
  return read_epoch(**epoch);
}

// The update list leaves out `joined_at_ms`, which is how an existing member keeps the first join
// time while `joined_epoch`, role, name and keys are overwritten. Members are listed by that time,
// so adding it to the list would reorder them. The conflict clause needs a unique key on
// `space_id` and `peer_id`.
StoreResult<void> upsert_space_member_row(ChatVault& vault, std::string_view space_id,
                                          const SpaceMemberRecord& member) {
  return sql::execute(vault.connection(),
                      "INSERT INTO space_members (space_id, peer_id, display_name, ik_sign_pub, ik_dh_pub, role, "
                      "joined_epoch, joined_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
                      "ON CONFLICT(space_id, peer_id) DO UPDATE SET display_name = excluded.display_name, "
                      "ik_sign_pub = excluded.ik_sign_pub, ik_dh_pub = excluded.ik_dh_pub, role = excluded.role, "
                      "joined_epoch = excluded.joined_epoch",
                      space_id, member.peer_id, member.display_name,
                      std::span<const std::uint8_t>(member.ik_sign_pub),
                      std::span<const std::uint8_t>(member.ik_dh_pub), crypto::group::name_of(member.role),
                      as_db_int(member.joined_epoch), member.joined_at_ms);
}

// The epoch is stored as given, without comparing it to the one already there, so callers must
// apply epochs in order. With 7 seen ahead, moving to 5 keeps the 7 and moving to 7 resets it to
// 0; `stranded_epoch` follows the same rule. An unknown workspace matches no row and still counts
// as success.
StoreResult<void> update_space_epoch_header(ChatVault& vault, std::string_view space_id, std::uint64_t epoch,
                                            std::string_view confirmation_tag_short) {
  // Reaching the newest epoch seen ahead puts the device back in step.
  return sql::execute(vault.connection(),
                      "UPDATE spaces SET current_epoch = ?2, confirmation_tag_short = ?3, "
                      "ahead_epoch_seen = CASE WHEN ahead_epoch_seen > ?2 THEN ahead_epoch_seen ELSE 0 END, "
                      "stranded_epoch = CASE WHEN stranded_epoch > ?2 THEN stranded_epoch ELSE 0 END "
                      "WHERE space_id = ?1",
                      space_id, as_db_int(epoch), confirmation_tag_short);
}

}  // namespace quorvane::store::space
