#pragma once
// Making, reconfiguring and leaving a whole workspace. Each operation's
// writes land together or not at all.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/space/space_commits.hpp"
#include "store/space/space_models.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store::space {

// The name a member gets when the profile has no display name.
inline constexpr std::string_view kDefaultMemberName = "QuorUser";

struct NewSpace {
  std::string name{};
  std::string description{};
  std::string first_channel_name{};  // slugified
  SpaceTransportPolicy transport_policy = SpaceTransportPolicy::ZinthoralServer;
  std::optional<std::string> relay_url{};
  std::optional<std::string> relay_token{};  // stored sealed, bound to `relay_url`
  bool allow_lan_hybrid = false;           // forced by the policy but for `custom_server`
};

// The LAN flag a policy stores: off for the maker's server, on for hybrid
// and LAN-only, as given for a custom server.
bool stored_lan_flag(SpaceTransportPolicy policy, bool given);

// Creates the workspace with its first channel, the user as owner and epoch
// 1. Sends nothing. "Workspace name cannot be empty" for a blank name.
// Needs the unlocked vault.
StoreResult<SpaceSummary> create_space(ChatVault& vault, const NewSpace& request);

struct SpaceSettings {
  std::string name{};
  std::string description{};
  SpaceTransportPolicy transport_policy = SpaceTransportPolicy::ZinthoralServer;
  std::optional<std::string> relay_url{};
  RelayTokenChange relay_token{};  // keep (monostate), clear, or set (blank clears)
  bool allow_lan_hybrid = false;
};

// Owner or admin only. The new settings (never the token) go to the other
// members in an `update_settings` commit. A kept token follows the relay
// URL the user sets here.
StoreResult<SpaceChange> update_space_settings(ChatVault& vault, std::string_view space_id,
                                               const SpaceSettings& settings);

// Announces the departure to the other members, then deletes the workspace
// with everything in it. Any member may leave.
StoreResult<std::vector<OutgoingSpaceEnvelope>> leave_or_delete_space(ChatVault& vault, std::string_view space_id);

// The display name the user appears under in workspaces.
StoreResult<std::string> local_member_name(ChatVault& vault);

}  // namespace quorvane::store::space
