#include "app/incoming_loops.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/auto_flush.hpp"
#include "app/restart_bundles.hpp"
#include "app/settled_waits.hpp"
#include "app/space_delivery.hpp"
#include "app/space_resend.hpp"
#include "app/truncation_batch.hpp"
#include "app/upload_progress.hpp"
#include "net/async_wait.hpp"
#include "store/incoming_envelopes.hpp"
#include "store/file_arrival.hpp"
#include "store/outgoing_chunks.hpp"
#include "store/pending_receipts.hpp"
#include "store/receipts.hpp"
#include "store/relay_refusals.hpp"
#include "store/session_requeue.hpp"
#include "store/session_restart.hpp"

namespace quorvane::app {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kRelay = "relay";
constexpr std::string_view kLan = "lan";

// A direct message to answer with a delivery receipt.
struct ReceiptDue {
  std::string peer_id;
  std::string message_id;
  bool again = false;  // a duplicate: answered only when that message is stored
  bool file_made_whole = false;  // by the chunk that completed its file: a read receipt may be due
};

// What became of one envelope.
struct Handled {
  bool keep_with_relay = false;       // a passing failure: not acknowledged, the sender keeps it
  std::optional<ReceiptDue> receipt = std::nullopt;  // a direct message stored now, or one delivered again
  bool peer_confirmed = false;        // a delivery or read receipt was applied
  // A session started afresh (by either side) queued what the peer may not
  // have read again; a start of this side's is kept to go first.
  bool requeued = false;
  // A session to start afresh waits for the contact's bundle, or a sender
  // who is no contact for theirs.
  bool bundle_wanted = false;
  std::optional<std::string> release_space = std::nullopt;  // a workspace whose kept events are due
  std::optional<std::string> resend_space = std::nullopt;   // a workspace whose kept copies grew
  // When what the contacts' starts owe falls due (Unix ms, the vault's clock).
  std::optional<std::int64_t> owed_requeue_ms = std::nullopt;
};

void announce(const PageEvents& events, const store::IncomingEnvelopeOutcome& outcome) {
  namespace in = store::incoming;
  std::visit(
      [&](const auto& o) {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, in::DirectMessageStored>) {
          events.incoming_message(o.message);
        } else if constexpr (std::is_same_v<O, in::DeliveryReceiptApplied>) {
          if (o.upload_whole) {
            tell_upload_progress(events, o.peer_id, o.ack_msg_id, *o.upload_whole);
          }
          events.receipt(ReceiptEventDto{o.peer_id, o.ack_msg_id, "delivered"});
        } else if constexpr (std::is_same_v<O, in::ReadReceiptApplied>) {
          events.receipt(ReceiptEventDto{o.peer_id, o.ack_msg_id, "read"});
        } else if constexpr (std::is_same_v<O, in::DirectMessageChanged>) {
          events.dm_mutated(DmMutatedEventDto{o.peer_id, o.message_id, o.kind});
        } else if constexpr (std::is_same_v<O, in::CallSignalReceived>) {
          events.call_signal(o.event);
        } else if constexpr (std::is_same_v<O, in::SpaceChanged>) {
          events.space_updated(SpaceUpdatedEventDto{o.space_id, o.summary});
        } else if constexpr (std::is_same_v<O, in::SpaceMessageStored>) {
          events.emit(event::kSpaceMessage, o.message);
        } else if constexpr (std::is_same_v<O, in::SessionRestarted>) {
          events.dm_mutated(DmMutatedEventDto{o.peer_id, "", "session_restart"});
        } else if constexpr (std::is_same_v<O, in::UnreadableEnvelope>) {
          events.incoming_message(o.notice);
        } else if constexpr (std::is_same_v<O, in::HuddleSignalReceived>) {
          events.emit(event::kSpaceHuddle, o.event);
        } else {
          // Nothing to show: the sender who is no contact is shown once their bundle made them one.
          static_assert(std::is_same_v<O, in::DirectMessageExpired> || std::is_same_v<O, in::UnknownSender>);
        }
      },
      outcome);
}

// Audit first (a refused envelope keeps its entry), then the store, then
// exactly one page event for what it kept.
Handled process(const LoopCommon& common, const crypto::WireEnvelope& envelope, std::string_view transport) {
  record_audit(*common.envelope_audit, "incoming", transport, envelope, *common.clock);
  std::optional<store::StoreResult<store::IncomingEnvelopeOutcome>> outcome;
  bool start_kept = false;
  std::optional<std::int64_t> owed_requeue_ms;
  if (auto vault = common.vault->lock()) {
    const auto gathering = (**vault).gather_log_truncation();  // done once per batch
    outcome.emplace(store::process_incoming_envelope(**vault, envelope, transport));
    // The envelope may have shown a one-way break that a start of this side's heals.
    if (*outcome) {
      auto kept = store::kept_session_starts(**vault, envelope.from_peer_id);
      start_kept = kept && !kept->empty();
      // A contact's start may have come within a minute of its last one.
      owed_requeue_ms = store::next_owed_requeue_ms(**vault).value_or(std::nullopt);
    }
  }
  if (!outcome) {
    return Handled{.keep_with_relay = true};  // poisoned: the vault may work again after a restart
  }
  if (!*outcome) {
    Handled failed{.keep_with_relay = is_transient_store_failure(outcome->error())};
    // Delivered again: the answer to the first delivery was lost, and the
    // sender may be waiting for the receipt (sent only if it is a stored message).
    if (std::holds_alternative<store::StoreError::DuplicateEnvelope>(outcome->error().variant())) {
      failed.receipt = ReceiptDue{.peer_id = envelope.from_peer_id, .message_id = envelope.id, .again = true};
    }
    return failed;
  }
  announce(common.events, **outcome);
  Handled handled{.owed_requeue_ms = owed_requeue_ms};
  // A file sent in chunks is answered once it is whole here, by the chunk
  // that completes it.
  const auto* changed = std::get_if<store::incoming::DirectMessageChanged>(&**outcome);
  if (auto* stored = std::get_if<store::incoming::DirectMessageStored>(&**outcome)) {
    if (store::arrived_whole(stored->message)) {
      handled.receipt =
          ReceiptDue{.peer_id = stored->message.peer_id, .message_id = stored->message.id, .again = false};
    }
  } else if (auto* expired = std::get_if<store::incoming::DirectMessageExpired>(&**outcome)) {
    // The sender's mark says whether it arrived, which it did.
    handled.receipt = ReceiptDue{.peer_id = expired->peer_id, .message_id = expired->message_id, .again = false};
  } else if (changed && changed->made_whole) {
    handled.receipt = ReceiptDue{
        .peer_id = changed->peer_id, .message_id = *changed->made_whole, .again = false, .file_made_whole = true};
  }
  if (auto* unreadable = std::get_if<store::incoming::UnreadableEnvelope>(&**outcome)) {
    handled.requeued = unreadable->restart.has_value();
    handled.bundle_wanted = !unreadable->restart;
  }
  handled.bundle_wanted =
      handled.bundle_wanted || std::holds_alternative<store::incoming::UnknownSender>(**outcome);
  handled.requeued =
      handled.requeued || start_kept || std::holds_alternative<store::incoming::SessionRestarted>(**outcome);
  if (auto* space = std::get_if<store::incoming::SpaceChanged>(&**outcome)) {
    if (space->held_events_due) {
      handled.release_space = space->space_id;
    }
    if (space->copies_kept) {
      handled.resend_space = space->space_id;
    }
  }
  // A receipt held back for a file still uploading also shows the peer
  // draining its queue.
  handled.peer_confirmed = std::holds_alternative<store::incoming::DeliveryReceiptApplied>(**outcome) ||
                           std::holds_alternative<store::incoming::ReadReceiptApplied>(**outcome) ||
                           (changed && changed->kind == store::incoming::kReceiptHeld);
  return handled;
}

// Kept workspace events a commit made due are released beside the loop,
// a step at a time, so the envelopes behind the commit go on at once.
void release_due(const LoopCommon& common, const asio::any_io_executor& executor, const Handled& handled) {
  if (handled.release_space) {
    spawn_held_event_release(executor, common.held_release, *handled.release_space);
  }
  if (handled.resend_space && common.space_resends) {
    trigger_space_resend(*common.space_resends, SpaceCopiesKept{.space_id = *handled.resend_space});
  }
}

void answer(net::EnvelopeAnswers& answers, const Handled& handled, std::string envelope_id) {
  if (handled.keep_with_relay) {
    answers.release(std::move(envelope_id));
  } else {
    answers.acknowledge(std::move(envelope_id));
  }
}

// The next item, or none once the queue is closed and empty.
template <class T>
asio::awaitable<std::optional<T>> next_item(UnboundedReceiver<T>& queue) {
  for (;;) {
    if (auto item = queue.try_receive()) {
      co_return item;
    }
    if (queue.closed()) {
      co_return std::nullopt;
    }
    co_await net::wait_until_ready(queue);
  }
}

// True when the queue has an item (or is closed) before `deadline`.
template <class T>
asio::awaitable<bool> ready_before(UnboundedReceiver<T>& queue, std::chrono::steady_clock::time_point deadline) {
  if (queue.ready()) {
    co_return true;
  }
  const std::vector<net::WaitSource> sources{net::ready_source(queue), net::deadline_source(deadline)};
  std::minstd_rand random(std::random_device{}());
  co_return co_await net::wait_first(sources, random) == 0;
}

// ---- receipts ----

// The receipt is kept before it goes, so it goes again until a road
// confirms it. A message delivered again is answered once per envelope: a
// relay repeating what it could not see acknowledged sends the same bytes,
// while the sender's own new attempt is encrypted afresh and may need the
// receipt anew (its answer was lost, or it held the first back for a file).
// A message whose file is still arriving is answered once the file is whole.
std::optional<store::PendingReceipt> keep_receipt(const LoopCommon& common, const ReceiptDue& due,
                                                  const crypto::WireEnvelope& envelope) {
  auto vault = common.vault->lock();
  if (!vault) {
    return std::nullopt;
  }
  if (due.again && !(store::incoming_message_stored(**vault, due.peer_id, due.message_id).value_or(false) &&
                     !store::file_outstanding(**vault, due.peer_id, due.message_id).value_or(true) &&
                     common.repeats->first_repeat(envelope))) {
    return std::nullopt;
  }
  auto kept = store::keep_receipt(**vault, due.peer_id, due.message_id, store::ReceiptKind::Delivered);
  // A message whose file was still arriving was left out of the read
  // receipt; with the conversation read, one follows the delivery receipt
  // now that the file is here whole.
  if (kept && due.file_made_whole) {
    (void)store::keep_read_receipt_again(**vault, due.peer_id);
  }
  return kept ? std::optional(std::move(*kept)) : std::nullopt;
}

// What an envelope asks back of the roads, decided here for every loop
// alike (main relay, workspace server, LAN; a polling session feeds the
// relay's loops): its receipt, kept now so that whichever road comes first
// carries it; a flush of what waits for the sender (what a fresh session
// queued again, a read receipt a file made due); that flush only after the
// sender's bundle; and a sign that the sender drains its queue.
struct AskedBack {
  std::optional<store::PendingReceipt> receipt = std::nullopt;
  bool answered = false;  // a receipt was due, kept now or already
  bool flush = false;
  bool bundles_first = false;
  bool peer_confirmed = false;

  bool wants_the_sender() const { return answered || flush || bundles_first || peer_confirmed; }
};

AskedBack asked_back(const LoopCommon& common, const Handled& handled, const crypto::WireEnvelope& envelope) {
  AskedBack asked;
  if (handled.receipt) {
    asked.receipt = keep_receipt(common, *handled.receipt, envelope);
    asked.answered = true;
  }
  asked.flush = handled.requeued || (handled.receipt && handled.receipt->file_made_whole);
  asked.bundles_first = handled.bundle_wanted;
  asked.peer_confirmed = handled.peer_confirmed;
  return asked;
}

// ---- main relay ----

void receipt_over_relay(const MainRelayLoop& loop, store::PendingReceipt kept) {
  std::optional<crypto::WireEnvelope> receipt;
  if (auto vault = loop.common.vault->lock()) {
    if (auto made = store::encrypt_pending_receipt(**vault, kept); made && *made) {
      receipt = std::move(**made);
    }
  }
  if (!receipt) {
    return;
  }
  // Listed before the hand-over, since the relay's answer may come at once.
  const std::string id = receipt->id;
  RelayHandover what{.peer_id = kept.peer_id, .message_id = std::nullopt, .change = std::nullopt};
  what.receipt = std::move(kept);
  loop.handovers->add(id, std::move(what));
  bool handed = false;
  if (auto slot = loop.relay_ws->lock(); slot && **slot) {
    handed = (**slot)->send_live_envelope(std::move(*receipt));
  }
  if (!handed) {
    (void)loop.handovers->finish(id);  // kept for the next flush
  }
}

void start_auto_flush(const MainRelayLoop& loop, const asio::any_io_executor& executor) {
  spawn_auto_flush(executor, loop.road.flush);
}

asio::awaitable<void> fetch_bundles_then_flush(RestartBundles bundles, net::RelayClientConfig config, AutoFlush flush) {
  co_await fetch_restart_bundles_from_relay(std::move(bundles), std::move(config));
  spawn_auto_flush(co_await asio::this_coro::executor, std::move(flush));
}

// A session marked to start afresh with a contact whose bundle was never
// stored waits for it: the relay is asked first, and the flush follows, so
// the session start goes before anything else to that contact.
void start_auto_flush_after_bundles(const MainRelayRoad& road, const asio::any_io_executor& executor) {
  if (!restart_awaits_bundle(*road.flush.vault)) {
    spawn_auto_flush(executor, road.flush);
    return;
  }
  RestartBundles bundles{.vault = road.flush.vault, .log = road.log, .events = road.flush.events};
  road.tasks->spawn(executor, fetch_bundles_then_flush(std::move(bundles), road.relay_client, road.flush));
}

void start_auto_flush_after_bundles(const MainRelayLoop& loop, const asio::any_io_executor& executor) {
  start_auto_flush_after_bundles(loop.road, executor);
}

// What an envelope taken over another connection asked back goes by the
// main relay when it is up; its coming up flushes it otherwise.
void ask_main_road(const MainRelayRoad& road, const asio::any_io_executor& executor, const AskedBack& asked,
                   const std::string& sender) {
  if (asked.peer_confirmed) {
    road.flush.full_queues->room_for(sender);
  }
  bool up = false;
  if (auto status = road.status->lock()) {
    up = (*status)->state == "connected";
  }
  if (!up) {
    return;
  }
  if (asked.bundles_first) {
    start_auto_flush_after_bundles(road, executor);
  } else if (asked.receipt || asked.flush || asked.peer_confirmed) {
    spawn_auto_flush(executor, road.flush);
  }
}

// The relay took a member's kept workspace copy: it is settled, the page
// hears when a post's mark changed, and the member's next copies may go.
// Before the copy leaves the in-flight list, so a resend never finds it
// unsent.
void settle_space_copy_taken(const LoopCommon& common, const std::string& envelope_id, const std::string& peer_id) {
  auto settled = settle_confirmed_copy(*common.vault, envelope_id, store::space::SpaceRoad::Relay);
  if (!settled) {
    return;
  }
  if (settled->post_changed) {
    common.events.space_updated(
        SpaceUpdatedEventDto{.space_id = settled->space_id, .summary = std::string(kPostDeliveryConfirmed)});
  }
  if (common.space_resends) {
    trigger_space_resend(*common.space_resends, SpaceCopyTaken{.space_id = settled->space_id, .peer_id = peer_id});
  }
}

// A member's kept workspace copy the relay did not take: see
// `seal_again_if_overtaken`. After it left the in-flight list.
void space_copy_not_taken(const LoopCommon& common, const std::optional<RelayHandover>& handover,
                          const std::string& envelope_id) {
  if (handover && handover->space_copy && common.space_resends) {
    trigger_space_resend(*common.space_resends,
                         SpaceCopyRefused{.envelope_id = envelope_id, .peer_id = handover->peer_id});
  }
}

// Events a connection reported before a stop may be handled after it: a
// loop whose run a stop overtook (the vault locked, a newer run) writes
// nothing, since the stop has written "disconnected" and cleared the peers.
// The stop counts before it takes those locks, so a stop not yet counted
// while one is held writes after this.
bool overtaken(const MainRelayLoop& loop) { return loop.transport_stops->load() != loop.stops; }

// The relay did not take a live envelope (no room for now, its database, a
// session that ended first): a message keeps waiting, as the auto-flush
// sends it again by itself, and a kept change simply stays kept. Nothing of
// it reads failed, which is for what needs the person. True when the
// envelope was one of these.
bool not_queued(const MainRelayLoop& loop, const net::RelayConnectionEvent::EnvelopeNotQueued& lost) {
  // A refusal given to a session a stop ended: the stop put everything back
  // in the queue, and the next session sends the same envelope under the
  // same id, so only that session's answer may take its listing.
  if (overtaken(loop)) {
    return false;
  }
  const auto handover = loop.handovers->finish(lost.envelope_id);
  const bool followed = handover.has_value();
  // What never reached the relay says nothing of the recipient's room: the
  // next message may take its own road. Nor does a copy sent again after
  // another road, or the relay before, took what it carries.
  if (followed && lost.why == net::RelayConnectionEvent::NotTaken::Refused &&
      anything_kept_for(*loop.common.vault, lost.to_peer_id) && loop.full_queues->refused(lost.to_peer_id)) {
    loop.common.events.network_changed();  // the page tells why the contact's messages wait
  }
  space_copy_not_taken(loop.common, handover, lost.envelope_id);
  return followed;
}

// The relay took a live envelope: only now is a message sent, a chunk of
// its file done with and a kept change done with. True when the envelope
// was one of these.
bool queued(const MainRelayLoop& loop, const net::RelayConnectionEvent::EnvelopeQueued& taken) {
  settle_space_copy_taken(loop.common, taken.envelope_id, taken.to_peer_id);
  bool confirmed = false;
  if (auto vault = loop.common.vault->lock()) {
    confirmed = store::mark_confirmed_by_relay(**vault, taken.to_peer_id, taken.envelope_id).value_or(false);
  }
  if (confirmed) {
    loop.common.events.dm_mutated(DmMutatedEventDto{taken.to_peer_id, taken.envelope_id, "delivery_sent"});
  }
  if (loop.full_queues->taken(taken.to_peer_id)) {
    loop.common.events.network_changed();
  }
  const bool followed =
      loop.handovers
          ->finish(taken.envelope_id,
                   [&](const RelayHandover& handover) {
                     if (handover.change) {
                       if (auto vault = loop.common.vault->lock()) {
                         (void)store::settle_pending_dm_change(**vault, *handover.change);
                       }
                     }
                     if (handover.message_id && handover.chunk_index) {
                       confirm_upload_chunk(loop.common.events, *loop.common.vault, handover.peer_id,
                                            *handover.message_id, *handover.chunk_index);
                     }
                     if (handover.receipt) {
                       if (auto vault = loop.common.vault->lock()) {
                         (void)store::settle_pending_receipt(**vault, *handover.receipt);
                       }
                     }
                     if (handover.session_start) {
                       if (auto vault = loop.common.vault->lock()) {
                         (void)store::settle_session_start(**vault, handover.peer_id, taken.envelope_id);
                       }
                     }
                   })
          .has_value();
  return confirmed || followed;
}

template <class T, class Write>
void write_if_current(const MainRelayLoop& loop, Guarded<T>& member, Write write) {
  if (auto held = member.lock(); held && !overtaken(loop)) {
    write(**held);
  }
}

void connected(MainRelayLoop& loop, const asio::any_io_executor& executor, net::RelayConnectionEvent::Connected event) {
  if (overtaken(loop)) {
    return;
  }
  write_if_current(loop, *loop.relay_status,
                   [](RelayStatus& status) { status = RelayStatus{.state = "connected", .error = std::nullopt}; });
  write_if_current(loop, *loop.server_info, [&](ServerInfo& info) {
    info = ServerInfo{.service = std::move(event.service), .transport = std::move(event.transport)};
  });
  write_if_current(loop, *loop.online_peers, [&](std::unordered_set<std::string>& peers) {
    peers.clear();
    peers.insert(event.online_peers.begin(), event.online_peers.end());
  });
  loop.common.events.network_changed();
  // A new session: every queue is tried again.
  loop.full_queues->try_all_again();
  start_auto_flush_after_bundles(loop, executor);
  trigger_space_resend(*loop.space_resends, MainRelayUp{});
}

void disconnected(MainRelayLoop& loop, net::RelayConnectionEvent::Disconnected event) {
  if (overtaken(loop)) {
    return;
  }
  write_if_current(loop, *loop.relay_status, [&](RelayStatus& status) {
    std::optional<std::string> error;
    if (!event.error.empty()) {
      error = std::move(event.error);
    }
    status = RelayStatus{.state = "disconnected", .error = std::move(error)};
  });
  write_if_current(loop, *loop.server_info, [](ServerInfo& info) { info = ServerInfo{}; });
  write_if_current(loop, *loop.online_peers, [](std::unordered_set<std::string>& peers) { peers.clear(); });
  // The session is gone: what it had not answered goes back to the queue
  // for the next one.
  loop.handovers->forget_all();
  loop.common.events.network_changed();
}

void presence(MainRelayLoop& loop, const net::RelayConnectionEvent::PeerPresence& seen) {
  if (overtaken(loop)) {
    return;
  }
  write_if_current(loop, *loop.online_peers, [&](std::unordered_set<std::string>& peers) {
    if (seen.online) {
      peers.insert(seen.peer_id);
    } else {
      peers.erase(seen.peer_id);
    }
  });
  loop.common.events.network_changed();
}

// Messages the relay would not take wait for room there, each contact's on
// its own: the contact's coming online or confirming a message shows it has
// begun to drain its queue, so what waits for that contact is tried again
// then (and everything on every new session). Each confirmation of what it
// sent lets the program send on, with the changes that waited for their
// message; the flush leaves the contacts whose queue is full, which would
// only be refused again, and sends what waits for everyone else. The chunks
// of a file get no receipt of their own, and a contact may drain its queue
// while another program holds the relay's room: as long as anything waits
// for room, the flush is tried again after a while, waiting longer each
// time nothing else came.
class RoomRetry {
 public:
  RoomRetry(std::chrono::steady_clock::duration first, std::chrono::steady_clock::duration last)
      : first_(first), last_(last), next_(first) {}

  // When to try again, none while nothing waits for room.
  std::optional<std::chrono::steady_clock::time_point> due(const FullRelayQueues& queues) {
    if (!queues.anyone_waits()) {
      next_ = first_;
      at_.reset();
    } else if (!at_) {
      at_ = std::chrono::steady_clock::now() + next_;
    }
    return at_;
  }
  // The while passed: the next one is longer.
  void passed() {
    next_ = std::min(next_ * 2, last_);
    at_.reset();
  }
  // A sign of room: what is still refused after it is tried again soon.
  void sign_of_room() {
    next_ = first_;
    at_.reset();
  }

 private:
  std::chrono::steady_clock::duration first_;
  std::chrono::steady_clock::duration last_;
  std::chrono::steady_clock::duration next_;
  std::optional<std::chrono::steady_clock::time_point> at_;
};

// What a contact's starts owe (store/session_requeue.hpp) goes by itself
// once it falls due: the flush then queues it again before it sends. The
// vault keeps the time by its clock; the loop waits on the steady one.
class OwedRequeues {
 public:
  explicit OwedRequeues(const Clock& clock) : clock_(&clock) {}

  // Nothing known leaves the wait as it was: a flush too many costs nothing.
  void falls_due(std::optional<std::int64_t> unix_ms) {
    if (unix_ms) {
      const std::int64_t wait_ms = std::max<std::int64_t>(0, *unix_ms - clock_->now_ms());
      at_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    }
  }
  std::optional<std::chrono::steady_clock::time_point> due() const { return at_; }
  // True once, when the wait is over.
  bool over() {
    if (!at_ || std::chrono::steady_clock::now() < *at_) {
      return false;
    }
    at_.reset();
    return true;
  }

 private:
  const Clock* clock_;
  std::optional<std::chrono::steady_clock::time_point> at_;
};

std::optional<std::int64_t> owed_requeue_ms(Guarded<store::ChatVault>& vault) {
  auto opened = vault.lock();
  return opened ? store::next_owed_requeue_ms(**opened).value_or(std::nullopt) : std::nullopt;
}

std::optional<std::chrono::steady_clock::time_point> earliest(std::optional<std::chrono::steady_clock::time_point> a,
                                                              std::optional<std::chrono::steady_clock::time_point> b) {
  return a && b ? std::min(*a, *b) : a ? a : b;
}

asio::awaitable<void> run_main_relay_loop(MainRelayLoop loop) {
  using E = net::RelayConnectionEvent;
  const auto executor = co_await asio::this_coro::executor;
  TruncationBatch batch(loop.common.vault);
  RoomRetry room_retry(loop.room_retry_first, loop.room_retry_last);
  OwedRequeues owed(*loop.common.clock);
  // A sign of room for the contact: true when something of theirs waits for
  // it. Kept workspace copies wait for room the same way.
  const auto room_for = [&](std::string_view peer_id) {
    const bool waits = loop.full_queues->room_for(peer_id);
    if (waits) {
      room_retry.sign_of_room();
      trigger_space_resend(*loop.space_resends, MainRelayUp{});
    }
    return waits;
  };
  for (;;) {
    const auto wake_at = earliest(room_retry.due(*loop.full_queues), owed.due());
    if (wake_at && !co_await ready_before(loop.events_rx, *wake_at)) {
      if (owed.over()) {
        start_auto_flush(loop, executor);
        continue;
      }
      room_retry.passed();
      loop.full_queues->try_all_again();
      start_auto_flush(loop, executor);
      trigger_space_resend(*loop.space_resends, MainRelayUp{});
      continue;
    }
    auto event = co_await next_item(loop.events_rx);
    if (!event) {
      break;
    }
    if (auto* up = std::get_if<E::Connected>(&event->value)) {
      room_retry.sign_of_room();
      owed.falls_due(owed_requeue_ms(*loop.common.vault));
      connected(loop, executor, std::move(*up));
    } else if (auto* down = std::get_if<E::Disconnected>(&event->value)) {
      disconnected(loop, std::move(*down));
    } else if (auto* incoming = std::get_if<E::IncomingEnvelope>(&event->value)) {
      const Handled handled = process(loop.common, incoming->envelope, kRelay);
      owed.falls_due(handled.owed_requeue_ms);
      answer(loop.answers, handled, incoming->envelope.id);
      batch.envelope_handled(loop.events_rx.ready());
      release_due(loop.common, executor, handled);
      AskedBack asked = asked_back(loop.common, handled, incoming->envelope);
      if (asked.receipt) {
        receipt_over_relay(loop, std::move(*asked.receipt));
      }
      const bool room_shown = asked.peer_confirmed && room_for(incoming->envelope.from_peer_id);
      if (asked.bundles_first) {
        start_auto_flush_after_bundles(loop, executor);
      } else if (asked.flush || room_shown) {
        start_auto_flush(loop, executor);
      }
    } else if (auto* lost = std::get_if<E::EnvelopeNotQueued>(&event->value)) {
      (void)not_queued(loop, *lost);
    } else if (auto* taken = std::get_if<E::EnvelopeQueued>(&event->value)) {
      if (queued(loop, *taken)) {
        start_auto_flush(loop, executor);
      }
    } else if (auto* seen = std::get_if<E::PeerPresence>(&event->value)) {
      presence(loop, *seen);
      if (seen->online && room_for(seen->peer_id)) {
        start_auto_flush(loop, executor);
      }
    } else if (auto* typing = std::get_if<E::PeerTyping>(&event->value)) {
      loop.common.events.typing(TypingEventDto{std::move(typing->peer_id), typing->is_typing});
    }
  }
}

// ---- workspace servers ----

asio::awaitable<void> run_space_server_loop(SpaceServerLoop loop) {
  TruncationBatch batch(loop.common.vault);
  const auto executor = co_await asio::this_coro::executor;
  using E = net::RelayConnectionEvent;
  while (auto event = co_await next_item(loop.events_rx)) {
    // Presence and typing are the main relay's alone; the connection's
    // state decides only whether deliveries are handed to it. A copy the
    // server did not take stays kept for the next run.
    if (auto* incoming = std::get_if<E::IncomingEnvelope>(&event->value)) {
      const Handled handled = process(loop.common, incoming->envelope, kRelay);
      answer(loop.answers, handled, incoming->envelope.id);
      batch.envelope_handled(loop.events_rx.ready());
      release_due(loop.common, executor, handled);
      ask_main_road(loop.main_road, executor, asked_back(loop.common, handled, incoming->envelope),
                    incoming->envelope.from_peer_id);
    } else if (auto* taken = std::get_if<E::EnvelopeQueued>(&event->value)) {
      settle_space_copy_taken(loop.common, taken->envelope_id, taken->to_peer_id);
      (void)loop.handovers->finish(taken->envelope_id);
    } else if (auto* lost = std::get_if<E::EnvelopeNotQueued>(&event->value)) {
      space_copy_not_taken(loop.common, loop.handovers->finish(lost->envelope_id), lost->envelope_id);
    } else if (std::holds_alternative<E::Connected>(event->value)) {
      loop.connected->store(true);
      trigger_space_resend(*loop.space_resends, SpaceServerUp{.url = loop.url});
    } else if (std::holds_alternative<E::Disconnected>(event->value)) {
      loop.connected->store(false);
    }
  }
  loop.connected->store(false);
}

// ---- LAN ----

// Peers that came (back) get what waits for them; at the start and every
// retry period, so do the peers something waits for.
void look_at_peers(const LanLoop& loop, const asio::any_io_executor& executor, LanPeerWatch& watch, bool retry) {
  for (const auto& peer : watch.fresh(loop.flush.peers->discovered_peers())) {
    loop.flush.failures->reached(peer.endpoint_url);
    spawn_lan_flush(executor, loop.flush, peer.peer_id);
    trigger_space_resend(*loop.space_resends, SpaceMemberHeard{.peer_id = peer.peer_id});
  }
  if (retry) {
    // What a contact's starts owe and is due now is queued again first.
    if (auto vault = loop.common.vault->lock()) {
      (void)store::requeue_owed_sessions(**vault);
    }
    for (auto& peer_id : peers_with_kept_items(*loop.common.vault)) {
      spawn_lan_flush(executor, loop.flush, std::move(peer_id));
    }
  }
}

asio::awaitable<void> run_lan_loop(LanLoop loop) {
  const auto executor = co_await asio::this_coro::executor;
  LanPeerWatch watch;
  TruncationBatch batch(loop.common.vault);
  auto next_look = std::chrono::steady_clock::now();
  auto next_retry = next_look;
  for (;;) {
    if (!co_await ready_before(loop.envelopes_rx, next_look)) {
      const auto now = std::chrono::steady_clock::now();
      const bool retry = now >= next_retry;
      if (retry) {
        next_retry = now + loop.retry_period;
      }
      look_at_peers(loop, executor, watch, retry);
      next_look = now + loop.watch_period;
      continue;
    }
    auto envelope = co_await next_item(loop.envelopes_rx);
    if (!envelope) {
      break;
    }
    // The sender hears 202 only now: an envelope the vault could not keep
    // for now stays with it to be sent again.
    const Handled handled = process(loop.common, *envelope, kLan);
    if (loop.answers) {
      loop.answers->answer(envelope->id, !handled.keep_with_relay);
    }
    batch.envelope_handled(loop.envelopes_rx.ready());
    release_due(loop.common, executor, handled);
    // The peer is there: its receipt, what a fresh session queued again and
    // whatever else waits for it go now.
    if (asked_back(loop.common, handled, *envelope).wants_the_sender()) {
      spawn_lan_flush(executor, loop.flush, envelope->from_peer_id);
    }
  }
}

}  // namespace

LoopCommon LoopCommon::of(AppState& state, const PageEvents& events) {
  return LoopCommon{.events = events,
                    .vault = state.vault,
                    .envelope_audit = state.envelope_audit,
                    .clock = &state.clock(),
                    .repeats = state.repeated_deliveries,
                    .held_release = HeldEventRelease::of(state, events),
                    .space_resends = state.space_resend_trigger};
}

MainRelayRoad MainRelayRoad::of(AppState& state, const PageEvents& events) {
  return MainRelayRoad{.flush = AutoFlush::of(state, events),
                       .status = state.relay_status,
                       .tasks = state.network_tasks,
                       .log = state.log_writer(),
                       .relay_client = state.transport_settings.relay_client};
}

MainRelayLoop MainRelayLoop::of(AppState& state, const PageEvents& events, std::uint64_t stops,
                                net::EnvelopeAnswers answers, net::RelayEventReceiver events_rx) {
  return MainRelayLoop{.common = LoopCommon::of(state, events),
                       .road = MainRelayRoad::of(state, events),
                       .relay_status = state.relay_status,
                       .server_info = state.server_info,
                       .online_peers = state.online_peers,
                       .relay_ws = state.relay_ws,
                       .handovers = state.relay_handovers,
                       .full_queues = state.full_relay_queues,
                       .transport_stops = state.transport_stops,
                       .stops = stops,
                       .answers = std::move(answers),
                       .events_rx = std::move(events_rx),
                       .space_resends = state.space_resend_trigger,
                       .room_retry_first = state.transport_settings.relay_room_retry_first,
                       .room_retry_last = state.transport_settings.relay_room_retry_last};
}

bool is_transient_store_failure(const store::StoreError& error) {
  using E = store::StoreError;
  if (const auto* sql = std::get_if<E::Sql>(&error.variant())) {
    switch (sql->error.primary_code()) {
      case SQLITE_BUSY:
      case SQLITE_LOCKED:
      case SQLITE_FULL:
      case SQLITE_IOERR:
      case SQLITE_NOMEM:
      case SQLITE_CANTOPEN:
      case SQLITE_READONLY:
      case SQLITE_INTERRUPT:
      case SQLITE_PROTOCOL:
        return true;
      default:
        return false;
    }
  }
  return std::holds_alternative<E::Io>(error.variant()) || std::holds_alternative<E::VaultLocked>(error.variant()) ||
         std::holds_alternative<E::NotInitialized>(error.variant());
}

// Each loop runs on a strand of its own: the races it awaits (a read against
// a stop, a close against a timeout) cancel one wait while another completes,
// which must not happen on two threads at once.
void spawn_main_relay_loop(const asio::any_io_executor& executor, MainRelayLoop loop) {
  asio::co_spawn(asio::make_strand(executor), run_main_relay_loop(std::move(loop)), asio::detached);
}

void spawn_space_server_loop(const asio::any_io_executor& executor, SpaceServerLoop loop) {
  asio::co_spawn(asio::make_strand(executor), run_space_server_loop(std::move(loop)), asio::detached);
}

void spawn_lan_loop(const asio::any_io_executor& executor, LanLoop loop) {
  asio::co_spawn(asio::make_strand(executor), run_lan_loop(std::move(loop)), asio::detached);
}

}  // namespace quorvane::app
