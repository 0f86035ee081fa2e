#include "app/auto_flush.hpp"

#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "store/outgoing_messages.hpp"
#include "store/pending_changes.hpp"
#include "store/retry_queue.hpp"

namespace quorvane::app {

namespace {

// Hands one envelope to the live connection now held in `relay_ws`.
bool hand_over(Guarded<std::optional<net::RelayWsHandle>>& relay_ws, crypto::WireEnvelope envelope) {
  auto slot = relay_ws.lock();
  return slot && **slot && (**slot)->send_live_envelope(std::move(envelope));
}

std::vector<store::PendingOutgoingDm> pending_messages(Guarded<store::ChatVault>& vault) {
  auto opened = vault.lock();
  if (!opened) {
    return {};
  }
  auto pending = store::list_pending_outgoing_dms(**opened, kAutoFlushBatch);
  return pending ? std::move(*pending) : std::vector<store::PendingOutgoingDm>{};
}

void record_delivery(Guarded<store::ChatVault>& vault, const std::string& message_id, store::DeliveryState state,
                     std::string_view transport) {
  if (auto opened = vault.lock()) {
    (void)store::update_message_delivery(**opened, message_id, state, transport);
  }
}

void flush_one(const AutoFlush& flush, const store::PendingOutgoingDm& message) {
  std::optional<store::OutgoingDmWithChunks> retry;
  if (auto opened = flush.vault->lock()) {
    if (auto encrypted = store::reencrypt_dm_with_chunks_for_retry(**opened, message.peer_id, message.message_id)) {
      retry = std::move(*encrypted);
    }
  }
  if (!retry) {
    return;
  }
  // Recorded as sent before the hand-over: the relay's answer that it did
  // not take the envelope may come back at once and must have the last word.
  record_delivery(*flush.vault, message.message_id, store::DeliveryState::SentViaRelay, "relay");
  if (!hand_over(*flush.relay_ws, retry->envelope)) {
    record_delivery(*flush.vault, message.message_id, retry->message.delivery_state, retry->message.transport);
    return;
  }
  record_audit(*flush.envelope_audit, "outgoing", "relay", retry->envelope, *flush.clock);
  for (auto& chunk : retry->chunk_envelopes) {
    if (hand_over(*flush.relay_ws, chunk)) {
      record_audit(*flush.envelope_audit, "outgoing", "relay", chunk, *flush.clock);
    }
  }
  flush.events.dm_mutated(DmMutatedEventDto{message.peer_id, message.message_id, "auto_flush"});
}

std::vector<store::PendingDmChange> pending_changes(Guarded<store::ChatVault>& vault) {
  auto opened = vault.lock();
  if (!opened) {
    return {};
  }
  auto pending = store::list_pending_dm_changes(**opened, kAutoFlushBatch);
  return pending ? std::move(*pending) : std::vector<store::PendingDmChange>{};
}

// A change no road took goes out as the message stands now; it is dropped
// once handed over, so it goes once.
void flush_change(const AutoFlush& flush, const store::PendingDmChange& change) {
  std::optional<crypto::WireEnvelope> envelope;
  if (auto opened = flush.vault->lock()) {
    if (auto encrypted = store::encrypt_pending_dm_change(**opened, change); encrypted && *encrypted) {
      envelope = std::move(**encrypted);
    }
  }
  if (!envelope || !hand_over(*flush.relay_ws, *envelope)) {
    return;
  }
  record_audit(*flush.envelope_audit, "outgoing", "relay", *envelope, *flush.clock);
  if (auto opened = flush.vault->lock()) {
    (void)store::settle_pending_dm_change(**opened, change);
  }
}

// Messages first: a change may be about one of them.
void flush_once(const AutoFlush& flush) {
  for (const auto& message : pending_messages(*flush.vault)) {
    flush_one(flush, message);
  }
  for (const auto& change : pending_changes(*flush.vault)) {
    flush_change(flush, change);
  }
}

}  // namespace

void spawn_auto_flush(const boost::asio::any_io_executor& executor, AutoFlush flush) {
  if (!flush.runs->begin()) {
    return;
  }
  boost::asio::post(executor, [flush = std::move(flush)] {
    do {
      try {
        flush_once(flush);
      } catch (...) {
        // Out of memory: the messages stay queued for the next flush.
      }
    } while (flush.runs->end_or_again());
  });
}

}  // namespace quorvane::app
