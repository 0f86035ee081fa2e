#pragma once
// The network screen's commands: the status, probing a relay the user typed
// in, searching the main relay's directory, and starting or stopping the
// in-app relay (optionally making it the profile's own relay).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "app/commands/command_bodies.hpp"
#include "app/commands/network_options.hpp"
#include "net/relay_bodies.hpp"

namespace quorvane::app::commands {

inline constexpr std::string_view kNoDirectoryRelay = "No Zero-Knowledge Server URL is configured.";

// The answer of a relay probe; absent values are written as null.
struct RelayProbeDto {
  bool ok = false;
  std::optional<std::string> resolved_url;
  std::optional<std::uint64_t> latency_ms;
  std::optional<std::uint16_t> status_code;
  // "auth_required", "route_not_deployed", "server_error", "invalid_url" or "unreachable".
  std::optional<std::string> error_kind;
  std::optional<net::RelayHealthResponse> health;
  std::optional<std::string> error;

  static constexpr std::string_view json_name = "RelayProbeDto";
  static constexpr auto json_fields() {
    using R = RelayProbeDto;
    return std::tuple{json::field("ok", &R::ok),
                      json::field("resolved_url", &R::resolved_url),
                      json::field("latency_ms", &R::latency_ms),
                      json::field("status_code", &R::status_code),
                      json::field("error_kind", &R::error_kind),
                      json::field("health", &R::health),
                      json::field("error", &R::error)};
  }
};

CommandResult get_network_status(const CommandContext& context, NoArgs args);
boost::asio::awaitable<CommandResult> test_relay_server(TestRelayServer::Args args, net::RelayClientConfig config);
boost::asio::awaitable<CommandResult> search_server_directory(CommandContext context, SearchServerDirectory::Args args,
                                                              net::RelayClientConfig config);
boost::asio::awaitable<CommandResult> start_embedded_relay(CommandContext context, StartEmbeddedRelay::Args args,
                                                           EmbeddedRelaySettings settings);
CommandResult stop_embedded_relay(const CommandContext& context, NoArgs args);

void install_network_commands(CommandBodies& bodies, const NetworkCommandOptions& options);

}  // namespace quorvane::app::commands
