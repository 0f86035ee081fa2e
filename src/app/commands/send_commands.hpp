#pragma once
// Writing into a direct conversation: `send_dm_rich` (text, reply,
// attachment), `send_message` (text only, with a delivery road of its own)
// and `retry_dm_message`. The store encrypts and records each message. A
// send answers with the message as stored, waiting for no road: its roads
// are tried beside the answer, and what they settle reaches the page as
// "quorvane://dm-mutated" ("delivery_sent", "delivery_failed"), the relay's
// answer to what its live connection took by the loop reading it. A retry
// answers once a road took the message or none did, never waiting for the
// relay's answer. What no road took reads "failed".

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/commands/command_bodies.hpp"
#include "store/raw_attachment_send.hpp"

namespace quorvane::app::commands {

// What a delivered message becomes: `sent_via_lan` over "lan", else `sent_via_relay`.
store::DeliveryState delivered_state(std::string_view label);
// The state a stored message keeps after a delivery report `reached`, as
// the store writes it: a receipt's `delivered` or `read` is never taken back.
store::DeliveryState settle_delivery_state(store::DeliveryState current, store::DeliveryState reached);

struct DmDelivery {
  bool delivered = false;
  store::StoredMessage message;  // with the state and transport reached
};

// Delivers a recorded outgoing message: nothing for Note to Self; else the
// message envelope and, only once it was delivered, each chunk envelope in
// order; then the delivery is written to the stored row (its failure, or a
// poisoned lock, ignored).
boost::asio::awaitable<DmDelivery> deliver_outgoing_dm(AppState& state, std::string peer_id,
                                                       store::OutgoingDmWithChunks outgoing);

boost::asio::awaitable<CommandResult> send_dm_rich(CommandContext context, SendDmRich::Args args);
boost::asio::awaitable<CommandResult> send_message(CommandContext context, SendMessage::Args args);
boost::asio::awaitable<CommandResult> retry_dm_message(CommandContext context, RetryDmMessage::Args args);

void install_send_commands(CommandBodies& bodies);

}  // namespace quorvane::app::commands
