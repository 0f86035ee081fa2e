#include "app/auto_flush.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "app/settled_waits.hpp"
#include "store/message_size.hpp"
#include "store/outgoing_messages.hpp"
#include "store/pending_changes.hpp"
#include "store/pending_receipts.hpp"
#include "store/session_restart.hpp"

namespace quorvane::app {

AutoFlush AutoFlush::of(AppState& state, PageEvents events) {
  return AutoFlush{.events = std::move(events),
                   .vault = state.vault,
                   .relay_ws = state.relay_ws,
                   .handovers = state.relay_handovers,
                   .full_queues = state.full_relay_queues,
                   .envelope_audit = state.envelope_audit,
                   .clock = &state.clock(),
                   .runs = state.auto_flush_runs};
}

namespace {

// Hands one envelope to the live connection now held in `relay_ws`.
bool hand_over(Guarded<std::optional<net::RelayWsHandle>>& relay_ws, crypto::WireEnvelope envelope) {
  auto slot = relay_ws.lock();
  return slot && **slot && (**slot)->send_live_envelope(std::move(envelope));
}

// Listed before the hand-over, since the relay's answer may come back at
// once; taken back when the hand-over fails.
bool hand_over_followed(const AutoFlush& flush, const crypto::WireEnvelope& envelope, RelayHandover handover) {
  flush.handovers->add(envelope.id, std::move(handover));
  if (hand_over(*flush.relay_ws, envelope)) {
    record_audit(*flush.envelope_audit, "outgoing", "relay", envelope, *flush.clock);
    return true;
  }
  (void)flush.handovers->finish(envelope.id);
  return false;
}

// What is in flight stays listed in the vault until answered: it is listed
// past, so a batch is never used up by what already went.
std::uint32_t listing_limit(const RelayHandovers& in_flight) {
  return kAutoFlushBatch + static_cast<std::uint32_t>(in_flight.size());
}

// A change goes only after the message it changes was confirmed, and not
// again while its last sending is unanswered.
bool may_go_now(const RelayHandovers& in_flight, store::ChatVault& vault, const store::PendingDmChange& change) {
  return !in_flight.change_in_flight(change) && !in_flight.message_in_flight(change.message_id) &&
         !store::awaits_delivery(vault, change.peer_id, change.message_id).value_or(true);
}

std::vector<store::PendingOutgoingDm> pending_messages(const AutoFlush& flush) {
  std::vector<store::PendingOutgoingDm> listed;
  auto opened = flush.vault->lock();
  if (!opened) {
    return listed;
  }
  if (auto pending = store::list_pending_outgoing_dms(**opened, listing_limit(*flush.handovers), flush.full_queues->peers())) {
    listed = std::move(*pending);
  }
  // Under the same vault lock as the listing: a confirmation writes the vault
  // before it leaves the in-flight list, so nothing confirmed looks unsent.
  std::erase_if(listed, [&](const auto& message) { return flush.handovers->message_in_flight(message.message_id); });
  if (listed.size() > kAutoFlushBatch) {
    listed.resize(kAutoFlushBatch);
  }
  return listed;
}

// The message stays queued until the relay confirms it and every chunk of
// its file; only the chunks not confirmed yet go again. False while it
// waits for room to be sealed.
bool flush_one(const AutoFlush& flush, const store::PendingOutgoingDm& message) {
  std::optional<store::OutgoingDmWithChunks> retry = sealed_again(*flush.vault, flush.events, message);
  // A message still waiting for room to be sealed waits for a later flush.
  if (retry && !retry->envelope) {
    return false;
  }
  if (!retry || !hand_over_followed(flush, *retry->envelope,
                                    RelayHandover{.peer_id = message.peer_id,
                                                  .message_id = message.message_id,
                                                  .change = std::nullopt})) {
    return true;
  }
  for (const auto& chunk : retry->chunk_envelopes) {
    if (!hand_over_followed(flush, chunk.envelope,
                            RelayHandover{.peer_id = message.peer_id,
                                          .message_id = message.message_id,
                                          .change = std::nullopt,
                                          .chunk_index = chunk.index})) {
      break;
    }
  }
  flush.events.dm_mutated(DmMutatedEventDto{message.peer_id, message.message_id, "auto_flush"});
  return true;
}

// A kept change goes out as the message stands now; it stays kept until the
// relay confirms it, so it goes again after a refusal, a cut or an exit.
void flush_change(const AutoFlush& flush, const store::PendingDmChange& change) {
  std::optional<crypto::WireEnvelope> envelope;
  if (auto opened = flush.vault->lock()) {
    if (auto encrypted = store::encrypt_pending_dm_change(**opened, change); encrypted && *encrypted) {
      envelope = std::move(**encrypted);
    }
  }
  if (envelope) {
    (void)hand_over_followed(flush, *envelope,
                             RelayHandover{.peer_id = change.peer_id, .message_id = std::nullopt, .change = change});
  }
}

// Sessions marked by a restore start afresh before anything else goes, so
// what follows travels in the new sessions; every session start no road
// confirmed yet goes first, and stays kept until the relay confirms it.
void send_session_starts(const AutoFlush& flush) {
  std::vector<crypto::WireEnvelope> starts;
  if (auto opened = flush.vault->lock()) {
    (void)store::start_due_session_restarts(**opened);
    starts = store::kept_session_starts(**opened).value_or(starts);
  }
  for (const auto& start : starts) {
    if (flush.handovers->listed(start.id)) {
      continue;
    }
    RelayHandover what{.peer_id = start.to_peer_id, .message_id = std::nullopt, .change = std::nullopt};
    what.session_start = true;
    if (!hand_over_followed(flush, start, std::move(what))) {
      break;
    }
  }
}

void flush_receipt(const AutoFlush& flush, const store::PendingReceipt& receipt) {
  std::optional<crypto::WireEnvelope> envelope;
  if (auto opened = flush.vault->lock()) {
    if (auto encrypted = store::encrypt_pending_receipt(**opened, receipt); encrypted && *encrypted) {
      envelope = std::move(**encrypted);
    }
  }
  if (envelope) {
    RelayHandover what{.peer_id = receipt.peer_id, .message_id = std::nullopt, .change = std::nullopt};
    what.receipt = receipt;
    (void)hand_over_followed(flush, *envelope, std::move(what));
  }
}

// Messages first: a change may be about one of them.
void flush_once(const AutoFlush& flush) {
  send_session_starts(flush);
  // Once a contact's message finds no room, its later ones wait as well:
  // nothing newer is sealed before it, and the room is looked at once.
  std::vector<std::string> without_room;
  for (const auto& message : pending_messages(flush)) {
    if (std::ranges::find(without_room, message.peer_id) == without_room.end() && !flush_one(flush, message)) {
      without_room.push_back(message.peer_id);
    }
  }
  const std::vector<std::string> full = flush.full_queues->peers();
  for (const auto& change : changes_ready(*flush.vault, *flush.handovers, std::nullopt, full)) {
    flush_change(flush, change);
  }
  for (const auto& receipt : receipts_ready(*flush.vault, *flush.handovers)) {
    flush_receipt(flush, receipt);
  }
  if (forget_settled_waits(*flush.full_queues, *flush.vault)) {
    flush.events.network_changed();  // the page no longer says those contacts' messages wait for room
  }
}

}  // namespace

std::vector<store::PendingDmChange> changes_ready(Guarded<store::ChatVault>& vault, const RelayHandovers& in_flight,
                                                  std::optional<std::string_view> peer_id,
                                                  std::span<const std::string> left_out) {
  std::vector<store::PendingDmChange> ready;
  auto opened = vault.lock();
  if (!opened) {
    return ready;
  }
  auto pending = store::list_pending_dm_changes(**opened, listing_limit(in_flight), left_out, peer_id);
  if (!pending) {
    return ready;
  }
  for (auto& change : *pending) {
    if (ready.size() < kAutoFlushBatch && may_go_now(in_flight, **opened, change)) {
      ready.push_back(std::move(change));
    }
  }
  return ready;
}

std::vector<store::PendingReceipt> receipts_ready(Guarded<store::ChatVault>& vault, const RelayHandovers& in_flight,
                                                  std::optional<std::string_view> peer_id) {
  std::vector<store::PendingReceipt> ready;
  auto opened = vault.lock();
  if (!opened) {
    return ready;
  }
  for (auto& receipt : store::list_pending_receipts(**opened, listing_limit(in_flight), peer_id).value_or(ready)) {
    if (ready.size() < kAutoFlushBatch && !in_flight.receipt_in_flight(receipt)) {
      ready.push_back(std::move(receipt));
    }
  }
  return ready;
}

std::optional<store::OutgoingDmWithChunks> sealed_again(Guarded<store::ChatVault>& vault, const PageEvents& events,
                                                       const store::PendingOutgoingDm& queued) {
  bool too_long = false;
  if (auto opened = vault.lock()) {
    auto encrypted = store::reencrypt_dm_with_chunks_for_retry(**opened, queued.peer_id, queued.message_id);
    if (encrypted) {
      return std::move(*encrypted);
    }
    too_long = store::is_message_too_long(encrypted.error());
  }
  if (too_long) {
    events.dm_mutated(DmMutatedEventDto{queued.peer_id, queued.message_id, "too_long"});
  }
  return std::nullopt;
}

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
