#pragma once
// Channel administration: creating, renaming, deleting channels, their
// disappearing timer and pinned messages. Owners, admins and moderators
// only; each change is announced in one signed commit and its writes land
// together or not at all.

#include <cstdint>
#include <string_view>
#include <vector>

#include "store/space/space_commits.hpp"

namespace quorvane::store::space {

struct ChannelCreated {
  SpaceSummary space{};
  SpaceChannelSummary channel{};
  std::vector<OutgoingSpaceEnvelope> envelopes{};
};

// The name is slugified ("genel" when nothing is left); never refused.
StoreResult<ChannelCreated> create_space_channel(ChatVault& vault, std::string_view space_id, std::string_view name,
                                                 std::string_view topic, ChannelWritePolicy write_policy);

// The name is trimmed, lower-cased, every character other than a letter,
// digit or '_' made '-', and '-' trimmed; "Channel name cannot be empty"
// when nothing is left.
StoreResult<SpaceChange> update_space_channel(ChatVault& vault, std::string_view space_id,
                                              std::string_view channel_id, std::string_view name,
                                              std::string_view topic, ChannelWritePolicy write_policy);

// Deletes the channel with its messages; a workspace keeps at least one channel.
StoreResult<SpaceChange> delete_space_channel(ChatVault& vault, std::string_view space_id,
                                              std::string_view channel_id);

// Sets the timer later messages of the channel get (0: none).
StoreResult<std::vector<OutgoingSpaceEnvelope>> set_channel_disappearing_timer(ChatVault& vault,
                                                                               std::string_view space_id,
                                                                               std::string_view channel_id,
                                                                               std::uint64_t ttl_secs);

// Pins or unpins a message of the channel (a deleted one stays unpinned).
StoreResult<std::vector<OutgoingSpaceEnvelope>> pin_space_message(ChatVault& vault, std::string_view space_id,
                                                                  std::string_view channel_id,
                                                                  std::string_view message_id, bool pinned);

// The channel-name rule of renaming.
std::string normalize_channel_rename(std::string_view name);

}  // namespace quorvane::store::space
