#pragma once
// Changes to a direct conversation after sending (edit, delete, react,
// disappearing timer: applied locally, then told to the peer and to the
// page), its read state, clearing, listing and the typing indicator.

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "app/commands/command_bodies.hpp"

namespace quorvane::app::commands {

// A page-supplied timer as the vault stores it: one beyond the signed range
// is held at the largest value instead of turning negative (timer off).
std::int64_t saturated_seconds(std::uint64_t seconds);

boost::asio::awaitable<CommandResult> edit_dm_message(CommandContext context, EditDmMessage::Args args);
boost::asio::awaitable<CommandResult> delete_dm_message(CommandContext context, DeleteDmMessage::Args args);
boost::asio::awaitable<CommandResult> toggle_dm_reaction(CommandContext context, ToggleDmReaction::Args args);
boost::asio::awaitable<CommandResult> set_dm_disappearing_timer(CommandContext context,
                                                                SetDmDisappearingTimer::Args args);
boost::asio::awaitable<CommandResult> mark_conversation_read(CommandContext context, MarkConversationRead::Args args);
CommandResult mark_all_conversations_read(const CommandContext& context, NoArgs args);
CommandResult clear_dm_history(const CommandContext& context, ClearDmHistory::Args args);
CommandResult list_messages(const CommandContext& context, ListMessages::Args args);
CommandResult send_typing_indicator(const CommandContext& context, SendTypingIndicator::Args args);

void install_conversation_commands(CommandBodies& bodies);

}  // namespace quorvane::app::commands
