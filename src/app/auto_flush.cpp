#include "app/auto_flush.hpp"

#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "store/outgoing_messages.hpp"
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

void flush_one(const AutoFlush& flush, const store::PendingOutgoingDm& message) {
  std::optional<store::OutgoingDmWithChunks> retry;
  if (auto opened = flush.vault->lock()) {
    if (auto encrypted = store::reencrypt_dm_with_chunks_for_retry(**opened, message.peer_id, message.message_id)) {
      retry = std::move(*encrypted);
    }
  }
  if (!retry || !hand_over(*flush.relay_ws, retry->envelope)) {
    return;
  }
  record_audit(*flush.envelope_audit, "outgoing", "relay", retry->envelope, *flush.clock);
  for (auto& chunk : retry->chunk_envelopes) {
    if (hand_over(*flush.relay_ws, chunk)) {
      record_audit(*flush.envelope_audit, "outgoing", "relay", chunk, *flush.clock);
    }
  }
  if (auto opened = flush.vault->lock()) {
    (void)store::update_message_delivery(**opened, message.message_id, store::DeliveryState::SentViaRelay, "relay");
  }
  flush.events.dm_mutated(DmMutatedEventDto{message.peer_id, message.message_id, "auto_flush"});
}

void flush_once(const AutoFlush& flush) {
  for (const auto& message : pending_messages(*flush.vault)) {
    flush_one(flush, message);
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
