/*
 * Carries out the page's commands for creating, unlocking and configuring the vault and for
 * topping up its one-time prekeys. Setting values are checked first, then the vault is changed
 * through `with_vault`, and the first error ends the command with its text. After a successful
 * set-up, unlock or settings change, `sync_transports` brings the transports in line with what the
 * vault now holds, so it has to come after the vault step. The prekey command instead copies what
 * it needs out of the vault and then contacts the relay itself. The answer in each case is the
 * profile summary.
 */
#include "app/commands/setup_commands.hpp"

#include <utility>

#include "app/commands/settings_checks.hpp"
#include "app/commands/vault_access.hpp"
#include "app/transports.hpp"
#include "common/text.hpp"
#include "net/relay_http_client.hpp"
#include "store/moved_vault.hpp"

namespace quorvane::app::commands {

namespace {

// The first failing check of the given settings, if any.
template <class... Checks>
std::optional<std::string> first_refusal(Checks... checks) {
  // The checks have all run by now, as they are the arguments; the fold goes through their results
  // from left to right. With a bad name and a bad token, the caller that lists the name first
  // reports the name.
  std::optional<std::string> refusal;
  auto take = [&](const SettingCheck& check) {
    if (!refusal && !check) refusal = check.error();
  };
  (take(checks), ...);
  return refusal;
}

// Everything a bundle registration needs, copied out of the vault so the
// relay is contacted without the vault lock.
struct Republication {
  std::vector<crypto::PublicOneTimePreKey> one_time_prekeys;
  crypto::IdentityKeyPair identity;
  crypto::PreKeyBundle bundle;
  // Holds the address and token for the connection, and also the profile summary that the command
  // answers with.
  MainRelayAccess relay;
};

// Runs entirely inside one vault access and stops at the first error. The test for a moved vault
// has to stay ahead of the replenishing, so that a vault that has moved away gets no new keys.
store::StoreResult<Republication> top_up_prekeys(store::ChatVault& vault) {
  // Keys published from here would take the place of those the device the
  // vault moved to has at the relay.
  if (auto here = store::refuse_if_moved_away(vault); !here) return std::unexpected(std::move(here.error()));
  auto prekeys = vault.replenish_opks(store::ChatVault::kOpkTarget);
  if (!prekeys) return std::unexpected(std::move(prekeys.error()));
  auto material = vault.require_unlocked();
  if (!material) return std::unexpected(std::move(material.error()));
  // Copied out of the unlocked material, because the result is used after the vault access has
  // ended.
  crypto::IdentityKeyPair identity = (*material)->identity;
  auto bundle = vault.build_public_bundle(false);
  if (!bundle) return std::unexpected(std::move(bundle.error()));
  auto relay = read_main_relay_access(vault);
  if (!relay) return std::unexpected(std::move(relay.error()));
  return Republication{std::move(*prekeys), std::move(identity), std::move(*bundle), std::move(*relay)};
}

}  // namespace

// Creates the identity in this order: check the values, make sure no identity exists, settle the
// relay address (starting the in-app relay if asked), write the vault, then sync the transports.
// The address must be settled before the write, as it is stored with the identity.
boost::asio::awaitable<CommandResult> initialize_vault(CommandContext context, InitializeVault::Args args,
                                                       NetworkCommandOptions options) {
  AppState& state = context.state;
  if (auto refusal = first_refusal(check_display_name(args.display_name), check_relay_url(args.relay_url),
                                   check_relay_token(args.relay_token))) {
    co_return std::unexpected(std::move(*refusal));
  }
  // A second set-up would start a relay and then meet the store's refusal;
  // it is refused here first, before anything starts.
  auto status = with_vault(state, [](store::ChatVault& vault) { return vault.status(); });
  if (!status) co_return std::unexpected(std::move(status.error()));
  if (status->initialized) co_return std::unexpected(std::string(kAlreadyInitialized));

  const store::TransportMode mode = args.transport_mode.value_or(store::TransportMode::ServerOnly);
  std::optional<std::string> relay_url;
  if (args.relay_url) {
    // A blank address counts as none given, so the default can still take its place below.
    if (std::string trimmed = text::trim(*args.relay_url); !trimmed.empty()) relay_url = std::move(trimmed);
  }
  // The in-app relay's loopback address replaces any address that was given. Without it, a given
  // address wins and the default fills a gap, except in `LanOnly` mode, where the address stays
  // unset.
  if (args.start_embedded_server.value_or(false)) {
    auto started = start_embedded_relay_server(state, context.executor, options.setup_relay_port, args.relay_token,
                                               options.embedded_relay);
    if (!started) co_return std::unexpected(std::move(started.error()));
    relay_url = std::move(started->loopback_url);
  } else if (!relay_url && mode != store::TransportMode::LanOnly) {
    relay_url = options.default_relay_url;
  }

  store::SettingsUpdate settings;
  settings.transport_mode = mode;
  settings.relay_url = relay_url;
  // Without a token the setting is explicitly cleared, unlike in `update_settings`, where an
  // absent token leaves the field of the update unset.
  if (args.relay_token) {
    settings.relay_token = store::SetRelayToken{*args.relay_token};
  } else {
    settings.relay_token = store::ClearRelayToken{};
  }
  settings.server_discoverable = true;
  // Identity and settings are written in one vault access. The summary comes from the second step,
  // so the answer and the log line below show the chosen mode.
  auto summary = with_vault(state, [&](store::ChatVault& vault) -> store::StoreResult<store::LocalProfileSummary> {
    auto created =
        vault.initialize_identity(args.display_name, optional_view(args.passphrase), optional_view(relay_url));
    if (!created) return std::unexpected(std::move(created.error()));
    return vault.update_settings(settings);
  });
  if (!summary) co_return std::unexpected(std::move(summary.error()));

  state.log(fmt::format("Created encrypted identity {} (mode={})", summary->peer_id,
                        store::to_text(summary->transport_mode)));
  co_await sync_transports(state, *context.events);
  co_return json::to_value(*summary);
}

// A failed unlock returns before the transports are touched.
boost::asio::awaitable<CommandResult> unlock_vault(CommandContext context, UnlockVault::Args args) {
  AppState& state = context.state;
  auto summary =
      with_vault(state, [&](store::ChatVault& vault) { return vault.unlock(optional_view(args.passphrase)); });
  if (!summary) co_return std::unexpected(std::move(summary.error()));
  state.log(fmt::format("Vault unlocked for {}", summary->peer_id));
  co_await sync_transports(state, *context.events);
  co_return json::to_value(*summary);
}

boost::asio::awaitable<CommandResult> update_settings(CommandContext context, UpdateSettings::Args args) {
  AppState& state = context.state;
  // This must come before the moves below, since the checks read the same arguments that are moved
  // from there.
  if (auto refusal = first_refusal(check_display_name(args.display_name), check_relay_url(args.relay_url),
                                   check_relay_token(args.relay_token),
                                   check_embedded_relay_port(args.embedded_relay_port))) {
    co_return std::unexpected(std::move(*refusal));
  }
  store::SettingsUpdate settings;
  settings.display_name = std::move(args.display_name);
  settings.transport_mode = args.transport_mode;
  settings.relay_url = std::move(args.relay_url);
  // Clearing wins over a token sent along with it: `clear_relay_token` true with token `abc` ends
  // up cleared. If neither is given, `relay_token` stays unset in the update.
  if (args.clear_relay_token.value_or(false)) {
    settings.relay_token = store::ClearRelayToken{};
  } else if (args.relay_token) {
    settings.relay_token = store::SetRelayToken{std::move(*args.relay_token)};
  }
  settings.server_discoverable = args.server_discoverable;
  settings.lan_enabled = args.lan_enabled;
  settings.embedded_relay_port = args.embedded_relay_port;

  auto summary = with_vault(state, [&](store::ChatVault& vault) { return vault.update_settings(settings); });
  if (!summary) co_return std::unexpected(std::move(summary.error()));
  state.log(fmt::format("Settings updated (mode={}); refreshing transports", store::to_text(summary->transport_mode)));
  co_await sync_transports(state, *context.events);
  co_return json::to_value(*summary);
}

// Tops up the keys in the vault, then offers them to the relay. Only the vault step can fail the
// command; a relay that cannot be reached or refuses the bundle does not change the answer.
boost::asio::awaitable<CommandResult> replenish_prekeys(CommandContext context, NoArgs,
                                                        NetworkCommandOptions options) {
  AppState& state = context.state;
  auto copied = with_vault(state, top_up_prekeys);
  if (!copied) co_return std::unexpected(std::move(copied.error()));

  // Refers into `copied`, which lives in the coroutine's frame, so it stays valid across the
  // awaits below and until the answer is built.
  const store::LocalProfileSummary& summary = copied->relay.summary;
  // With `LanOnly` or a blank address there is no relay to register with, and the command ends
  // after the local top-up.
  if (summary.transport_mode != store::TransportMode::LanOnly && !text::trim(summary.relay_url).empty()) {
    // Best effort: the top-up itself is what the user asked for.
    auto connected =
        co_await net::RelayHttpClient::connect_auto(summary.relay_url, copied->relay.token, options.relay_client);
    if (connected) {
      (void)co_await connected->client.register_bundle(copied->identity, copied->bundle, copied->one_time_prekeys,
                                                       summary.server_discoverable);
    }
  }
  state.log("Replenished One-Time Pre-Keys (24 active)");
  co_return json::to_value(summary);
}

// The options are captured by value because the bodies outlive this call and its reference. The
// lambdas are not coroutines themselves: they hand the options on as a by-value parameter, so a
// running command does not depend on the lambda's captures.
void install_setup_commands(CommandBodies& bodies, const NetworkCommandOptions& options) {
  bodies.body<InitializeVault>() = [options](CommandContext context, InitializeVault::Args args) {
    return initialize_vault(std::move(context), std::move(args), options);
  };
  bodies.body<UnlockVault>() = unlock_vault;
  bodies.body<UpdateSettings>() = update_settings;
  bodies.body<ReplenishPrekeys>() = [options](CommandContext context, NoArgs args) {
    return replenish_prekeys(std::move(context), args, options);
  };
}

}  // namespace quorvane::app::commands
