#pragma once
// One-to-one calls run in the page; the native side carries their signals
// to the peer, end-to-end encrypted, and keeps the local call log.

#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/commands/command_bodies.hpp"

namespace quorvane::app::commands {

boost::asio::awaitable<CommandResult> send_call_signal(CommandContext context, SendCallSignal::Args args);

// Stores a finished or missed call as a local entry of the conversation;
// it is never sent and no event announces it.
std::expected<store::StoredMessage, std::string> record_call_log(AppState& state, std::string peer_id,
                                                                 std::string direction, std::string media,
                                                                 std::string outcome, std::uint64_t duration_secs);

void install_call_commands(CommandBodies& bodies);

}  // namespace quorvane::app::commands
