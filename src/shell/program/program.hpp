#pragma once
// The `quorvane` executable's whole run: options, start-up in its fixed
// order, the window or the loopback bridge, and the exit work. `main` only
// says which application to start, so test hosts can run the same program
// around a stand-in application.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "app/application.hpp"
#include "shell/webkit/webkit_window.hpp"

namespace quorvane::shell {

// Starts the application with the shell's event emitter; the error follows
// "failed to initialize Quorvane engine: ".
using StartApplication = std::function<std::expected<std::unique_ptr<app::Application>, std::string>(
    std::shared_ptr<app::EventEmitter> events)>;

// Runs the program; returns the process's exit status (101 for a failed start).
//   quorvane             the window
//   quorvane --bridge    the page over the loopback bridge, until SIGINT or SIGTERM
//   quorvane --version   the product name and version
int run_program(int argc, char** argv, const StartApplication& start, WindowHooks hooks = {});

}  // namespace quorvane::shell
