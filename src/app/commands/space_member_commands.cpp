// Membership, roles, epochs and the directory of a workspace's relay. An
// invitee who is not a contact yet is first fetched from that relay; a
// LAN-only workspace has no relay to ask.

#include <algorithm>
#include <unordered_set>

#include "app/commands/space_command_frame.hpp"
#include "common/text.hpp"
#include "net/relay_http_client.hpp"
#include "store/contacts.hpp"
#include "store/space/space_membership.hpp"
#include "store/space/space_reading.hpp"
#include "store/space/space_routing.hpp"

namespace quorvane::app::commands {

namespace {

using crypto::group::SpaceRole;
namespace space = store::space;

// Chosen by ensure_contact on a missing server URL in the resolved route, not by looking at the
// policy itself. A peer who is already a contact never leads to this answer.
inline constexpr std::string_view kInviteNeedsRelay =
    "Peer is not in your contacts yet and this workspace is LAN-only. Add the contact via Invite URI or LAN first.";
inline constexpr std::string_view kDirectoryNeedsRelay =
    "This workspace is configured as LAN-Only (no external server directory).";
// Stands in only for an absent reason. An empty string sent by the page counts as given and goes
// to the store as it is.
inline constexpr std::string_view kDefaultRotationReason = "manual_pcs_rotation";

// The workspace's route as read before a relay call of the command itself.
struct RouteForRelayCall {
  // Its server_url may be empty, which is not a read error. Callers must test it before calling
  // connect, which dereferences it unchecked.
  EffectiveSpaceRoute route;
  std::string local_peer_id;
};

// Workspace route, then the profile; a failing token read counts as none.
std::expected<RouteForRelayCall, std::string> read_route_for_relay_call(store::ChatVault& vault,
                                                                         std::string_view space_id) {
  // Expects the caller to hold the vault lock and takes none itself, so search_space_directory can
  // read the members in the same hold. Store errors become plain strings here, since the relay
  // steps that follow report failures as strings too.
  auto config = space::space_routing_config(vault, space_id);
  if (!config) {
    return std::unexpected(config.error().to_string());
  }
  auto profile = vault.profile_summary();
  if (!profile) {
    return std::unexpected(profile.error().to_string());
  }
  auto token = vault.get_relay_token();
  // The workspace's routing config goes in together with the user's own relay URL and token, and
  // resolve_effective_server alone decides which server and token result. The peer id is carried
  // along so that callers need no second profile read.
  return RouteForRelayCall{
      .route = resolve_effective_server(*config, profile->relay_url, token ? std::move(*token) : std::nullopt),
      .local_peer_id = profile->peer_id};
}

// The reads before a relay call, in one hold of the vault lock.
std::expected<RouteForRelayCall, std::string> read_route_for_relay_call(AppState& state, std::string_view space_id) {
  // The lock lives only until this function returns, and the result owns its strings. The caller
  // can therefore suspend on the relay call without keeping other vault users waiting.
  auto vault = state.vault->lock();
  if (!vault) {
    return std::unexpected(std::string(kVaultLockPoisoned));
  }
  return read_route_for_relay_call(**vault, space_id);
}

// The route is taken by reference and must outlive the await. Both callers keep it in their own
// coroutine frame and await at once, after checking that server_url is set.
boost::asio::awaitable<std::expected<net::RelayHttpClient, std::string>> connect(const EffectiveSpaceRoute& route) {
  // Named, not defaulted: g++ 12 destroys a defaulted class argument of a
  // coroutine call inside co_await twice.
  net::RelayClientConfig config;
  auto connected = co_await net::RelayHttpClient::connect_auto(*route.server_url, route.token, std::move(config));
  if (!connected) {
    co_return std::unexpected(connected.error().to_string());
  }
  co_return std::move(connected->client);
}

// Makes sure the invitee is a contact with a bundle, fetching it from the
// workspace's relay when needed.
boost::asio::awaitable<std::expected<void, std::string>> ensure_contact(AppState& state, const std::string& space_id,
                                                                        const std::string& peer_id) {
  auto contact = with_vault(state, [&](store::ChatVault& vault) { return store::get_contact(vault, peer_id); });
  if (!contact) {
    co_return std::unexpected(std::move(contact.error()));
  }
  // A known contact ends the work before any route is read, so someone already in the contacts can
  // be invited even where the workspace has no relay.
  if (*contact) {
    co_return std::expected<void, std::string>{};
  }
  // The contact lookup above has already let go of the vault, so this is a second, separate hold.
  // The network steps below run with no hold at all.
  auto reading = read_route_for_relay_call(state, space_id);
  if (!reading) {
    co_return std::unexpected(std::move(reading.error()));
  }
  if (!reading->route.server_url) {
    co_return std::unexpected(std::string(kInviteNeedsRelay));
  }
  auto client = co_await connect(reading->route);
  if (!client) {
    co_return std::unexpected(std::move(client.error()));
  }
  auto bundle = co_await client->fetch_bundle(peer_id);
  if (!bundle) {
    co_return std::unexpected(bundle.error().to_string());
  }
  // Stored in a step of its own, ahead of the invitation. If the invitation then fails, nothing
  // here takes the new contact back, and a repeated invitation finds it without asking the relay.
  auto stored = with_vault(state, [&](store::ChatVault& vault) {
    return store::upsert_contact_from_bundle(vault, *bundle, std::nullopt);
  });
  if (!stored) {
    co_return std::unexpected(std::move(stored.error()));
  }
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<CommandResult> invite_space_member(CommandContext context, InviteSpaceMember::Args args) {
  const SpaceRole role = args.role.value_or(SpaceRole::Member);
  // Trimmed once, so the contact lookup, the relay fetch, the store call and the notices all use
  // the same id: " abc " is handled as "abc" throughout.
  const std::string peer_id = text::trim(args.peer_id);
  // Must finish before run_space_change starts, because it may suspend on the network while the
  // store call below runs inside the vault. A failure ends the command with the workspace
  // unchanged.
  if (auto ready = co_await ensure_contact(context.state, args.space_id, peer_id); !ready) {
    co_return std::unexpected(std::move(ready.error()));
  }
  // Both lambdas capture this coroutine's locals by reference. That holds because the frame stays
  // alive until the awaited call has finished; handing them to something that runs later would
  // leave them dangling.
  co_return co_await run_space_change(
      context, args.space_id,
      [&](store::ChatVault& vault) { return space::invite_member_to_space(vault, args.space_id, peer_id, role); },
      [&](const space::SpaceSummary& space) {
        return SpaceChangeNotes{.log_line = fmt::format("Invited {} to {} as {} (Epoch #{})", peer_id, space.space_id,
                                                        crypto::group::name_of(role), space.current_epoch),
                                .summary = fmt::format("Invited {} (Epoch #{})", peer_id, space.current_epoch)};
      });
}

boost::asio::awaitable<CommandResult> set_space_member_role(CommandContext context, SetSpaceMemberRole::Args args) {
  // The role has no fallback here, unlike an invitation, where an absent role means Member.
  const std::string peer_id = text::trim(args.peer_id);
  co_return co_await run_space_change(
      context, args.space_id,
      [&](store::ChatVault& vault) { return space::set_space_member_role(vault, args.space_id, peer_id, args.role); },
      [](const space::SpaceSummary& space) {
        // Only the summary is set, so log_line keeps its default, unlike in the other membership
        // changes.
        return SpaceChangeNotes{.summary = fmt::format("Role updated · Epoch #{}", space.current_epoch)};
      });
}

boost::asio::awaitable<CommandResult> remove_space_member(CommandContext context, RemoveSpaceMember::Args args) {
  const std::string peer_id = text::trim(args.peer_id);
  // The envelopes and the resulting summary are handled by run_space_change; this command supplies
  // only the store call and the wording. The epoch shown is read from the summary handed to the
  // second lambda, not computed here.
  co_return co_await run_space_change(
      context, args.space_id,
      [&](store::ChatVault& vault) { return space::remove_member_from_space(vault, args.space_id, peer_id); },
      [&](const space::SpaceSummary& space) {
        return SpaceChangeNotes{.log_line = fmt::format("Removed {} from {} and rotated MLS Epoch to #{}", args.peer_id,
                                                        space.space_id, space.current_epoch),
                                .summary = fmt::format("Member removed · Epoch #{}", space.current_epoch)};
      });
}

boost::asio::awaitable<CommandResult> rotate_space_epoch(CommandContext context, RotateSpaceEpoch::Args args) {
  // The reason goes to the store call alone. Neither the log line nor the page's summary repeats
  // it.
  const std::string reason = args.reason.value_or(std::string(kDefaultRotationReason));
  co_return co_await run_space_change(
      context, args.space_id,
      [&](store::ChatVault& vault) { return space::rotate_space_epoch(vault, args.space_id, reason); },
      [](const space::SpaceSummary& space) {
        return SpaceChangeNotes{.log_line = fmt::format("Rotated MLS Epoch for {} to #{} (tag={})", space.space_id,
                                                        space.current_epoch, space.confirmation_tag_short),
                                .summary = fmt::format("MLS Epoch #{} active", space.current_epoch)};
      });
}

// The route and the people to leave out: the user and every member.
struct DirectoryReading {
  RouteForRelayCall relay;
  // Stays empty when the workspace is not found, in which case only the user is filtered from the
  // results. A hash set keeps each lookup cheap when the directory answer is long.
  std::unordered_set<std::string> members;
};

boost::asio::awaitable<CommandResult> search_space_directory(CommandContext context, SearchSpaceDirectory::Args args) {
  // A lambda run on the spot gives the vault lock a scope that ends before the first co_await.
  // Route and members come from one hold, so no change can slip in between the two reads.
  std::expected<DirectoryReading, std::string> reading = [&]() -> std::expected<DirectoryReading, std::string> {
    auto vault = context.state.vault->lock();
    if (!vault) {
      return std::unexpected(std::string(kVaultLockPoisoned));
    }
    auto relay = read_route_for_relay_call(**vault, args.space_id);
    if (!relay) {
      return std::unexpected(std::move(relay.error()));
    }
    auto found = space::get_space(**vault, args.space_id);
    if (!found) {
      return std::unexpected(found.error().to_string());
    }
    DirectoryReading out{.relay = std::move(*relay), .members = {}};
    // An empty optional means no such workspace and is not treated as an error here; a failed read
    // has already returned above.
    if (*found) {
      for (const auto& member : (*found)->members) {
        out.members.insert(member.peer_id);
      }
    }
    return out;
  }();
  if (!reading) {
    co_return std::unexpected(std::move(reading.error()));
  }
  // Checked once the lock is released and before connect, which relies on the URL being present.
  if (!reading->relay.route.server_url) {
    co_return std::unexpected(std::string(kDirectoryNeedsRelay));
  }
  auto client = co_await connect(reading->relay.route);
  if (!client) {
    co_return std::unexpected(std::move(client.error()));
  }
  auto entries = co_await client->search_directory(std::move(args.query));
  if (!entries) {
    co_return std::unexpected(entries.error().to_string());
  }
  // The user is compared separately because the member set may be empty. With the user "a",
  // members "a" and "b", and a relay answer of "a", "b" and "c", only "c" remains. If nobody
  // remains, the command still succeeds, with no entries.
  std::erase_if(*entries, [&](const net::DirectoryPeerEntry& entry) {
    return entry.peer_id == reading->relay.local_peer_id || reading->members.contains(entry.peer_id);
  });
  co_return json::to_value(*entries);
}

}  // namespace

// The command bodies have internal linkage, so other code reaches them through this registration.
// A new command needs its own line here as well as its body.
void install_space_member_commands(CommandBodies& bodies) {
  bodies.body<InviteSpaceMember>() = invite_space_member;
  bodies.body<SetSpaceMemberRole>() = set_space_member_role;
  bodies.body<RemoveSpaceMember>() = remove_space_member;
  bodies.body<RotateSpaceEpoch>() = rotate_space_epoch;
  bodies.body<SearchSpaceDirectory>() = search_space_directory;
}

}  // namespace quorvane::app::commands
