// The Quorvane desktop program.
#include "app/application.hpp"
#include "net/descriptor_limit.hpp"
#include "net/memory_release.hpp"
#include "shell/program/program.hpp"

int main(int argc, char** argv) {
  // A flood of connections must not leave the program at its peak size.
  quorvane::net::map_large_blocks_apart();
  // The in-app relay and the LAN node size their places from what is free.
  quorvane::net::raise_descriptor_limit();
  return quorvane::shell::run_program(argc, argv, [](std::shared_ptr<quorvane::app::EventEmitter> events) {
    return quorvane::app::Application::start(quorvane::app::options_from_environment(), std::move(events));
  });
}
