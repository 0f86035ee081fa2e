// Posting, editing, deleting, pinning and reacting to channel messages, and
// huddle signals. A post and the four changes are kept as each member's
// copy until a road confirms it; a posted message's label names the roads
// that confirmed its copies so far, and its mark says whether a copy still
// waits. The four changes tell the page through "quorvane://space-updated".
// Huddle signals are of the moment and go once.

#include "app/commands/attachment_upload.hpp"
#include "app/commands/space_command_frame.hpp"
#include "store/space/space_channels_admin.hpp"
#include "store/space/space_message_changes.hpp"
#include "store/space/space_messages.hpp"
#include "store/space/space_outbox.hpp"

namespace quorvane::app::commands {

namespace {

namespace space = store::space;

// Delivers a posted message, then answers it as it stands after that.
boost::asio::awaitable<CommandResult> deliver_post(AppState& state, std::string space_id,
                                                   space::OutgoingSpaceMessage posted) {
  // Only the envelopes and file chunks are moved out. The message itself must stay whole, since
  // its id is needed for the reading below and the rest of it becomes the answer.
  co_await dispatch_space_post(state, space_id, posted.message.id, std::move(posted.envelopes),
                               std::move(posted.file_chunks));
  // The last use of space_id, hence the move; it has to stay behind the dispatch, which still
  // needs the id.
  look_again_later(state, std::move(space_id));
  // A failed lock or reading does not turn the answer into an error: the post is already stored,
  // and an error would suggest that it was not. The lock is taken after the last co_await, so it
  // is never held across a suspension.
  if (auto vault = state.vault->lock()) {
    // Unread, the answer says what the post was stored with: nothing confirmed yet.
    if (auto delivery = space::space_post_delivery(**vault, posted.message.id); delivery && *delivery) {
      posted.message.transport = std::move((*delivery)->transport);
      posted.message.delivery_pending = (*delivery)->pending;
    }
  }
  co_return json::to_value(posted.message);
}

boost::asio::awaitable<CommandResult> send_space_message(CommandContext context, SendSpaceMessage::Args args) {
  co_await hydrate_missing_member_bundles(context.state, args.space_id);
  // Encrypting and storing happen in one vault step before anything is sent. An error here returns
  // with no envelope handed to a road.
  auto posted = with_vault_kept(context.state, args.space_id, [&](store::ChatVault& vault) {
    return space::encrypt_outgoing_space_message_with_attachment(vault, args.space_id, args.channel_id,
                                                                 args.thread_root_id, args.text, std::nullopt, "local");
  });
  if (!posted) {
    co_return std::unexpected(std::move(posted.error()));
  }
  co_return co_await deliver_post(context.state, args.space_id, std::move(*posted));
}

boost::asio::awaitable<CommandResult> send_space_message_rich(CommandContext context, SendSpaceMessageRich::Args args) {
  // Built before the members' bundles are looked up and before the vault is touched, so an
  // unusable attachment ends the command with nothing stored or sent.
  auto attachment = build_raw_attachment(args.attachment);
  if (!attachment) {
    co_return std::unexpected(std::move(attachment.error()));
  }
  co_await hydrate_missing_member_bundles(context.state, args.space_id);
  // The lambda moves the attachment into the store call, so it can be run only once; a second run
  // would find it emptied.
  auto posted = with_vault_kept(context.state, args.space_id, [&](store::ChatVault& vault) {
    return space::encrypt_outgoing_space_with_raw_attachment(vault, args.space_id, args.channel_id,
                                                             args.thread_root_id, args.text, std::move(*attachment),
                                                             "local");
  });
  if (!posted) {
    co_return std::unexpected(std::move(posted.error()));
  }
  co_return co_await deliver_post(context.state, args.space_id, std::move(*posted));
}

// The frame of the four message changes: store call, delivery, notice.
template <class Operation>
boost::asio::awaitable<std::expected<void, std::string>> change_message(const CommandContext& context,
                                                                        const std::string& space_id,
                                                                        std::string summary, Operation operation) {
  // Context and space_id are references into the calling command's frame, and operation usually
  // captures that frame too. Callers must therefore await this coroutine directly rather than
  // spawn it.
  co_await hydrate_missing_member_bundles(context.state, space_id);
  auto envelopes = with_vault_kept(context.state, space_id, operation);
  // Returning here skips both delivery and notice, so the page hears only of changes the store
  // accepted.
  if (!envelopes) {
    co_return std::unexpected(std::move(envelopes.error()));
  }
  // The delivery result is dropped on purpose of the flow: once stored, the change counts as done
  // even if no member was reached, and the waiting copies are kept.
  co_await dispatch_space_envelopes(context.state, space_id, std::move(*envelopes));
  look_again_later(context.state, space_id);
  notify_space_updated(context, space_id, std::move(summary));
  co_return std::expected<void, std::string>{};
}

// Turns success without a value into a JSON null for the page, and passes an error on unchanged.
// Reactions do without it because they answer a boolean.
CommandResult null_or_error(const std::expected<void, std::string>& done) {
  if (!done) {
    return std::unexpected(done.error());
  }
  return nullptr;
}

boost::asio::awaitable<CommandResult> edit_space_message(CommandContext context, EditSpaceMessage::Args args) {
  // The lambda's references to args hold because the whole change is awaited within this one
  // expression.
  co_return null_or_error(
      co_await change_message(context, args.space_id, "Message edited", [&](store::ChatVault& vault) {
        return space::edit_space_message(vault, args.space_id, args.channel_id, args.msg_id, args.new_text);
      }));
}

boost::asio::awaitable<CommandResult> delete_space_message(CommandContext context, DeleteSpaceMessage::Args args) {
  // A deletion also yields envelopes, so it passes through the same delivery as an edit and
  // reaches the other members that way.
  co_return null_or_error(
      co_await change_message(context, args.space_id, "Message deleted", [&](store::ChatVault& vault) {
        return space::delete_space_message(vault, args.space_id, args.channel_id, args.msg_id);
      }));
}

boost::asio::awaitable<CommandResult> pin_space_message(CommandContext context, PinSpaceMessage::Args args) {
  // One command serves both directions: the flag picks the notice's wording and is handed to the
  // store, so false unpins.
  co_return null_or_error(co_await change_message(
      context, args.space_id, args.pinned ? "Message pinned" : "Message unpinned", [&](store::ChatVault& vault) {
        return space::pin_space_message(vault, args.space_id, args.channel_id, args.msg_id, args.pinned);
      }));
}

boost::asio::awaitable<CommandResult> toggle_space_reaction(CommandContext context, ToggleSpaceReaction::Args args) {
  // Declared outside the lambda because change_message hands back only success or an error. The
  // store step writes it by reference, and it is read only after success has been checked.
  bool active = false;
  // The explicit return type is needed, since one branch returns an error and the other a vector,
  // from which no common type could be deduced. The toggle's result is split here: the envelopes
  // go on to delivery, the flag stays behind for the answer.
  auto done = co_await change_message(
      context, args.space_id, fmt::format("Reaction {} updated", args.emoji),
      [&](store::ChatVault& vault) -> store::StoreResult<std::vector<space::OutgoingSpaceEnvelope>> {
        auto toggled = space::toggle_space_reaction(vault, args.space_id, args.channel_id, args.msg_id, args.emoji);
        if (!toggled) {
          return std::unexpected(std::move(toggled.error()));
        }
        active = toggled->active;
        return std::move(toggled->envelopes);
      });
  if (!done) {
    co_return std::unexpected(std::move(done.error()));
  }
  co_return active;
}

boost::asio::awaitable<CommandResult> send_space_huddle_signal(CommandContext context,
                                                               SendSpaceHuddleSignal::Args args) {
  co_await hydrate_missing_member_bundles(context.state, args.space_id);
  // Uses with_vault rather than the keeping variant, and no later look or page notice follows.
  // What does not get through now is not tried again by this command.
  auto envelopes = with_vault(context.state, [&](store::ChatVault& vault) {
    return space::encrypt_space_huddle_signal(vault, args.space_id, args.channel_id, args.target_peer_id, args.kind,
                                              args.muted, args.sdp, args.candidate_json);
  });
  if (!envelopes) {
    co_return std::unexpected(std::move(envelopes.error()));
  }
  const auto delivery = co_await dispatch_space_envelopes(context.state, args.space_id, std::move(*envelopes));
  // Answers how many envelopes were delivered: three sent and two delivered gives 2. Reaching
  // nobody gives 0, which is still a success, so the caller must look at the number.
  co_return static_cast<std::uint64_t>(delivery.delivered);
}

}  // namespace

// Each body must match its command's Args type. The two sending commands share deliver_post, and
// the four changes share change_message, so altering either helper affects all the commands
// registered here that use it.
void install_space_message_commands(CommandBodies& bodies) {
  bodies.body<SendSpaceMessage>() = send_space_message;
  bodies.body<SendSpaceMessageRich>() = send_space_message_rich;
  bodies.body<EditSpaceMessage>() = edit_space_message;
  bodies.body<DeleteSpaceMessage>() = delete_space_message;
  bodies.body<PinSpaceMessage>() = pin_space_message;
  bodies.body<ToggleSpaceReaction>() = toggle_space_reaction;
  bodies.body<SendSpaceHuddleSignal>() = send_space_huddle_signal;
}

}  // namespace quorvane::app::commands
