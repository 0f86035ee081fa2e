#include "app/commands/conversation_commands.hpp"

#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "app/commands/vault_access.hpp"
#include "app/dm_delivery.hpp"
#include "store/disappearing_timer.hpp"
#include "store/message_changes.hpp"
#include "store/message_history.hpp"
#include "store/pending_changes.hpp"
#include "store/pending_receipts.hpp"
#include "store/receipts.hpp"
#include "store/retry_queue.hpp"
#include "store/sql_steps.hpp"

namespace quorvane::app::commands {
namespace {

// A change to keep for the auto-flush when no road takes it now.
struct KeptChange {
  store::DmChangeKind kind;
  std::string emoji;
};

// Kept before it goes, with its envelope, so a refusal, a cut or an exit
// leaves it for the auto-flush, which sends the same bytes; none when the
// vault could not keep it. It is listed in flight under its envelope in the
// same step, so a flush running meanwhile (after any confirmation) never
// sends it a second time.
std::optional<store::PendingDmChange> keep_until_confirmed(AppState& state, std::string_view peer_id,
                                                           std::string_view msg_id, const KeptChange& change,
                                                           const crypto::WireEnvelope& envelope) {
  auto vault = state.vault->lock();
  auto kept = vault ? store::keep_undelivered_dm_change(**vault, peer_id, msg_id, change.kind, change.emoji)
                    : store::StoreResult<store::PendingDmChange>{};
  if (vault && kept) {
    // Without its bytes the change is sealed again when it next goes.
    (void)store::keep_pending_dm_change_envelope(**vault, *kept, envelope);
  }
  if (!vault || !kept) {
    state.log(LogLevel::Warn, fmt::format("A change to message {} could not be kept for sending again", msg_id));
    return std::nullopt;
  }
  state.relay_handovers->add(envelope.id,
                             RelayHandover{.peer_id = std::string(peer_id), .message_id = std::nullopt, .change = *kept});
  return std::move(*kept);
}

// The change leaves the in-flight list to the auto-flush.
void leave_to_flush(AppState& state, const std::string& envelope_id) {
  (void)state.relay_handovers->finish(envelope_id);
}

// A change must not overtake the message it changes: while that message
// waits for a road or for the relay's answer, the auto-flush sends the
// change after it. Decided under the vault lock, where the message's
// confirmation is written, so the flush that follows that confirmation
// finds the change no longer in flight.
bool left_until_its_message_goes(AppState& state, const std::string& envelope_id,
                                 const store::PendingDmChange& change) {
  auto vault = state.vault->lock();
  const bool waits = state.relay_handovers->message_in_flight(change.message_id) ||
                     (vault && store::awaits_delivery(**vault, change.peer_id, change.message_id).value_or(false));
  if (waits) {
    leave_to_flush(state, envelope_id);
  }
  return waits;
}

void settle(AppState& state, const store::PendingDmChange& change) {
  if (auto vault = state.vault->lock()) {
    (void)store::settle_pending_dm_change(**vault, change);
  }
}

boost::asio::awaitable<void> send_kept_change(AppState& state, std::string peer_id, crypto::WireEnvelope envelope,
                                              const store::PendingDmChange& change) {
  const std::string envelope_id = envelope.id;
  if (left_until_its_message_goes(state, envelope_id, change)) {
    co_return;
  }
  LiveHandover handover{.what = RelayHandover{.peer_id = peer_id, .message_id = std::nullopt, .change = change}};
  const auto outcome = co_await dispatch_dm_envelope(state, peer_id, std::move(envelope), std::move(handover));
  // Over the live connection the loop reading the relay's answers settles
  // it; over the LAN or a plain HTTP call the answer came with the call.
  if (outcome.handed_to_live_connection) {
    co_return;
  }
  if (outcome.delivered) {
    settle(state, change);
  }
  leave_to_flush(state, envelope_id);
  if (outcome.lan_endpoint) {
    state.lan_peer_reached(peer_id, *outcome.lan_endpoint);
  }
}

// The change family's tail: the envelope (when the store built one) goes
// out, kept until a road confirms it when it is to be sent again, then the
// page hears of the change.
boost::asio::awaitable<void> tell_peer_and_page(const CommandContext& context, std::string peer_id,
                                                std::optional<crypto::WireEnvelope> envelope, std::string msg_id,
                                                std::string_view kind, std::optional<KeptChange> resend) {
  if (envelope) {
    std::optional<store::PendingDmChange> kept;
    if (resend) {
      kept = keep_until_confirmed(context.state, peer_id, msg_id, *resend, *envelope);
    }
    if (kept) {
      co_await send_kept_change(context.state, peer_id, std::move(*envelope), *kept);
    } else {
      co_await dispatch_dm_envelope(context.state, peer_id, std::move(*envelope));
    }
  }
  if (context.events != nullptr) {
    context.events->dm_mutated(
        DmMutatedEventDto{.peer_id = std::move(peer_id), .msg_id = std::move(msg_id), .kind = std::string(kind)});
  }
}

}  // namespace

std::int64_t saturated_seconds(std::uint64_t seconds) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(seconds > kMax ? kMax : seconds);
}

boost::asio::awaitable<CommandResult> edit_dm_message(CommandContext context, EditDmMessage::Args args) {
  auto envelope = with_vault(context.state, [&](store::ChatVault& vault) {
    return store::edit_dm_message(vault, args.peer_id, args.msg_id, args.new_text);
  });
  if (!envelope) {
    co_return std::unexpected(std::move(envelope.error()));
  }
  // Named: a braced temporary among a coroutine call's arguments is
  // destroyed twice by this compiler.
  std::optional<KeptChange> resend = KeptChange{.kind = store::DmChangeKind::Edit, .emoji = std::string()};
  co_await tell_peer_and_page(context, args.peer_id, std::move(*envelope), args.msg_id, "edit", std::move(resend));
  co_return nullptr;
}

boost::asio::awaitable<CommandResult> delete_dm_message(CommandContext context, DeleteDmMessage::Args args) {
  auto envelope = with_vault(context.state, [&](store::ChatVault& vault) {
    return store::delete_dm_message(vault, args.peer_id, args.msg_id);
  });
  if (!envelope) {
    co_return std::unexpected(std::move(envelope.error()));
  }
  // Named: a braced temporary among a coroutine call's arguments is
  // destroyed twice by this compiler.
  std::optional<KeptChange> resend = KeptChange{.kind = store::DmChangeKind::Delete, .emoji = std::string()};
  co_await tell_peer_and_page(context, args.peer_id, std::move(*envelope), args.msg_id, "delete", std::move(resend));
  co_return nullptr;
}

boost::asio::awaitable<CommandResult> toggle_dm_reaction(CommandContext context, ToggleDmReaction::Args args) {
  auto toggled = with_vault(context.state, [&](store::ChatVault& vault) {
    return store::toggle_dm_reaction(vault, args.peer_id, args.msg_id, args.emoji);
  });
  if (!toggled) {
    co_return std::unexpected(std::move(toggled.error()));
  }
  // Named: a braced temporary among a coroutine call's arguments is
  // destroyed twice by this compiler.
  std::optional<KeptChange> resend = KeptChange{.kind = store::DmChangeKind::Reaction, .emoji = args.emoji};
  co_await tell_peer_and_page(context, args.peer_id, std::move(toggled->envelope), args.msg_id, "reaction",
                              std::move(resend));
  co_return toggled->active;
}

boost::asio::awaitable<CommandResult> set_dm_disappearing_timer(CommandContext context,
                                                                SetDmDisappearingTimer::Args args) {
  auto envelope = with_vault(context.state, [&](store::ChatVault& vault) {
    return store::set_dm_disappearing_timer(vault, args.peer_id, saturated_seconds(args.ttl_secs));
  });
  if (!envelope) {
    co_return std::unexpected(std::move(envelope.error()));
  }
  // Named: a braced temporary among a coroutine call's arguments is
  // destroyed twice by this compiler.
  std::optional<KeptChange> resend = KeptChange{.kind = store::DmChangeKind::Timer, .emoji = std::string()};
  co_await tell_peer_and_page(context, args.peer_id, std::move(*envelope), std::string(), "timer", std::move(resend));
  co_return nullptr;
}

// Kept before it goes: a road that is down, a refusal or an exit leaves it
// to the flushes, which send it once a road reaches the peer.
boost::asio::awaitable<void> send_kept_receipt(AppState& state, std::string peer_id, store::PendingReceipt receipt) {
  std::optional<crypto::WireEnvelope> envelope;
  if (auto vault = state.vault->lock()) {
    if (auto made = store::encrypt_pending_receipt(**vault, receipt); made && *made) {
      envelope = std::move(**made);
    }
  }
  if (!envelope) {
    co_return;
  }
  RelayHandover what{.peer_id = peer_id, .message_id = std::nullopt, .change = std::nullopt};
  what.receipt = receipt;
  LiveHandover handover{.what = std::move(what)};
  const auto outcome = co_await dispatch_dm_envelope(state, peer_id, std::move(*envelope), std::move(handover));
  // Over the live connection the loop reading the relay's answers settles it.
  if (outcome.delivered && !outcome.handed_to_live_connection) {
    if (auto vault = state.vault->lock()) {
      (void)store::settle_pending_receipt(**vault, receipt);
    }
  }
  if (outcome.lan_endpoint) {
    state.lan_peer_reached(peer_id, *outcome.lan_endpoint);
  }
}

boost::asio::awaitable<CommandResult> mark_conversation_read(CommandContext context, MarkConversationRead::Args args) {
  auto receipt = with_vault(context.state, [&](store::ChatVault& vault) {
    return store::mark_conversation_read_and_keep_receipt(vault, args.peer_id);
  });
  if (!receipt) {
    co_return std::unexpected(std::move(receipt.error()));
  }
  if (*receipt) {
    co_await send_kept_receipt(context.state, args.peer_id, std::move(**receipt));
  }
  co_return nullptr;
}

CommandResult mark_all_conversations_read(const CommandContext& context, NoArgs) {
  return to_answer(with_vault(context.state, [](store::ChatVault& vault) -> store::StoreResult<std::uint64_t> {
    auto reset = store::sql::execute(vault.connection(), "UPDATE contacts SET unread_count = 0 WHERE unread_count > 0");
    if (!reset) {
      return std::unexpected(std::move(reset.error()));
    }
    return static_cast<std::uint64_t>(vault.connection().changes());
  }));
}

CommandResult clear_dm_history(const CommandContext& context, ClearDmHistory::Args args) {
  return to_answer(with_vault(context.state, [&](store::ChatVault& vault) {
    auto cleared = store::clear_dm_history(vault, args.peer_id);
    if (cleared) {
      context.state.log(fmt::format("Cleared {} local message(s) for peer {}", *cleared, args.peer_id));
    }
    return cleared;
  }));
}

CommandResult list_messages(const CommandContext& context, ListMessages::Args args) {
  return to_answer(with_vault(context.state, [&](store::ChatVault& vault) {
    return store::list_messages(vault, args.peer_id, store::kConversationPageLimit, args.before);
  }));
}

CommandResult send_typing_indicator(const CommandContext& context, SendTypingIndicator::Args args) {
  return context.state.send_typing_ws(args.peer_id, args.is_typing);
}

void install_conversation_commands(CommandBodies& bodies) {
  bodies.body<EditDmMessage>() = edit_dm_message;
  bodies.body<DeleteDmMessage>() = delete_dm_message;
  bodies.body<ToggleDmReaction>() = toggle_dm_reaction;
  bodies.body<SetDmDisappearingTimer>() = set_dm_disappearing_timer;
  bodies.body<MarkConversationRead>() = mark_conversation_read;
  bodies.body<MarkAllConversationsRead>() = mark_all_conversations_read;
  bodies.body<ClearDmHistory>() = clear_dm_history;
  bodies.body<ListMessages>() = list_messages;
  bodies.body<SendTypingIndicator>() = send_typing_indicator;
}

}  // namespace quorvane::app::commands
