#pragma once
// The application behind the shell's interface: the state, the run time
// (an io_context on a small thread pool) and the dispatcher. Tests build it
// with their own bodies and settings and reach the state directly.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "app/app_state.hpp"
#include "app/application.hpp"
#include "app/commands/command_bodies.hpp"

namespace quorvane::app {

struct ApplicationSettings {
  commands::CommandBodies bodies = commands::default_command_bodies();
  store::VaultOptions vault{};
  TransportSettings transports{};
  std::size_t threads = 4;
  // How long shutdown waits for the run time's tasks before it cancels the rest.
  std::chrono::milliseconds shutdown_grace{10'000};
};

class RunningApplication final : public Application {
 public:
  static std::expected<std::unique_ptr<RunningApplication>, std::string> create(
      ApplicationOptions options, std::shared_ptr<EventEmitter> events, ApplicationSettings settings = {});
  ~RunningApplication() override;

  bool dispatch(std::string_view name, CommandPayload payload, Responder& responder) override;
  void read_attachment(std::string attachment_id, AttachmentResponder responder) override;
  void shutdown() override;

  AppState& state();
  boost::asio::any_io_executor executor();

 private:
  struct Impl;
  explicit RunningApplication(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::app
