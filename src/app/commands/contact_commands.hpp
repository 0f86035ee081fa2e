#pragma once
// The contact list's commands: listing, adding from an invite link, by
// peer id through the profile's relay or from a LAN peer's endpoint,
// renaming, the four flags, deleting and the Note to Self conversation.
// Adding stores the verified bundle only: no message, no event, no
// transport restart.

#include <boost/asio/awaitable.hpp>

#include "app/commands/command_bodies.hpp"
#include "app/commands/network_options.hpp"

namespace quorvane::app::commands {

inline constexpr std::string_view kNoContactRelay = "Relay server URL is not configured yet.";
// {} is the peer id of the bundle the endpoint served.
inline constexpr std::string_view kLanEndpointNotAnnounced =
    "LAN peer {} does not announce this endpoint; add it once it is listed among the discovered LAN peers";

CommandResult list_contacts(const CommandContext& context, NoArgs args);
CommandResult add_contact_by_invite(const CommandContext& context, AddContactByInvite::Args args);
boost::asio::awaitable<CommandResult> add_contact_by_peer_id(CommandContext context, AddContactByPeerId::Args args,
                                                             net::RelayClientConfig config);
// A contact's LAN endpoint comes only from its own signed beacon: the bundle
// is taken only when its peer is discovered at that very endpoint, else the
// answer is kLanEndpointNotAnnounced and nothing is stored.
boost::asio::awaitable<CommandResult> add_contact_from_lan(CommandContext context, AddContactFromLan::Args args,
                                                           net::LanClientTiming timing);
CommandResult delete_contact(const CommandContext& context, DeleteContact::Args args);
CommandResult rename_contact(const CommandContext& context, RenameContact::Args args);
CommandResult set_contact_verified(const CommandContext& context, SetContactVerified::Args args);
CommandResult set_contact_muted(const CommandContext& context, SetContactMuted::Args args);
CommandResult set_contact_pinned(const CommandContext& context, SetContactPinned::Args args);
CommandResult set_contact_blocked(const CommandContext& context, SetContactBlocked::Args args);
CommandResult open_self_notes(const CommandContext& context, NoArgs args);

void install_contact_commands(CommandBodies& bodies, const NetworkCommandOptions& options);

}  // namespace quorvane::app::commands
