/*
 * Forwards a stored message with its attachment to a contact or a space channel, and toggles and
 * lists starred messages. A forward reads its source from the vault, then one of two helpers
 * encrypts it as a new message, hands it to delivery, tells the page and answers the new id. Vault
 * work stays inside callbacks that end before the next co_await, so no vault access spans a
 * suspension.
 */
#include "app/commands/forward_commands.hpp"

#include <optional>
#include <string>
#include <utility>

#include "app/commands/send_commands.hpp"
#include "app/commands/space_command_frame.hpp"
#include "app/commands/vault_access.hpp"
#include "app/space_delivery.hpp"
#include "store/forwarding.hpp"
#include "store/outgoing_messages.hpp"
#include "store/raw_attachment_send.hpp"
#include "store/space/space_messages.hpp"
#include "store/starred_messages.hpp"

namespace quorvane::app::commands {
namespace {

boost::asio::awaitable<CommandResult> forward_to_contact(const CommandContext& context, std::string peer_id,
                                                         store::ForwardSource source) {
  // The message starts out marked with the local transport, as no road has been tried when it is
  // encrypted.
  auto outgoing = with_vault(context.state, [&](store::ChatVault& vault) {
    return store::encrypt_outgoing_dm_with_raw_attachment(vault, peer_id, source.text, std::nullopt,
                                                          std::move(source.attachment), store::kLocalTransport);
  });
  if (!outgoing) {
    co_return std::unexpected(std::move(outgoing.error()));
  }
  // Delivery gives back a message, not an error to pass on: once encryption has succeeded, the
  // forward answers with an id.
  auto delivery = co_await deliver_outgoing_dm(context.state, peer_id, std::move(*outgoing));
  if (context.events != nullptr) {
    // Names the new message in the target conversation, not the one it was copied from.
    context.events->dm_mutated(DmMutatedEventDto{.peer_id = peer_id, .msg_id = delivery.message.id, .kind = "forward"});
  }
  co_return delivery.message.id;
}

boost::asio::awaitable<CommandResult> forward_to_channel(const CommandContext& context, std::string space_id,
                                                         std::string channel_id, store::ForwardSource source) {
  // Awaited before encrypting, so that bundles fetched here are in place when the members'
  // envelopes are made.
  co_await hydrate_missing_member_bundles(context.state, space_id);
  auto outgoing = with_vault_kept(context.state, space_id, [&](store::ChatVault& vault) {
    return store::space::encrypt_outgoing_space_with_raw_attachment(vault, space_id, channel_id, std::nullopt,
                                                                    source.text, std::move(source.attachment),
                                                                    store::kLocalTransport);
  });
  if (!outgoing) {
    co_return std::unexpected(std::move(outgoing.error()));
  }
  // Copied out first: dispatch, which takes the envelopes and file chunks by move, and the final
  // answer both need it.
  const std::string message_id = outgoing->message.id;
  co_await dispatch_space_post(context.state, space_id, message_id, std::move(outgoing->envelopes),
                               std::move(outgoing->file_chunks));
  look_again_later(context.state, space_id);
  if (context.events != nullptr) {
    // The last use of space_id, so it can be moved; an earlier move would leave dispatch or
    // look_again_later with an empty id.
    context.events->space_updated(
        SpaceUpdatedEventDto{.space_id = std::move(space_id), .summary = "Forwarded encrypted message"});
  }
  co_return message_id;
}

}  // namespace

// Context and arguments are taken by value, so this coroutine's frame owns them across
// suspensions. The helpers only refer to the context, which holds because they are awaited here
// and end before this frame does.
boost::asio::awaitable<CommandResult> forward_message(CommandContext context, ForwardMessage::Args args) {
  auto source = with_vault(context.state, [&](store::ChatVault& vault) {
    return store::prepare_forward_raw(vault, args.source_scope, args.source_msg_id);
  });
  // The source is read before the destination is looked at, so a bad source is reported even when
  // no destination was given.
  if (!source) {
    co_return std::unexpected(std::move(source.error()));
  }
  // A contact wins if the page names both kinds of destination.
  if (args.target_peer_id) {
    co_return co_await forward_to_contact(context, std::move(*args.target_peer_id), std::move(*source));
  }
  // A channel needs both ids; a space without a channel ends in the refusal below.
  if (args.target_space_id && args.target_channel_id) {
    co_return co_await forward_to_channel(context, std::move(*args.target_space_id),
                                          std::move(*args.target_channel_id), std::move(*source));
  }
  co_return std::unexpected(std::string("Select a destination contact or workspace #channel"));
}

// No delivery and no page event: the star is changed in the vault, and the page learns the outcome
// from the answer alone.
CommandResult toggle_starred_message(const CommandContext& context, ToggleStarredMessage::Args args) {
  return to_answer(with_vault(context.state, [&](store::ChatVault& vault) {
    return store::toggle_starred_message(vault, args.scope, args.msg_id);
  }));
}

CommandResult list_starred_messages(const CommandContext& context, NoArgs) {
  return to_answer(with_vault(context.state, [](store::ChatVault& vault) {
    return store::list_starred_messages(vault, kStarredListLimit);
  }));
}

// Slots are found by command type and take coroutines and plain functions alike, so
// forward_message is assigned the same way as the two that answer at once.
void install_forward_commands(CommandBodies& bodies) {
  bodies.body<ForwardMessage>() = forward_message;
  bodies.body<ToggleStarredMessage>() = toggle_starred_message;
  bodies.body<ListStarredMessages>() = list_starred_messages;
}

}  // namespace quorvane::app::commands
