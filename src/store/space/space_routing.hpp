#pragma once
// What the transport side needs to route a workspace's traffic: its policy,
// its own relay and that relay's access token, the extra relays to keep
// connections to, and the members no pairwise channel can be opened to yet.
//
// A workspace relay token is bound to the relay URL it was given for
// (`relay_token_url`): another member can change the workspace's relay URL
// by a commit, and the token must never travel to a relay they chose. While
// the URL differs from the bound one, the token is reported absent.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/space/space_models.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store::space {

// A relay URL as compared and listed: white space trimmed, every trailing '/' removed.
std::string normalize_relay_url(std::string_view url);

// "space_token:{workspace}".
std::string space_token_associated_data(std::string_view space_id);

// The workspace's route, its token opened. `SpaceNotFound` without a row; a
// stored token that does not open fails the call with `Crypto`. Needs the
// unlocked vault.
StoreResult<SpaceRoutingConfig> space_routing_config(ChatVault& vault, std::string_view space_id);

// One relay a workspace names, with the token bound to it.
struct CustomSpaceRelay {
  std::string relay_url{};  // normalised
  std::optional<std::string> relay_token{};
  bool operator==(const CustomSpaceRelay&) const = default;
};

// The distinct relays of the workspaces that are not LAN-only, in table
// order; the first workspace naming a relay gives its token. A token that
// does not open is left out. Needs the unlocked vault.
StoreResult<std::vector<CustomSpaceRelay>> list_custom_space_relays(ChatVault& vault);

// The other members with neither a ratchet session nor a stored pre-key
// bundle, in join order. Needs the unlocked vault.
StoreResult<std::vector<std::string>> members_missing_pairwise_channel(ChatVault& vault, std::string_view space_id);

}  // namespace quorvane::store::space
