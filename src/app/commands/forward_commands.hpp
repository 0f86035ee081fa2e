#pragma once
// Forwarding a message (its text and attachment) as a new message of the
// user to a contact or a workspace channel, and the local stars.

#include <boost/asio/awaitable.hpp>

#include "app/commands/command_bodies.hpp"

namespace quorvane::app::commands {

inline constexpr std::uint32_t kStarredListLimit = 200;

boost::asio::awaitable<CommandResult> forward_message(CommandContext context, ForwardMessage::Args args);
CommandResult toggle_starred_message(const CommandContext& context, ToggleStarredMessage::Args args);
CommandResult list_starred_messages(const CommandContext& context, NoArgs args);

void install_forward_commands(CommandBodies& bodies);

}  // namespace quorvane::app::commands
