#pragma once
// Set-up, unlock, settings and the pre-key top-up. The first three end by
// restarting the client transports and answer only after that; the top-up
// republishes the bundle to the main relay itself.

#include <boost/asio/awaitable.hpp>

#include "app/commands/command_bodies.hpp"
#include "app/commands/network_options.hpp"

namespace quorvane::app::commands {

inline constexpr std::string_view kAlreadyInitialized =
    "This profile already has an identity; unlock the vault instead";

boost::asio::awaitable<CommandResult> initialize_vault(CommandContext context, InitializeVault::Args args,
                                                       NetworkCommandOptions options);
boost::asio::awaitable<CommandResult> unlock_vault(CommandContext context, UnlockVault::Args args);
boost::asio::awaitable<CommandResult> update_settings(CommandContext context, UpdateSettings::Args args);
boost::asio::awaitable<CommandResult> replenish_prekeys(CommandContext context, NoArgs args,
                                                        NetworkCommandOptions options);

void install_setup_commands(CommandBodies& bodies, const NetworkCommandOptions& options);

}  // namespace quorvane::app::commands
