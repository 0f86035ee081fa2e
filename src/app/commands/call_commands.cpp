/*
 * Carries out the two call commands. One seals a call signal inside the vault and hands the
 * envelope to direct-message delivery; the other writes a finished call into the vault as an entry
 * of the conversation. Both reach the store through with_vault and answer a text when something
 * fails. The install function places them in the table of bodies under their command types.
 */
#include "app/commands/call_commands.hpp"

#include <utility>

#include "app/commands/vault_access.hpp"
#include "app/dm_delivery.hpp"
#include "store/call_log.hpp"
#include "store/message_size.hpp"
#include "store/outgoing_messages.hpp"

namespace quorvane::app::commands {

boost::asio::awaitable<CommandResult> send_call_signal(CommandContext context, SendCallSignal::Args args) {
  // Only sdp and candidate_json are moved out here. args.peer_id must stay intact, because the
  // dispatch below needs it again.
  auto envelope = with_vault(context.state, [&](store::ChatVault& vault) {
    return store::encrypt_call_signal(vault, args.peer_id, args.call_id, args.signal_kind, args.media,
                                      std::move(args.sdp), std::move(args.candidate_json));
  });
  // Past what a relay takes the store seals nothing: the caller would wait out its ring for an
  // offer that never arrives.
  if (!envelope && envelope.error() == store::message_too_long().to_string()) {
    // The page sees this wording in place of the store's message-length text; other store errors
    // pass through unchanged below.
    co_return std::unexpected(std::string("Call signal is too large to send"));
  }
  if (!envelope) {
    co_return std::unexpected(std::move(envelope.error()));
  }
  // Signals are not queued: one that reaches nobody now is useless later.
  const auto sent = co_await dispatch_dm_envelope(context.state, args.peer_id, std::move(*envelope));
  if (!sent.delivered) {
    co_return std::unexpected(std::string("Unable to reach peer for encrypted call signaling"));
  }
  co_return sent.transport;
}

std::expected<store::StoredMessage, std::string> record_call_log(AppState& state, std::string peer_id,
                                                                 std::string direction, std::string media,
                                                                 std::string outcome, std::uint64_t duration_secs) {
  // The lambda borrows the parameters, which live until with_vault returns.
  return with_vault(state, [&](store::ChatVault& vault) {
    return store::record_local_call_log(vault, peer_id, direction, media, outcome, duration_secs);
  });
}

void install_call_commands(CommandBodies& bodies) {
  bodies.body<SendCallSignal>() = send_call_signal;
  // The arguments arrive by value, so their strings can be moved on.
  bodies.body<RecordCallLog>() = [](const CommandContext& context, RecordCallLog::Args args) -> CommandResult {
    return to_answer(record_call_log(context.state, std::move(args.peer_id), std::move(args.direction),
                                     std::move(args.media), std::move(args.outcome), args.duration_secs));
  };
}

}  // namespace quorvane::app::commands
