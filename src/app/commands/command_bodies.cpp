#include "app/commands/command_bodies.hpp"

#include "app/commands/backup_commands.hpp"
#include "app/commands/space_command_frame.hpp"
#include "app/commands/vault_commands.hpp"

namespace quorvane::app::commands {

std::string unavailable_text(std::string_view command) {
  return fmt::format("command {} is not available yet", command);
}

CommandBodies default_command_bodies() {
  CommandBodies bodies;
  install_vault_commands(bodies);
  install_backup_commands(bodies);
  install_space_commands(bodies);
  return bodies;
}

}  // namespace quorvane::app::commands
