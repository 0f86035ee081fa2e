#pragma once
// What the workspace commands share: the result records of the
// administrative commands, the one store call under the vault lock, and the
// "quorvane://space-updated" notice. Every changing command runs the same
// frame: fetch missing member bundles, one store call that also keeps what
// it sealed for the members, deliver its envelopes after the lock is
// released, tell the page, answer.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "app/commands/command_bodies.hpp"
#include "app/commands/vault_access.hpp"
#include "app/space_delivery.hpp"
#include "app/space_resend.hpp"
#include "store/space/space_messages.hpp"
#include "store/space/space_models.hpp"
#include "store/space/space_outbox.hpp"

namespace quorvane::app::commands {

// The answer of the administrative commands.
struct SpaceActionResultDto {
  store::space::SpaceSummary space;
  std::uint64_t delivered_to = 0;
  std::uint64_t total_recipients = 0;
  std::string transport;  // "lan", "relay", "hybrid" or "local"

  static constexpr std::string_view json_name = "SpaceActionResultDto";
  static constexpr auto json_fields() {
    using R = SpaceActionResultDto;
    return std::tuple{json::field("space", &R::space), json::field("delivered_to", &R::delivered_to),
                      json::field("total_recipients", &R::total_recipients),
                      json::field("transport", &R::transport)};
  }
};

// The answer of `create_space_channel`: no transport label.
struct ChannelCreateResultDto {
  store::space::SpaceSummary space;
  store::space::SpaceChannelSummary channel;
  std::uint64_t delivered_to = 0;
  std::uint64_t total_recipients = 0;

  static constexpr std::string_view json_name = "ChannelCreateResultDto";
  static constexpr auto json_fields() {
    using R = ChannelCreateResultDto;
    return std::tuple{json::field("space", &R::space), json::field("channel", &R::channel),
                      json::field("delivered_to", &R::delivered_to),
                      json::field("total_recipients", &R::total_recipients)};
  }
};

inline SpaceActionResultDto action_result(store::space::SpaceSummary space, const SpaceDeliveryOutcome& delivery) {
  return SpaceActionResultDto{.space = std::move(space),
                              .delivered_to = delivery.delivered,
                              .total_recipients = delivery.total,
                              .transport = delivery.transport};
}

// What a store result sealed for the members, to keep until a road
// confirms each copy: a post's with its id and its file.
inline store::space::SealedForMembers sealed_of(const std::vector<store::space::OutgoingSpaceEnvelope>& envelopes) {
  return store::space::SealedForMembers{.envelopes = envelopes};
}
inline store::space::SealedForMembers sealed_of(const store::space::OutgoingSpaceMessage& posted) {
  std::optional<std::string_view> file_id;
  if (!posted.file_chunks.empty() && posted.message.attachment) {
    file_id = posted.message.attachment->attachment_id;
  }
  return store::space::SealedForMembers{
      .envelopes = posted.envelopes, .post_id = posted.message.id, .file_attachment_id = file_id};
}
template <class Change>
  requires requires(const Change& change) { sealed_of(change.envelopes); }
store::space::SealedForMembers sealed_of(const Change& change) {
  return sealed_of(change.envelopes);
}

// `with_vault` for a store operation that seals a workspace change for the
// members: what it sealed is kept in the same savepoint, so the change goes
// to each member until a road confirms it, through drops, exits and crashes.
template <class Operation>
auto with_vault_kept(AppState& state, std::string_view space_id, Operation&& operation) {
  return with_vault(state, [&](store::ChatVault& vault) {
    return store::space::seal_and_keep(
        vault, space_id, [&] { return operation(vault); }, [](const auto& sealed) { return sealed_of(sealed); });
  });
}

// After a delivery of kept copies: whatever did not go, or waits for the
// relay's answer, is looked at again after a while.
inline void look_again_later(AppState& state, std::string space_id) {
  trigger_space_resend(*state.space_resend_trigger, SpaceCopiesKept{.space_id = std::move(space_id)});
}

// Emits "quorvane://space-updated" when the row has the application handle;
// a failure to emit is not the command's.
inline void notify_space_updated(const CommandContext& context, std::string space_id, std::string summary) {
  if (context.events != nullptr) {
    context.events->space_updated(SpaceUpdatedEventDto{.space_id = std::move(space_id), .summary = std::move(summary)});
  }
}

// What a delivered change tells: the log line (none when empty) and the
// summary of the "quorvane://space-updated" notice.
struct SpaceChangeNotes {
  std::string log_line{};
  std::string summary{};
};

// The frame of an announced change: missing member bundles, `change(vault)`
// under the lock, delivery of its envelopes after it, then `describe(space)`
// logged and shown; the answer carries the space and the delivery.
template <class Change, class Describe>
boost::asio::awaitable<CommandResult> run_space_change(CommandContext context, std::string space_id, Change change,
                                                       Describe describe) {
  co_await hydrate_missing_member_bundles(context.state, space_id);
  auto changed = with_vault_kept(context.state, space_id, change);
  if (!changed) {
    co_return std::unexpected(std::move(changed.error()));
  }
  const auto delivery = co_await dispatch_space_change(context.state, changed->space, std::move(changed->envelopes));
  look_again_later(context.state, space_id);
  SpaceChangeNotes notes = describe(std::as_const(changed->space));
  if (!notes.log_line.empty()) {
    context.state.log(notes.log_line);
  }
  notify_space_updated(context, changed->space.space_id, std::move(notes.summary));
  co_return json::to_value(action_result(std::move(changed->space), delivery));
}

// Each group installs its rows.
void install_space_lifecycle_commands(CommandBodies& bodies);
void install_space_member_commands(CommandBodies& bodies);
void install_space_channel_commands(CommandBodies& bodies);
void install_space_message_commands(CommandBodies& bodies);

inline void install_space_commands(CommandBodies& bodies) {
  install_space_lifecycle_commands(bodies);
  install_space_member_commands(bodies);
  install_space_channel_commands(bodies);
  install_space_message_commands(bodies);
}

}  // namespace quorvane::app::commands
