#include "app/commands/command_bodies.hpp"

namespace quorvane::app::commands {

std::string unavailable_text(std::string_view command) {
  return fmt::format("command {} is not available yet", command);
}

CommandBodies default_command_bodies() {
  CommandBodies bodies;
  return bodies;
}

}  // namespace quorvane::app::commands
