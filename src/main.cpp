// The Quorvane desktop program.
#include "app/application.hpp"
#include "shell/program/program.hpp"

int main(int argc, char** argv) {
  return quorvane::shell::run_program(argc, argv, [](std::shared_ptr<quorvane::app::EventEmitter> events) {
    return quorvane::app::Application::start(quorvane::app::options_from_environment(), std::move(events));
  });
}
