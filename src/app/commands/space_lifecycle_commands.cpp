// Listing, creating, reconfiguring and leaving workspaces. The three
// changing commands restart the client transports, since a workspace's
// policy and relay decide which connections run.

#include "app/commands/space_command_frame.hpp"
#include "app/relay_defaults.hpp"
#include "app/transports.hpp"
#include "common/text.hpp"
#include "store/space/space_invitation_swap.hpp"
#include "store/space/space_lifecycle.hpp"
#include "store/space/space_reading.hpp"

namespace quorvane::app::commands {

namespace {

using crypto::group::SpaceTransportPolicy;
namespace space = store::space;

inline constexpr std::string_view kDefaultFirstChannel = "genel";

// The relay URL a policy stores: the hosted relay stands in for a blank
// one where the policy needs a server; LAN-only keeps none.
std::optional<std::string> relay_url_for(SpaceTransportPolicy policy, const std::optional<std::string>& given) {
  std::string trimmed = given ? text::trim(*given) : std::string();
  switch (policy) {
    case SpaceTransportPolicy::ZinthoralServer:
    case SpaceTransportPolicy::Hybrid:
      return trimmed.empty() ? std::string(kDefaultHostedRelayUrl) : trimmed;
    case SpaceTransportPolicy::CustomServer:
      return trimmed.empty() ? std::nullopt : std::optional<std::string>(std::move(trimmed));
    case SpaceTransportPolicy::LanOnly:
      return std::nullopt;
  }
  return std::nullopt;
}

bool lan_flag_for(SpaceTransportPolicy policy, std::optional<bool> given) {
  return given.value_or(policy == SpaceTransportPolicy::Hybrid || policy == SpaceTransportPolicy::LanOnly);
}

CommandResult list_spaces(const CommandContext& context, NoArgs) {
  return to_answer(with_vault(context.state, [](store::ChatVault& vault) { return space::list_spaces(vault); }));
}

boost::asio::awaitable<CommandResult> create_space(CommandContext context, CreateSpace::Args args) {
  const SpaceTransportPolicy policy = args.transport_policy.value_or(SpaceTransportPolicy::ZinthoralServer);
  const space::NewSpace request{
      .name = std::move(args.name),
      .description = args.description.value_or(std::string()),
      .first_channel_name = args.initial_channel_name.value_or(std::string(kDefaultFirstChannel)),
      .transport_policy = policy,
      .relay_url = relay_url_for(policy, args.relay_url),
      .relay_token = std::move(args.relay_token),
      .allow_lan_hybrid = lan_flag_for(policy, args.allow_lan_hybrid)};
  auto created = with_vault(context.state, [&](store::ChatVault& vault) { return space::create_space(vault, request); });
  if (!created) {
    co_return std::unexpected(std::move(created.error()));
  }
  // The log outlives the workspace: it names it by its id alone.
  context.state.log(fmt::format("Created MLS encrypted workspace {} (policy={}, epoch={})", created->space_id,
                                crypto::group::name_of(policy), created->current_epoch));
  co_await sync_transports(context.state, *context.events);
  notify_space_updated(context, created->space_id, fmt::format("Workspace '{}' created", created->name));
  co_return json::to_value(*created);
}

boost::asio::awaitable<CommandResult> update_space_settings(CommandContext context, UpdateSpaceSettings::Args args) {
  const SpaceTransportPolicy policy = args.transport_policy;
  store::RelayTokenChange token_change;
  if (args.clear_relay_token.value_or(false)) {
    token_change = store::ClearRelayToken{};
  } else if (args.relay_token) {
    token_change = store::SetRelayToken{.token = std::move(*args.relay_token)};
  }
  const space::SpaceSettings settings{.name = std::move(args.name),
                                      .description = args.description.value_or(std::string()),
                                      .transport_policy = policy,
                                      .relay_url = relay_url_for(policy, args.relay_url),
                                      .relay_token = std::move(token_change),
                                      .allow_lan_hybrid = lan_flag_for(policy, args.allow_lan_hybrid)};
  co_await hydrate_missing_member_bundles(context.state, args.space_id);
  auto change = with_vault_kept(context.state, args.space_id, [&](store::ChatVault& vault) {
    return space::update_space_settings(vault, args.space_id, settings);
  });
  if (!change) {
    co_return std::unexpected(std::move(change.error()));
  }
  co_await sync_transports(context.state, *context.events);
  const auto delivery = co_await dispatch_space_change(context.state, change->space, std::move(change->envelopes));
  look_again_later(context.state, args.space_id);
  notify_space_updated(context, change->space.space_id, fmt::format("Settings updated ({})", change->space.name));
  co_return json::to_value(action_result(std::move(change->space), delivery));
}

// Leaving, or leaving for the invitation named: the leave notices, the
// summary the page is told, and how many members the notices were meant for
// and could not be wrapped for.
struct LeaveDone {
  std::vector<store::space::OutgoingSpaceEnvelope> notices;
  std::string summary;
  std::size_t members = 0;
  std::size_t left_out = 0;
};

store::StoreResult<LeaveDone> leave(store::ChatVault& vault, const LeaveOrDeleteSpace::Args& args) {
  auto held = space::get_space(vault, args.space_id);
  if (!held) {
    return std::unexpected(std::move(held.error()));
  }
  LeaveDone done;
  if (args.accept_invitation_from) {
    auto taken = space::leave_for_refused_invitation(vault, args.space_id, *args.accept_invitation_from);
    if (!taken) {
      return std::unexpected(std::move(taken.error()));
    }
    done.notices = std::move(taken->leave_notices);
    done.summary = std::move(taken->summary);
  } else {
    auto notices = space::leave_or_delete_space(vault, args.space_id);
    if (!notices) {
      return std::unexpected(std::move(notices.error()));
    }
    done.notices = std::move(*notices);
    done.summary = "Left workspace";
  }
  if (*held) {
    done.members = members_left_out(**held, {});
    done.left_out = members_left_out(**held, done.notices);
  }
  return done;
}

boost::asio::awaitable<CommandResult> leave_or_delete_space(CommandContext context, LeaveOrDeleteSpace::Args args) {
  co_await hydrate_missing_member_bundles(context.state, args.space_id);
  // The rows go with the store call, the route with them: read it first.
  auto route = read_space_route(context.state, args.space_id);
  auto done = with_vault(context.state, [&](store::ChatVault& vault) { return leave(vault, args); });
  if (!done) {
    co_return std::unexpected(std::move(done.error()));
  }
  // The notice leaves before the transports are rebuilt without this
  // workspace; the restart would drop what a live connection still holds.
  const auto delivery =
      co_await deliver_space_envelopes(context.state, std::move(route), std::move(done->notices), LiveHandOver::Skipped);
  // Members the notice missed keep the leaver in their lists until the next removal; say so.
  if (const std::size_t missed = done->left_out + (delivery.total - delivery.delivered); missed > 0) {
    context.state.log(LogLevel::Warn, fmt::format("Leaving workspace {}: the notice did not reach {} of {} members",
                                                  args.space_id, missed, done->members));
  }
  co_await sync_transports(context.state, *context.events);
  notify_space_updated(context, args.space_id, std::move(done->summary));
  co_return nullptr;
}

}  // namespace

void install_space_lifecycle_commands(CommandBodies& bodies) {
  bodies.body<ListSpaces>() = list_spaces;
  bodies.body<CreateSpace>() = create_space;
  bodies.body<UpdateSpaceSettings>() = update_space_settings;
  bodies.body<LeaveOrDeleteSpace>() = leave_or_delete_space;
}

}  // namespace quorvane::app::commands
