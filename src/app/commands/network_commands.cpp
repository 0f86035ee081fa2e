/*
 * Answers the network screen's commands by combining the app state, the vault and the relay HTTP
 * client. The probe and the directory search first connect to a relay; a failed probe is still a
 * successful command whose record holds the error, while a failed search is a command error.
 * Starting the in-app relay runs in a fixed order: token check, server start, optional settings
 * update with a transport sync, then the change event and a fresh status. The installer binds each
 * body to its options.
 */
#include "app/commands/network_commands.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "app/commands/settings_checks.hpp"
#include "app/commands/vault_access.hpp"
#include "app/embedded_relay.hpp"
#include "app/transports.hpp"
#include "common/text.hpp"
#include "net/relay_http_client.hpp"

namespace quorvane::app::commands {

namespace {

// Only a relay that answered with a rejection has a status to report; for other errors status_code
// stays empty. A 401 or 403 becomes "auth_required", 404 "route_not_deployed", and every other
// rejected status, 503 as well as 400, "server_error".
RelayProbeDto failed_probe(const net::NetError& error) {
  RelayProbeDto probe;
  probe.error = error.to_string();
  if (const auto* rejected = std::get_if<net::NetError::RelayRejected>(&error.variant())) {
    probe.status_code = rejected->status;
    probe.error_kind = rejected->status == 401 || rejected->status == 403 ? "auth_required"
                       : rejected->status == 404                          ? "route_not_deployed"
                                                                          : "server_error";
  } else if (std::holds_alternative<net::NetError::InvalidEndpoint>(error.variant())) {
    probe.error_kind = "invalid_url";
  } else {
    probe.error_kind = "unreachable";
  }
  return probe;
}

}  // namespace

CommandResult get_network_status(const CommandContext& context, NoArgs) {
  return json::to_value(context.state.network_status());
}

// The arguments are taken by value because the coroutine outlives its caller's frame while it
// waits for the relay.
boost::asio::awaitable<CommandResult> test_relay_server(TestRelayServer::Args args, net::RelayClientConfig config) {
  auto connected = co_await net::RelayHttpClient::connect_auto(args.relay_url, std::move(args.relay_token),
                                                               std::move(config));
  if (!connected) {
    co_return json::to_value(failed_probe(connected.error()));
  }
  RelayProbeDto probe;
  probe.ok = true;
  probe.resolved_url = connected->client.base_url();
  probe.latency_ms = connected->elapsed_ms;
  probe.status_code = 200;
  probe.health = std::move(connected->health);
  co_return json::to_value(probe);
}

boost::asio::awaitable<CommandResult> search_server_directory(CommandContext context, SearchServerDirectory::Args args,
                                                              net::RelayClientConfig config) {
  // The summary and token are fetched from the vault before the first wait, and a vault error,
  // such as a locked vault, ends the search before the relay URL is looked at.
  auto access = with_vault(context.state, read_main_relay_access);
  if (!access) co_return std::unexpected(std::move(access.error()));
  if (text::trim(access->summary.relay_url).empty()) {
    co_return std::unexpected(std::string(kNoDirectoryRelay));
  }
  auto connected = co_await net::RelayHttpClient::connect_auto(access->summary.relay_url, std::move(access->token),
                                                               std::move(config));
  if (!connected) co_return std::unexpected(connected.error().to_string());
  auto entries = co_await connected->client.search_directory(std::move(args.query));
  if (!entries) co_return std::unexpected(entries.error().to_string());
  const std::string& own_peer_id = access->summary.peer_id;
  // The user's own entry is dropped after the search, so a query that matches only the user gives
  // an empty array, not an error.
  std::erase_if(*entries, [&](const net::DirectoryPeerEntry& entry) { return entry.peer_id == own_peer_id; });
  co_return json::to_value(*entries);
}

boost::asio::awaitable<CommandResult> start_embedded_relay(CommandContext context, StartEmbeddedRelay::Args args,
                                                           EmbeddedRelaySettings settings) {
  AppState& state = context.state;
  // Checked before anything is started, so a refused token leaves a relay that is already running
  // untouched.
  if (auto check = check_relay_token(args.access_token); !check) {
    co_return std::unexpected(std::move(check.error()));
  }
  // A missing token and a blank one both end as no token: "  " is trimmed to nothing, " tok "
  // becomes "tok".
  std::optional<std::string> token;
  if (args.access_token) {
    if (std::string trimmed = text::trim(*args.access_token); !trimmed.empty()) token = std::move(trimmed);
  }
  auto started = start_embedded_relay_server(state, context.executor, args.port, token, settings);
  // A failed start returns before the settings are written and before the event is sent.
  if (!started) co_return std::unexpected(std::move(started.error()));

  if (args.connect_self) {
    // Failures here (locked vault, poisoned lock) leave the relay running
    // and the settings as they were.
    auto stored = with_vault(state, [&](store::ChatVault& vault) {
      // The mode the profile has is kept, except that LanOnly is raised to Hybrid; a profile that
      // can't be read counts as Hybrid.
      auto current = vault.profile_summary();
      store::TransportMode mode = current ? current->transport_mode : store::TransportMode::Hybrid;
      if (mode == store::TransportMode::LanOnly) mode = store::TransportMode::Hybrid;
      store::SettingsUpdate update;
      update.transport_mode = mode;
      update.relay_url = started->loopback_url;
      // Without a token the stored one is cleared explicitly, or the profile would keep the token
      // of its former relay beside the new URL.
      if (token) {
        update.relay_token = store::SetRelayToken{*token};
      } else {
        update.relay_token = store::ClearRelayToken{};
      }
      update.embedded_relay_port = args.port;
      return vault.update_settings(update);
    });
    if (stored) {
      // Awaited before the event and the status below, so both come after the transports were
      // synced with the new settings.
      co_await sync_transports(state, *context.events);
    }
  }
  context.events->network_changed();
  co_return json::to_value(state.network_status());
}

// The profile's relay URL is left alone, even if it points to the relay being stopped. The event
// is sent also when none was running.
CommandResult stop_embedded_relay(const CommandContext& context, NoArgs) {
  context.state.stop_embedded_relay_server();
  context.events->network_changed();
  return json::to_value(context.state.network_status());
}

// The options are copied into the lambdas, so they need not outlive this call. The lambdas are no
// coroutines themselves: they pass everything by value into the coroutine, whose frame then owns
// it.
void install_network_commands(CommandBodies& bodies, const NetworkCommandOptions& options) {
  bodies.body<GetNetworkStatus>() = get_network_status;
  bodies.body<TestRelayServer>() = [config = options.relay_client](CommandContext, TestRelayServer::Args args) {
    return test_relay_server(std::move(args), config);
  };
  bodies.body<SearchServerDirectory>() = [config = options.relay_client](CommandContext context,
                                                                         SearchServerDirectory::Args args) {
    return search_server_directory(std::move(context), std::move(args), config);
  };
  bodies.body<StartEmbeddedRelay>() = [settings = options.embedded_relay](CommandContext context,
                                                                          StartEmbeddedRelay::Args args) {
    return start_embedded_relay(std::move(context), std::move(args), settings);
  };
  bodies.body<StopEmbeddedRelay>() = stop_embedded_relay;
}

}  // namespace quorvane::app::commands
