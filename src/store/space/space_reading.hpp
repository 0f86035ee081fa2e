#pragma once
// Reading workspaces back: the page's summaries, channels and members, and
// the group-protocol records (members, channels, settings) that signing,
// welcomes and commits need; plus the two small row writers several
// administration operations share. Nothing is cached.
//
// `list_spaces`, `get_space`, `list_space_channels` and
// `require_my_space_role` need the unlocked vault; the others only read or
// write plain rows.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/group/model.hpp"
#include "store/space/space_models.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store::space {

// Every workspace, oldest first.
StoreResult<std::vector<SpaceSummary>> list_spaces(ChatVault& vault);
// The workspace, none when no row has the id.
StoreResult<std::optional<SpaceSummary>> get_space(ChatVault& vault, std::string_view space_id);
// As `get_space`, with no row being `SpaceNotFound`.
StoreResult<SpaceSummary> require_space(ChatVault& vault, std::string_view space_id);
// The channels, oldest first, each with its newest top-level message's text
// (null when that text does not open).
StoreResult<std::vector<SpaceChannelSummary>> list_space_channels(ChatVault& vault, std::string_view space_id);

StoreResult<std::vector<crypto::group::SpaceChannelMeta>> list_space_channel_metas(ChatVault& vault,
                                                                                   std::string_view space_id);
// Members by join time. A key column of another length than 32 fails the
// whole call with `Crypto` (InvalidKeyLength).
StoreResult<std::vector<crypto::group::SpaceMemberRecord>> list_space_member_records(ChatVault& vault,
                                                                                     std::string_view space_id);
// The members the workspace had at `epoch`, as kept when a commit moved it
// on (see space_epoch_openings.hpp); empty when none was kept.
StoreResult<std::vector<crypto::group::SpaceMemberRecord>> list_space_member_records_at(ChatVault& vault,
                                                                                        std::string_view space_id,
                                                                                        std::uint64_t epoch);
// The record a member who was removed or left had, as kept when it went
// (see space_departures.hpp); none when none is kept.
StoreResult<std::optional<crypto::group::SpaceMemberRecord>> find_departed_member_record(ChatVault& vault,
                                                                                         std::string_view space_id,
                                                                                         std::string_view peer_id);
// The member row of `peer_id` in `members`, or none.
const crypto::group::SpaceMemberRecord* find_member(const std::vector<crypto::group::SpaceMemberRecord>& members,
                                                    std::string_view peer_id);
// The settings as a welcome carries them (never the relay token).
StoreResult<crypto::group::SpaceMetadata> build_space_metadata(ChatVault& vault, std::string_view space_id);
// `ChannelNotFound` when the workspace has no such channel.
StoreResult<ChannelWritePolicy> get_channel_write_policy(ChatVault& vault, std::string_view space_id,
                                                         std::string_view channel_id);
// The local user's role; `SpaceNotFound` when the user has no member row.
StoreResult<SpaceRole> require_my_space_role(ChatVault& vault, std::string_view space_id);
// The current epoch (at least 1); `SpaceNotFound` without a row.
StoreResult<std::uint64_t> get_space_epoch_num(ChatVault& vault, std::string_view space_id);

// Inserts the member, or rewrites an existing row (its join time stays).
StoreResult<void> upsert_space_member_row(ChatVault& vault, std::string_view space_id,
                                          const crypto::group::SpaceMemberRecord& member);
// Sets the current epoch and its short confirmation tag; an epoch seen
// ahead that this one reaches is forgotten.
StoreResult<void> update_space_epoch_header(ChatVault& vault, std::string_view space_id, std::uint64_t epoch,
                                            std::string_view confirmation_tag_short);

}  // namespace quorvane::store::space
