// Channel administration (announced to every member) and the four local
// channel commands: unread count, listing a channel or a thread, transcript.

#include "app/commands/space_channel_commands.hpp"

#include "app/commands/space_command_frame.hpp"
#include "app/own_files.hpp"
#include "common/text.hpp"
#include "store/space/space_channels_admin.hpp"
#include "store/space/space_messages.hpp"
#include "store/space/space_transcript.hpp"
#include "store/sql_steps.hpp"

namespace quorvane::app::commands {

namespace {

using crypto::group::ChannelWritePolicy;
namespace space = store::space;

// The windows the page reads at a time; older ones it asks for as the reader scrolls up.
inline constexpr std::uint32_t kChannelListLimit = 500;
// Bounds one answer, not the thread: with `before` the page can go on to older replies.
inline constexpr std::uint32_t kThreadListLimit = 300;

// Follows the shared frame step by step instead of calling `run_space_change`, because its answer
// also carries the new channel and has no transport label.
boost::asio::awaitable<CommandResult> create_space_channel(CommandContext context, CreateSpaceChannel::Args args) {
  // Runs before the vault is taken, since the lock must not be held across a wait.
  co_await hydrate_missing_member_bundles(context.state, args.space_id);
  auto created = with_vault_kept(context.state, args.space_id, [&](store::ChatVault& vault) {
    return space::create_space_channel(vault, args.space_id, args.name, args.topic.value_or(std::string()),
                                       args.write_policy.value_or(ChannelWritePolicy::AllMembers));
  });
  // A store error ends the command here, so nothing is sent and the page gets no notice.
  if (!created) {
    co_return std::unexpected(std::move(created.error()));
  }
  // Members who could not be reached do not make this an error. With four recipients and one of
  // them away, the answer can say 3 of 4, and the kept copy goes out later. Only the envelopes are
  // moved out; the space and channel are still needed below.
  const auto delivery = co_await dispatch_space_change(context.state, created->space, std::move(created->envelopes));
  look_again_later(context.state, args.space_id);
  // Must come before the answer is built, which moves the space and the channel away.
  notify_space_updated(context, created->space.space_id, fmt::format("Channel #{} created", created->channel.name));
  co_return json::to_value(ChannelCreateResultDto{.space = std::move(created->space),
                                                  .channel = std::move(created->channel),
                                                  .delivered_to = delivery.delivered,
                                                  .total_recipients = delivery.total});
}

// Answers with the bare workspace summary, so it does not use the shared frame, whose answer adds
// the delivery counts.
boost::asio::awaitable<CommandResult> update_space_channel(CommandContext context, UpdateSpaceChannel::Args args) {
  co_await hydrate_missing_member_bundles(context.state, args.space_id);
  // Exactly this text restricts writing; anything else opens the channel.
  const ChannelWritePolicy policy = args.write_policy == "moderators_and_above"
                                        ? ChannelWritePolicy::ModeratorsAndAbove
                                        : ChannelWritePolicy::AllMembers;
  // The lambda may hold `args` by reference: they were taken by value, live in the coroutine's
  // frame and so survive the waits around this call.
  auto change = with_vault_kept(context.state, args.space_id, [&](store::ChatVault& vault) {
    return space::update_space_channel(vault, args.space_id, args.channel_id, args.name, args.topic, policy);
  });
  if (!change) {
    co_return std::unexpected(std::move(change.error()));
  }
  // The outcome is dropped because the answer has no place for it; copies that did not go are left
  // to the later look.
  co_await dispatch_space_envelopes(context.state, change->space.space_id, std::move(change->envelopes));
  look_again_later(context.state, args.space_id);
  notify_space_updated(context, change->space.space_id, fmt::format("Updated channel #{}", args.name));
  co_return json::to_value(change->space);
}

boost::asio::awaitable<CommandResult> delete_space_channel(CommandContext context, DeleteSpaceChannel::Args args) {
  // Awaited here, so `args` outlive the lambda that refers to them. The notes carry no log line,
  // so a removal is shown to the page but not logged.
  co_return co_await run_space_change(
      context, args.space_id,
      [&](store::ChatVault& vault) { return space::delete_space_channel(vault, args.space_id, args.channel_id); },
      [](const space::SpaceSummary&) { return SpaceChangeNotes{.summary = "Channel removed"}; });
}

// The store gives back only envelopes and no summary here, so delivery and notice both take the
// workspace id from the arguments, and the answer is null.
boost::asio::awaitable<CommandResult> set_channel_disappearing_timer(CommandContext context,
                                                                     SetChannelDisappearingTimer::Args args) {
  co_await hydrate_missing_member_bundles(context.state, args.space_id);
  auto envelopes = with_vault_kept(context.state, args.space_id, [&](store::ChatVault& vault) {
    return space::set_channel_disappearing_timer(vault, args.space_id, args.channel_id, args.ttl_secs);
  });
  if (!envelopes) {
    co_return std::unexpected(std::move(envelopes.error()));
  }
  co_await dispatch_space_envelopes(context.state, args.space_id, std::move(*envelopes));
  look_again_later(context.state, args.space_id);
  notify_space_updated(context, args.space_id, fmt::format("Channel disappearing timer set ({}s)", args.ttl_secs));
  co_return nullptr;
}

// Purely local: nothing is sealed or sent and no notice goes out, so the plain `with_vault` is
// enough. An unknown workspace or channel matches no row, which SQL does not treat as an error, so
// the answer is null then too.
CommandResult mark_space_channel_read(const CommandContext& context, MarkSpaceChannelRead::Args args) {
  auto done = with_vault(context.state, [&](store::ChatVault& vault) -> store::StoreResult<std::monostate> {
    auto updated = store::sql::execute(vault.connection(),
                                       "UPDATE space_channels SET unread_count = 0 WHERE space_id = ?1 AND "
                                       "channel_id = ?2",
                                       args.space_id, args.channel_id);
    if (!updated) {
      return std::unexpected(std::move(updated.error()));
    }
    // The number of changed rows is dropped; the caller learns only whether the statement ran.
    return std::monostate{};
  });
  if (!done) {
    return std::unexpected(std::move(done.error()));
  }
  return nullptr;
}

// Returns at most one window. `before` goes to the store as it came, and is what the page sets to
// reach older messages.
CommandResult list_space_messages(const CommandContext& context, ListSpaceMessages::Args args) {
  return to_answer(with_vault(context.state, [&](store::ChatVault& vault) {
    return space::list_space_messages(vault, args.space_id, args.channel_id, kChannelListLimit, args.before);
  }));
}

CommandResult list_thread_replies(const CommandContext& context, ListThreadReplies::Args args) {
  return to_answer(with_vault(context.state, [&](store::ChatVault& vault) {
    return space::list_thread_replies(vault, args.space_id, args.channel_id, args.thread_root_id, kThreadListLimit,
                                      args.before);
  }));
}

// Only turns the shared export's result into a command answer: the message count as a bare number,
// or the error text.
CommandResult export_transcript(const CommandContext& context, ExportChannelTranscript::Args args) {
  auto count = export_channel_transcript(context.state, args.space_id, args.channel_id, args.format, args.dest_path);
  if (!count) {
    return std::unexpected(std::move(count.error()));
  }
  return *count;
}

}  // namespace

std::expected<std::uint64_t, std::string> export_channel_transcript(AppState& state, std::string_view space_id,
                                                                    std::string_view channel_id,
                                                                    std::string_view format,
                                                                    std::string_view dest_path) {
  // Trimmed once, up front, so the path that is checked below is the very path that is written.
  const std::filesystem::path destination(text::trim(dest_path));
  // The check and the export run in one hold of the vault, so the vault whose path is checked is
  // also the one that is read.
  auto count = with_vault(state, [&](store::ChatVault& vault) -> store::StoreResult<std::uint64_t> {
    // Must stay ahead of the export: a refused destination returns its error before anything is
    // written there.
    if (auto refused = refuse_own_destination(state, vault.path(), destination); !refused) {
      return std::unexpected(std::move(refused.error()));
    }
    return space::export_channel_transcript(vault, space_id, channel_id, format, destination);
  });
  // Logged after the vault is released, and only on success. The format appears as the caller
  // wrote it, so 12 messages with "json" give "Exported 12 channel message(s) as json transcript".
  // An export of zero messages is logged too.
  if (count) {
    state.log(fmt::format("Exported {} channel message(s) as {} transcript", *count, format));
  }
  return count;
}

// The first four are coroutines that wait for delivery to members; the other four answer directly,
// without suspending. A new channel command needs its line here to be reachable through the table.
void install_space_channel_commands(CommandBodies& bodies) {
  bodies.body<CreateSpaceChannel>() = create_space_channel;
  bodies.body<UpdateSpaceChannel>() = update_space_channel;
  bodies.body<DeleteSpaceChannel>() = delete_space_channel;
  bodies.body<SetChannelDisappearingTimer>() = set_channel_disappearing_timer;
  bodies.body<MarkSpaceChannelRead>() = mark_space_channel_read;
  bodies.body<ListSpaceMessages>() = list_space_messages;
  bodies.body<ListThreadReplies>() = list_thread_replies;
  bodies.body<ExportChannelTranscript>() = export_transcript;
}

}  // namespace quorvane::app::commands
