/*
 * Runs the contact commands: each body reaches the store through with_vault, and the result or
 * error text becomes the command's answer. The three ways to add a contact differ only in where
 * the bundle comes from and meet in store_bundle, which writes the row, logs and then marks the
 * LAN peer as preferred. The two that use the network are coroutines and touch the vault only
 * before or after a wait, never across one. A bundle from the LAN must first pass the discovered
 * beacons. install_contact_commands ties the bodies to their commands and gives the coroutines
 * their network settings.
 */
#include "app/commands/contact_commands.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "app/commands/vault_access.hpp"
#include "common/text.hpp"
#include "net/lan_client.hpp"
#include "net/relay_http_client.hpp"
#include "store/contact_flags.hpp"
#include "store/contacts.hpp"

namespace quorvane::app::commands {

namespace {

// Stores the bundle under the vault lock, logging `record` with the
// stored peer id while the lock is held; the new contact then keeps its
// place among the discovered LAN peers.
CommandResult store_bundle(AppState& state, const crypto::PreKeyBundle& bundle,
                           std::optional<std::string_view> lan_endpoint, std::string_view record) {
  // The log call sits inside the lambda and runs only when the upsert succeeded, so a refused
  // bundle leaves no record. The format string is a runtime one because each way of adding passes
  // its own text, with one {} for the peer id.
  auto answer = to_answer(with_vault(state, [&](store::ChatVault& vault) {
    auto contact = store::upsert_contact_from_bundle(vault, bundle, lan_endpoint);
    if (contact) state.log(fmt::format(fmt::runtime(record), contact->peer_id));
    return contact;
  }));
  // Comes after with_vault has returned, so the vault lock is no longer held here. A failed store
  // skips it, and a refused peer gains no preference.
  if (answer) state.prefer_lan_peer(bundle.peer_id);
  return answer;
}

// Why the discovered beacons forbid taking `peer_id`'s bundle from
// `endpoint`, if they do. The peer's own beacon decides where it is heard;
// an endpoint that another peer announces is that peer's server.
std::optional<std::string> beacons_contradict(AppState& state, std::string_view peer_id, std::string_view endpoint) {
  const auto peers = state.discovered_lan_peers();
  // Without a list of discovered peers there is nothing to hold against the endpoint, so it
  // passes.
  if (!peers) return std::nullopt;
  const auto own = std::ranges::find(*peers, peer_id, &net::LanPeerInfo::peer_id);
  if (own != peers->end()) {
    if (net::same_lan_endpoint(own->endpoint_url, endpoint)) return std::nullopt;
    return fmt::format(fmt::runtime(kLanPeerAnnouncedElsewhere), peer_id, own->endpoint_url);
  }
  // Reached only when the peer has no listed beacon of its own. Were this search done first, a
  // second peer announcing the same endpoint could keep out the one that really announces it too.
  const auto other = std::ranges::find_if(
      *peers, [&](const net::LanPeerInfo& peer) { return net::same_lan_endpoint(peer.endpoint_url, endpoint); });
  if (other == peers->end()) return std::nullopt;
  return fmt::format(fmt::runtime(kLanEndpointOfAnotherPeer), peer_id, other->peer_id);
}

// Whether the store would refuse the bundle of `peer_id` by itself: one's
// own, or a vault that is locked or unreadable. Its answer then comes first.
bool store_refuses(AppState& state, std::string_view peer_id) {
  const auto own = with_vault(state, [&](store::ChatVault& vault) -> store::StoreResult<bool> {
    auto material = vault.require_unlocked();
    if (!material) return std::unexpected(std::move(material.error()));
    return (*material)->peer_id == peer_id;
  });
  // An error counts as a refusal, so a locked vault gives true, as does one's own peer id; another
  // peer's id in an unlocked vault gives false.
  return !own || *own;
}

// Wrapped in a NetError so the text carries the "crypto error: " prefix, as other crypto failures
// met on the network do.
std::string peer_id_mismatch() {
  return net::NetError(crypto::CryptoError(crypto::CryptoError::PeerIdMismatch{})).to_string();
}

}  // namespace

CommandResult list_contacts(const CommandContext& context, NoArgs) {
  return to_answer(with_vault(context.state, [](store::ChatVault& vault) { return store::list_contacts(vault); }));
}

CommandResult add_contact_by_invite(const CommandContext& context, AddContactByInvite::Args args) {
  // The link is parsed before the vault is touched, so a malformed link is reported as such even
  // while the vault is locked.
  auto bundle = crypto::PreKeyBundle::from_invite_uri(args.invite_uri);
  if (!bundle) return std::unexpected(bundle.error().to_string());
  return store_bundle(context.state, *bundle, std::nullopt, "Verified invite bundle added for {}");
}

boost::asio::awaitable<CommandResult> add_contact_by_peer_id(CommandContext context, AddContactByPeerId::Args args,
                                                             net::RelayClientConfig config) {
  // Address and token are read out in one vault access that ends before the first co_await, so the
  // lock is not held while the relay answers.
  auto access = with_vault(context.state, read_main_relay_access);
  if (!access) co_return std::unexpected(std::move(access.error()));
  // An address of blanks alone counts as none, and the command ends before any connection is
  // tried.
  if (text::trim(access->summary.relay_url).empty()) co_return std::unexpected(std::string(kNoContactRelay));

  auto connected = co_await net::RelayHttpClient::connect_auto(access->summary.relay_url, std::move(access->token),
                                                               std::move(config));
  if (!connected) co_return std::unexpected(connected.error().to_string());
  // The trimmed id is used both for the request and for the comparison below; with the raw "
  // quor_x " the bundle of quor_x would be taken for another peer's.
  const std::string peer_id = text::trim(args.peer_id);
  auto bundle = co_await connected->client.fetch_bundle(peer_id);
  if (!bundle) co_return std::unexpected(bundle.error().to_string());
  // The client checks this already; the contact row is keyed by it, so it
  // is checked once more right where it is stored.
  if (bundle->peer_id != peer_id) co_return std::unexpected(peer_id_mismatch());
  co_return store_bundle(context.state, *bundle, std::nullopt,
                         "Fetched & verified PreKeyBundle from Zero-Knowledge Server for {}");
}

boost::asio::awaitable<CommandResult> add_contact_from_lan(CommandContext context, AddContactFromLan::Args args,
                                                           net::LanClientTiming timing) {
  // The bundle has to be fetched first: the endpoint alone does not tell whose it is, and the
  // beacon check needs that peer id.
  auto bundle = co_await net::fetch_lan_peer_bundle(args.endpoint_url, timing);
  if (!bundle) co_return std::unexpected(bundle.error().to_string());
  // Any host can serve a copy of someone's bundle; messages to the contact
  // must not go where its own signed beacon, or another peer's, says it is not.
  if (auto refusal = beacons_contradict(context.state, bundle->peer_id, args.endpoint_url);
      refusal && !store_refuses(context.state, bundle->peer_id)) {
    // Reached only when the store itself would have accepted the bundle. Adding one's own
    // endpoint, or adding with a locked vault, falls through to store_bundle and gets the store's
    // error instead.
    co_return std::unexpected(std::move(*refusal));
  }
  co_return store_bundle(context.state, *bundle, args.endpoint_url, "Verified direct LAN P2P bundle for {}");
}

CommandResult delete_contact(const CommandContext& context, DeleteContact::Args args) {
  // The bool only tells with_vault that the deletion worked; the caller is answered null, not
  // true. An unknown peer returns its error before the log call, so no deletion is recorded that
  // did not happen.
  auto deleted = with_vault(context.state, [&](store::ChatVault& vault) -> store::StoreResult<bool> {
    auto result = store::delete_contact(vault, args.peer_id);
    if (!result) return std::unexpected(std::move(result.error()));
    context.state.log(fmt::format("Deleted contact and local history for {}", args.peer_id));
    return true;
  });
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return nullptr;
}

CommandResult rename_contact(const CommandContext& context, RenameContact::Args args) {
  return to_answer(with_vault(context.state, [&](store::ChatVault& vault) {
    return store::rename_contact(vault, args.peer_id, args.display_name);
  }));
}

CommandResult set_contact_verified(const CommandContext& context, SetContactVerified::Args args) {
  return to_answer(with_vault(context.state, [&](store::ChatVault& vault) {
    auto contact = store::set_contact_verified(vault, args.peer_id, args.verified);
    if (contact) {
      context.state.log(fmt::format("Safety number verification for {} set to {}", args.peer_id, args.verified));
    }
    return contact;
  }));
}

CommandResult set_contact_muted(const CommandContext& context, SetContactMuted::Args args) {
  return to_answer(with_vault(context.state, [&](store::ChatVault& vault) {
    return store::set_contact_muted(vault, args.peer_id, args.muted);
  }));
}

CommandResult set_contact_pinned(const CommandContext& context, SetContactPinned::Args args) {
  return to_answer(with_vault(context.state, [&](store::ChatVault& vault) {
    return store::set_contact_pinned(vault, args.peer_id, args.pinned);
  }));
}

// Blocking and unblocking leave a record without the peer id, written only on success. Muting and
// pinning above leave none.
CommandResult set_contact_blocked(const CommandContext& context, SetContactBlocked::Args args) {
  return to_answer(with_vault(context.state, [&](store::ChatVault& vault) {
    auto contact = store::set_contact_blocked(vault, args.peer_id, args.blocked);
    if (contact) context.state.log(args.blocked ? "Contact blocked locally" : "Contact unblocked locally");
    return contact;
  }));
}

CommandResult open_self_notes(const CommandContext& context, NoArgs) {
  return to_answer(
      with_vault(context.state, [](store::ChatVault& vault) { return store::ensure_self_notes_contact(vault); }));
}

// The two network bodies capture copies of their settings, so they don't depend on options
// outliving this call. The lambdas are not mutable, so each run copies the settings into the
// coroutine's own parameters and the captured ones stay intact for the next run.
void install_contact_commands(CommandBodies& bodies, const NetworkCommandOptions& options) {
  bodies.body<ListContacts>() = list_contacts;
  bodies.body<AddContactByInvite>() = add_contact_by_invite;
  bodies.body<AddContactByPeerId>() = [config = options.relay_client](CommandContext context,
                                                                      AddContactByPeerId::Args args) {
    return add_contact_by_peer_id(std::move(context), std::move(args), config);
  };
  bodies.body<AddContactFromLan>() = [timing = options.lan_client](CommandContext context,
                                                                   AddContactFromLan::Args args) {
    return add_contact_from_lan(std::move(context), std::move(args), timing);
  };
  bodies.body<DeleteContact>() = delete_contact;
  bodies.body<RenameContact>() = rename_contact;
  bodies.body<SetContactVerified>() = set_contact_verified;
  bodies.body<SetContactMuted>() = set_contact_muted;
  bodies.body<SetContactPinned>() = set_contact_pinned;
  bodies.body<SetContactBlocked>() = set_contact_blocked;
  bodies.body<OpenSelfNotes>() = open_self_notes;
}

}  // namespace quorvane::app::commands
