#pragma once
// The user's own changes to channel messages after posting: editing an own
// message, deleting (own, or anybody's as moderator or above) and toggling
// reactions. Each change is written locally first, then signed and fanned
// out; the writes land together or not at all.

#include <string_view>
#include <vector>

#include "store/space/space_models.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store::space {

// "Edited text cannot be empty" for a blank text; "Only the original author
// can edit a workspace message" for any other message than an own, not
// deleted one of the channel.
StoreResult<std::vector<OutgoingSpaceEnvelope>> edit_space_message(ChatVault& vault, std::string_view space_id,
                                                                   std::string_view channel_id,
                                                                   std::string_view message_id,
                                                                   std::string_view new_text);

// Turns the message into a tombstone and removes its attachment.
StoreResult<std::vector<OutgoingSpaceEnvelope>> delete_space_message(ChatVault& vault, std::string_view space_id,
                                                                     std::string_view channel_id,
                                                                     std::string_view message_id);

struct SpaceReactionToggle {
  bool active = false;  // the reaction is present afterwards
  std::vector<OutgoingSpaceEnvelope> envelopes{};
};

// Adds the user's reaction with the (trimmed) emoji, or removes it when present.
StoreResult<SpaceReactionToggle> toggle_space_reaction(ChatVault& vault, std::string_view space_id,
                                                       std::string_view channel_id, std::string_view message_id,
                                                       std::string_view emoji);

}  // namespace quorvane::store::space
