/*
 * Turns success values into the page's compact text or into a tree, and builds the table of
 * command bodies. A new table answers unavailable_text in each row; the install calls then
 * overwrite the rows of their groups, so a command that no group installs keeps that answer.
 */
#include "app/commands/command_bodies.hpp"

#include "app/commands/archive_commands.hpp"
#include "app/commands/backup_commands.hpp"
#include "app/commands/call_commands.hpp"
#include "app/commands/contact_commands.hpp"
#include "app/commands/conversation_commands.hpp"
#include "app/commands/forward_commands.hpp"
#include "app/commands/network_commands.hpp"
#include "app/commands/network_options.hpp"
#include "app/commands/send_commands.hpp"
#include "app/commands/setup_commands.hpp"
#include "app/commands/space_command_frame.hpp"
#include "app/commands/vault_commands.hpp"

namespace quorvane::app::commands {

// Callable on an expiring value only, since text already written is moved out and not copied.
std::string CommandValue::text() && {
  if (auto* written = std::get_if<json::Compact>(&value_)) return std::move(*written).text();
  return json::dump_compact(std::get<json::Json>(value_));
}

// Written text is parsed again on each call, and operator[] goes through here too. To read several
// members, take the tree once and keep it.
json::Json CommandValue::tree() const {
  if (const auto* written = std::get_if<json::Compact>(&value_)) return json::Json::parse(written->text());
  return std::get<json::Json>(value_);
}

std::string unavailable_text(std::string_view command) {
  return fmt::format("command {} is not available yet", command);
}

CommandBodies default_command_bodies() { return default_command_bodies(NetworkCommandOptions{}); }

// The options reach only the set-up, network and contact groups.
CommandBodies default_command_bodies(const NetworkCommandOptions& options) {
  CommandBodies bodies;
  install_vault_commands(bodies);
  install_backup_commands(bodies);
  install_space_commands(bodies);
  install_setup_commands(bodies, options);
  install_network_commands(bodies, options);
  install_contact_commands(bodies, options);
  install_send_commands(bodies);
  install_conversation_commands(bodies);
  install_forward_commands(bodies);
  install_archive_commands(bodies);
  install_call_commands(bodies);
  return bodies;
}

}  // namespace quorvane::app::commands
