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
// {} are the peer id of the bundle the endpoint served and the endpoint its
// own beacon announces.
inline constexpr std::string_view kLanPeerAnnouncedElsewhere =
    "LAN peer {} announces itself at {}, not at this endpoint";
// {} are the peer id of the bundle the endpoint served and the peer whose
// beacon announces that endpoint.
inline constexpr std::string_view kLanEndpointOfAnotherPeer =
    "LAN peer {} is not at this endpoint: LAN peer {} announces it";

CommandResult list_contacts(const CommandContext& context, NoArgs args);
CommandResult add_contact_by_invite(const CommandContext& context, AddContactByInvite::Args args);
boost::asio::awaitable<CommandResult> add_contact_by_peer_id(CommandContext context, AddContactByPeerId::Args args,
                                                             net::RelayClientConfig config);
// The endpoint comes from the discovered peers or from the user. Any host
// can serve a copy of someone's bundle, so the discovered beacons have the
// last word: the bundle is refused, storing nothing, when its peer's own
// fresh beacon announces another endpoint (kLanPeerAnnouncedElsewhere) or,
// with no fresh beacon of its own, when another peer announces this one
// (kLanEndpointOfAnotherPeer). An endpoint nothing contradicts is taken.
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
