#include "app/commands/command_bodies.hpp"

#include "app/commands/archive_commands.hpp"
#include "app/commands/call_commands.hpp"
#include "app/commands/conversation_commands.hpp"
#include "app/commands/forward_commands.hpp"
#include "app/commands/send_commands.hpp"
#include "app/commands/vault_commands.hpp"

namespace quorvane::app::commands {

std::string unavailable_text(std::string_view command) {
  return fmt::format("command {} is not available yet", command);
}

CommandBodies default_command_bodies() {
  CommandBodies bodies;
  install_vault_commands(bodies);
  install_send_commands(bodies);
  install_conversation_commands(bodies);
  install_forward_commands(bodies);
  install_archive_commands(bodies);
  install_call_commands(bodies);
  return bodies;
}

}  // namespace quorvane::app::commands
