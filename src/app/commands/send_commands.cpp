#include "app/commands/send_commands.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/auto_flush.hpp"
#include "app/commands/attachment_upload.hpp"
#include "app/commands/vault_access.hpp"
#include "app/dm_delivery.hpp"
#include "common/text.hpp"
#include "net/lan_client.hpp"
#include "net/relay_http_client.hpp"
#include "store/contacts.hpp"
#include "store/outgoing_chunks.hpp"
#include "store/outgoing_messages.hpp"
#include "store/relay_refusals.hpp"
#include "store/message_rows.hpp"
#include "store/retry_queue.hpp"
#include "store/sql_steps.hpp"

namespace quorvane::app::commands {
namespace {

// Writes what a delivery achieved on the stored row. Runs after the answer
// is decided: a failure or a poisoned lock leaves the row for the next read.
void record_delivery(AppState& state, std::string_view message_id, store::DeliveryState delivery,
                     std::string_view transport) {
  if (auto vault = state.vault->lock()) {
    static_cast<void>(store::update_message_delivery(**vault, message_id, delivery, transport));
  }
}

void apply_delivery(AppState& state, store::StoredMessage& message, store::DeliveryState reached,
                    std::string_view transport) {
  record_delivery(state, message.id, reached, transport);
  message.delivery_state = settle_delivery_state(message.delivery_state, reached);
  message.transport = std::string(transport);
}

// The row as the relay's answer left it: the loop reading the answers
// writes it, and a message stays queued until the relay confirmed it.
void reload_delivery(AppState& state, store::StoredMessage& message) {
  if (auto vault = state.vault->lock()) {
    if (auto row = store::find_live_outgoing_message(**vault, message.peer_id, message.id); row && *row) {
      message.delivery_state = (*row)->message.delivery_state;
      message.transport = (*row)->message.transport;
    }
  }
}

LiveHandover message_handover(const store::StoredMessage& message) {
  return LiveHandover{
      .what = RelayHandover{.peer_id = message.peer_id, .message_id = message.id, .change = std::nullopt}};
}

// A message that failed before reads waiting again while a road has it.
void mark_waiting(AppState& state, store::StoredMessage& message) {
  if (auto vault = state.vault->lock()) {
    static_cast<void>(store::mark_sending_again(**vault, message.id));
  }
  reload_delivery(state, message);
}

// Sends a message's own envelope; true when a road took it. The command
// does not wait for the relay's answer to what the live connection took:
// the loop reading the connection writes it and tells the page.
boost::asio::awaitable<bool> deliver_announcement(AppState& state, const std::string& peer_id,
                                                  crypto::WireEnvelope envelope, store::StoredMessage& message) {
  LiveHandover handover = message_handover(message);
  const auto sent = co_await dispatch_dm_envelope(state, peer_id, std::move(envelope), std::move(handover));
  if (!sent.delivered) {
    co_return false;
  }
  if (!sent.handed_to_live_connection) {
    record_delivery(state, message.id, delivered_state(sent.transport), sent.transport);
  }
  reload_delivery(state, message);
  if (sent.lan_endpoint) {
    state.lan_peer_reached(peer_id, *sent.lan_endpoint);
  }
  co_return true;
}

RelayHandover chunk_of(const store::StoredMessage& message, std::uint16_t index) {
  return RelayHandover{
      .peer_id = message.peer_id, .message_id = message.id, .change = std::nullopt, .chunk_index = index};
}

// A file's chunks listed as handed to the main relay's live connection;
// what is not handed over after all leaves the list again.
class ListedChunks {
 public:
  ListedChunks(AppState& state, const store::StoredMessage& message, const std::vector<store::OutgoingChunk>& chunks)
      : state_(state) {
    for (const auto& chunk : chunks) {
      state_.relay_handovers->add(chunk.envelope.id, chunk_of(message, chunk.index));
      unhanded_.push_back(chunk.envelope.id);
    }
  }
  ListedChunks(const ListedChunks&) = delete;
  ListedChunks& operator=(const ListedChunks&) = delete;
  ~ListedChunks() { release(); }

  // In order, until the connection takes one no more; the relay's answers
  // finish the entries of those it took.
  void hand_to_live_connection(const std::vector<store::OutgoingChunk>& chunks) {
    for (const auto& chunk : chunks) {
      if (!state_.send_live_ws_envelope(chunk.envelope)) {
        return;
      }
      state_.record_audit("outgoing", "relay-ws", chunk.envelope);
      std::erase(unhanded_, chunk.envelope.id);
    }
  }

  void release() {
    for (const auto& id : unhanded_) {
      (void)state_.relay_handovers->finish(id);
    }
    unhanded_.clear();
  }

 private:
  AppState& state_;
  std::vector<std::string> unhanded_;
};

// Sends the chunks over the road their message took; each one a road took
// directly is confirmed at once, one handed to the live connection by the
// relay's answer. True when none is left to confirm.
boost::asio::awaitable<bool> deliver_chunks(AppState& state, const std::string& peer_id,
                                            const store::StoredMessage& message,
                                            std::vector<store::OutgoingChunk> chunks) {
  for (auto& chunk : chunks) {
    LiveHandover handover{.what = chunk_of(message, chunk.index)};
    const auto sent = co_await dispatch_dm_envelope(state, peer_id, std::move(chunk.envelope), std::move(handover));
    if (!sent.delivered) {
      co_return false;
    }
    if (!sent.handed_to_live_connection) {
      if (auto vault = state.vault->lock()) {
        (void)store::confirm_outgoing_chunk(**vault, message.id, chunk.index);
      }
    }
  }
  auto vault = state.vault->lock();
  if (!vault) {
    co_return false;
  }
  const auto left = store::outgoing_chunks_left(**vault, message.id);
  co_return left && left->empty();
}

// What `send_message` needs from the vault, read under one hold of its lock.
struct PreparedSend {
  crypto::IdentityKeyPair identity{};
  store::TransportMode mode = store::TransportMode::Hybrid;
  std::optional<std::string> lan_endpoint{};
  std::optional<RelayTarget> relay{};
  store::OutgoingDm outgoing{};
};

std::expected<PreparedSend, std::string> prepare_send(AppState& state, std::string_view peer_id,
                                                      std::string_view text,
                                                      const std::optional<std::string>& discovered) {
  auto held = state.vault->lock();
  if (!held) {
    return std::unexpected(std::string(kVaultLockPoisoned));
  }
  store::ChatVault& vault = **held;
  if (discovered) {
    static_cast<void>(store::sql::execute(vault.connection(), "UPDATE contacts SET lan_endpoint = ?2 WHERE peer_id = ?1",
                                          peer_id, *discovered));
  }
  auto material = vault.require_unlocked();
  if (!material) {
    return std::unexpected(material.error().to_string());
  }
  PreparedSend prepared;
  prepared.identity = (*material)->identity;
  auto profile = vault.profile_summary();
  if (!profile) {
    return std::unexpected(profile.error().to_string());
  }
  auto token = vault.get_relay_token();
  auto contact = store::get_contact(vault, peer_id);
  if (!contact) {
    return std::unexpected(contact.error().to_string());
  }
  if (!*contact) {
    return std::unexpected(fmt::format("Contact {} not found", peer_id));
  }
  auto outgoing = store::encrypt_outgoing_dm_rich(vault, peer_id, text, std::nullopt, std::nullopt,
                                                  store::kLocalTransport);
  if (!outgoing) {
    return std::unexpected(outgoing.error().to_string());
  }
  prepared.mode = profile->transport_mode;
  prepared.lan_endpoint = discovered ? discovered : (*contact)->lan_endpoint;
  prepared.relay = choose_relay(*profile, token ? std::move(*token) : std::nullopt, *contact);
  prepared.outgoing = std::move(*outgoing);
  return prepared;
}

// The command's page events; none for a caller without the handle.
std::optional<PageEvents> page_events_of(const CommandContext& context) {
  return context.events != nullptr ? std::optional<PageEvents>(*context.events) : std::nullopt;
}

// What a road settled at once tells the page: sent over the LAN or by a
// relay's HTTP answer, or taken by none. The relay's answer to what its
// live connection took is the loop's to tell.
void tell_page(const std::optional<PageEvents>& events, const store::StoredMessage& message) {
  if (!events || message.delivery_state == store::DeliveryState::EncryptedLocal) {
    return;
  }
  const bool failed = message.delivery_state == store::DeliveryState::Failed;
  events->dm_mutated(DmMutatedEventDto{
      .peer_id = message.peer_id, .msg_id = message.id, .kind = failed ? "delivery_failed" : "delivery_sent"});
}

// A new message goes behind older ones to its contact rather than its own
// road when it waits to be sealed, or while something of the contact's waits
// for room at the relay: what the relay refused goes first.
bool waits_behind_older(AppState& state, const std::optional<crypto::WireEnvelope>& envelope,
                        std::string_view peer_id) {
  if (!envelope) {
    return true;
  }
  return state.full_relay_queues->waits(peer_id);
}

// A flush of the queue, oldest first, seals and sends a message that waits
// behind older ones. The relay's flush starts now while its connection is
// up (its coming up starts one otherwise); the LAN's is asked for the contact.
void flush_queue_behind(const CommandContext& context, const std::string& peer_id) {
  AppState& state = context.state;
  if (state.is_relay_ws_connected()) {
    spawn_auto_flush(context.executor, AutoFlush::of(state, page_events_of(context).value_or(PageEvents(nullptr))));
  }
  std::function<void(const std::string&)> over_lan;
  if (auto trigger = state.lan_flush_trigger.lock()) {
    over_lan = **trigger;
  }
  if (over_lan) {
    over_lan(peer_id);
  }
}

// A send answers once its message is stored: the roads, which may be slow
// or silent, are tried beside it, and the exit cancels them (the message
// then waits in the vault for the next flush).
void deliver_beside(const CommandContext& context, boost::asio::awaitable<void> delivery) {
  context.state.network_tasks->spawn(context.executor, std::move(delivery));
}

boost::asio::awaitable<void> deliver_and_tell(AppState& state, std::optional<PageEvents> events, std::string peer_id,
                                              store::OutgoingDmWithChunks outgoing) {
  const auto delivery = co_await deliver_outgoing_dm(state, std::move(peer_id), std::move(outgoing));
  tell_page(events, delivery.message);
}

// `send_message`'s own road for a sealed message: the LAN, the live
// connection, then a relay over HTTP.
boost::asio::awaitable<void> send_over_own_road(AppState& state, std::optional<PageEvents> events,
                                                PreparedSend prepared) {
  store::StoredMessage message = std::move(prepared.outgoing.message);
  const crypto::WireEnvelope& envelope = *prepared.outgoing.envelope;
  // g++ 12 destroys a defaulted by-value argument of a co_awaited call
  // twice, so every argument below is spelled out.
  const net::RelayClientConfig relay_config{};
  bool sent = false;
  if (prepared.lan_endpoint && prepared.mode != store::TransportMode::ServerOnly &&
      co_await try_lan(state, prepared.mode, *prepared.lan_endpoint, prepared.identity, envelope)) {
    apply_delivery(state, message, store::DeliveryState::SentViaLan, "lan");
    state.lan_peer_reached(message.peer_id, *prepared.lan_endpoint);
    sent = true;
  }
  if (!sent && prepared.mode != store::TransportMode::LanOnly) {
    LiveHandover handover = message_handover(message);
    sent = (co_await hand_to_live_connection(state, envelope, std::move(handover))).has_value();
    if (sent) {
      reload_delivery(state, message);
    }
    if (!sent && prepared.relay) {
      auto connected =
          co_await net::RelayHttpClient::connect_auto(prepared.relay->url, prepared.relay->token, relay_config);
      if (connected) {
        auto posted = co_await connected->client.send_envelope(prepared.identity, envelope);
        if (posted) {
          state.record_audit("outgoing", "relay", envelope);
          apply_delivery(state, message, store::DeliveryState::SentViaRelay, "relay");
          sent = true;
        } else {
          state.log(LogLevel::Warn, fmt::format("Relay send failed: {}", posted.error().to_string()));
        }
      }
    }
  }
  // No road took it now: it keeps waiting, and a flush sends it by itself.
  if (!sent) {
    state.record_audit("outgoing", "local", envelope);
    reload_delivery(state, message);
  }
  tell_page(events, message);
}

}  // namespace

store::DeliveryState delivered_state(std::string_view label) {
  return label == "lan" ? store::DeliveryState::SentViaLan : store::DeliveryState::SentViaRelay;
}

store::DeliveryState settle_delivery_state(store::DeliveryState current, store::DeliveryState reached) {
  // What the peer confirmed is never taken back by the sender's own report.
  if (current == store::DeliveryState::Read ||
      (current == store::DeliveryState::Delivered && reached != store::DeliveryState::Read)) {
    return current;
  }
  return reached;
}

boost::asio::awaitable<DmDelivery> deliver_outgoing_dm(AppState& state, std::string peer_id,
                                                       store::OutgoingDmWithChunks outgoing) {
  DmDelivery result{.delivered = false, .message = std::move(outgoing.message)};
  // A message that waits for room to be sealed goes with a later flush.
  if (!outgoing.envelope || outgoing.envelope->from_peer_id == outgoing.envelope->to_peer_id) {
    co_return result;
  }
  mark_waiting(state, result.message);
  if (outgoing.chunk_envelopes.empty()) {
    // One no road took keeps waiting: the flush sends it by itself.
    result.delivered = co_await deliver_announcement(state, peer_id, std::move(*outgoing.envelope), result.message);
    co_return result;
  }
  // The chunks are listed as in flight before their message goes, so a flush
  // started by its answer does not send them as well.
  ListedChunks listed(state, result.message, outgoing.chunk_envelopes);
  LiveHandover handover = message_handover(result.message);
  const auto sent = co_await dispatch_dm_envelope(state, peer_id, *outgoing.envelope, std::move(handover));
  if (!sent.delivered) {
    listed.release();
    co_return result;
  }
  result.delivered = true;
  if (sent.handed_to_live_connection) {
    // The relay's answers settle the chunks; the flush after the last one
    // sends the message once more, which marks it sent.
    listed.hand_to_live_connection(outgoing.chunk_envelopes);
    reload_delivery(state, result.message);
    co_return result;
  }
  listed.release();
  if (co_await deliver_chunks(state, peer_id, result.message, std::move(outgoing.chunk_envelopes))) {
    // Sent again now the whole file is there: the peer answers the copy with
    // the receipt held back while the chunks were on their way.
    co_await deliver_announcement(state, peer_id, std::move(*outgoing.envelope), result.message);
  } else {
    reload_delivery(state, result.message);
  }
  co_return result;
}

boost::asio::awaitable<CommandResult> send_dm_rich(CommandContext context, SendDmRich::Args args) {
  auto attachment = build_raw_attachment(std::move(args.attachment));
  if (!attachment) {
    co_return std::unexpected(std::move(attachment.error()));
  }
  auto outgoing = with_vault(context.state, [&](store::ChatVault& vault) {
    return store::encrypt_outgoing_dm_with_raw_attachment(vault, args.peer_id, args.text,
                                                          std::move(args.reply_to_msg_id), std::move(*attachment),
                                                          store::kLocalTransport);
  });
  if (!outgoing) {
    co_return std::unexpected(std::move(outgoing.error()));
  }
  auto answer = json::to_value(outgoing->message);
  if (waits_behind_older(context.state, outgoing->envelope, args.peer_id)) {
    flush_queue_behind(context, args.peer_id);
  } else if (outgoing->envelope->from_peer_id != outgoing->envelope->to_peer_id) {
    // Named: this compiler destroys a temporary argument of a coroutine call twice.
    std::optional<PageEvents> events = page_events_of(context);
    deliver_beside(context, deliver_and_tell(context.state, std::move(events), std::move(args.peer_id),
                                             std::move(*outgoing)));
  }
  co_return answer;
}

boost::asio::awaitable<CommandResult> send_message(CommandContext context, SendMessage::Args args) {
  const std::string text = text::trim(args.text);
  if (text.empty()) {
    co_return std::unexpected(std::string("Message cannot be empty"));
  }
  auto prepared = prepare_send(context.state, args.peer_id, text, context.state.discovered_lan_endpoint(args.peer_id));
  if (!prepared) {
    co_return std::unexpected(std::move(prepared.error()));
  }
  auto answer = json::to_value(prepared->outgoing.message);
  if (waits_behind_older(context.state, prepared->outgoing.envelope, args.peer_id)) {
    flush_queue_behind(context, args.peer_id);
    co_return answer;
  }
  std::optional<PageEvents> events = page_events_of(context);
  deliver_beside(context, send_over_own_road(context.state, std::move(events), std::move(*prepared)));
  co_return answer;
}

boost::asio::awaitable<CommandResult> retry_dm_message(CommandContext context, RetryDmMessage::Args args) {
  auto outgoing = with_vault(context.state, [&](store::ChatVault& vault) {
    return store::reencrypt_dm_with_chunks_for_retry(vault, args.peer_id, args.msg_id);
  });
  if (!outgoing) {
    co_return std::unexpected(std::move(outgoing.error()));
  }
  // Answered as soon as the message reads waiting again: the roads are tried
  // beside it, and what they achieve reaches the page as an event, like a send.
  // A message still waiting for room among the contact's envelopes goes with
  // the next flush.
  if (!outgoing->envelope || outgoing->envelope->from_peer_id == outgoing->envelope->to_peer_id) {
    co_return json::to_value(outgoing->message);
  }
  mark_waiting(context.state, outgoing->message);
  auto answer = json::to_value(outgoing->message);
  std::optional<PageEvents> events = page_events_of(context);
  deliver_beside(context,
                 deliver_and_tell(context.state, std::move(events), std::move(args.peer_id), std::move(*outgoing)));
  co_return answer;
}

void install_send_commands(CommandBodies& bodies) {
  bodies.body<SendDmRich>() = send_dm_rich;
  bodies.body<SendMessage>() = send_message;
  bodies.body<RetryDmMessage>() = retry_dm_message;
}

}  // namespace quorvane::app::commands
