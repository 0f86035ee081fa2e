#include "app/lan_flush.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "app/auto_flush.hpp"
#include "app/restart_bundles.hpp"
#include "app/upload_progress.hpp"
#include "store/contacts.hpp"
#include "store/outgoing_chunks.hpp"
#include "store/outgoing_messages.hpp"
#include "store/pending_changes.hpp"
#include "store/pending_receipts.hpp"
#include "store/retry_queue.hpp"
#include "store/session_restart.hpp"

namespace quorvane::app {

namespace asio = boost::asio;

namespace {

// More passes than any honest backlog needs; each pass sends a batch.
constexpr int kMaxPasses = 40;

// Where and as whom one run sends.
struct Road {
  std::string endpoint;
  crypto::IdentityKeyPair identity;
};

// None when the profile does not use the LAN for its conversations, the
// peer is no contact or is blocked, or no endpoint is known for it.
std::optional<Road> road_to(const LanFlush& flush, const std::string& peer_id) {
  std::optional<std::string> endpoint;
  if (flush.peers) {
    if (auto listed = flush.peers->find(peer_id)) {
      endpoint = std::move(listed->endpoint_url);
    }
  }
  auto vault = flush.vault->lock();
  if (!vault) {
    return std::nullopt;
  }
  auto material = (*vault)->require_unlocked();
  auto profile = (*vault)->profile_summary();
  auto contact = store::get_contact(**vault, peer_id);
  if (!material || !profile || profile->transport_mode == store::TransportMode::ServerOnly || !contact ||
      !*contact || (*contact)->is_blocked) {
    return std::nullopt;
  }
  if (!endpoint) {
    endpoint = (*contact)->lan_endpoint;
  }
  if (!endpoint || flush.failures->failed_lately(*endpoint)) {
    return std::nullopt;
  }
  return Road{.endpoint = std::move(*endpoint), .identity = (*material)->identity};
}

// One envelope to the peer's node, listed in flight meanwhile; `record`
// writes what its arrival settles before it leaves the list.
template <class Record>
asio::awaitable<bool> send_listed(const LanFlush& flush, const Road& road, crypto::WireEnvelope envelope,
                                  RelayHandover what, Record record) {
  const std::string id = envelope.id;
  flush.in_flight->add(id, std::move(what));
  const crypto::WireEnvelope audited = envelope;
  const auto sent = co_await net::send_direct_lan_envelope(road.endpoint, road.identity, std::move(envelope),
                                                           flush.timing);
  if (sent) {
    record_audit(*flush.envelope_audit, "outgoing", "lan", audited, *flush.clock);
    if (auto vault = flush.vault->lock()) {
      record(**vault);
    }
  } else {
    flush.failures->failed(road.endpoint);
  }
  (void)flush.in_flight->finish(id);
  co_return sent.has_value();
}

// What became of one waiting message. One that could not be made ready
// counts as gone for this pass: it is not the road's fault.
enum class LanSend { Went, NotReady, WaitsForRoom, RoadFailed };

// A waiting message with the chunks of its file not yet confirmed. Once
// every chunk is in, the message goes once more: the peer answers the copy
// with the receipt it held back for the file.
asio::awaitable<LanSend> send_message(const LanFlush& flush, const Road& road,
                                      const store::PendingOutgoingDm& queued) {
  std::optional<store::OutgoingDmWithChunks> retry = sealed_again(*flush.vault, flush.events, queued);
  if (retry && !retry->envelope) {
    co_return LanSend::WaitsForRoom;
  }
  if (!retry) {
    co_return LanSend::NotReady;
  }
  const auto whole = RelayHandover{.peer_id = queued.peer_id, .message_id = queued.message_id, .change = std::nullopt};
  const bool has_chunks = !retry->chunk_envelopes.empty();
  const auto nothing = [](store::ChatVault&) {};
  if (!co_await send_listed(flush, road, *retry->envelope, whole, nothing)) {
    co_return LanSend::RoadFailed;
  }
  for (auto& chunk : retry->chunk_envelopes) {
    auto part = whole;
    part.chunk_index = chunk.index;
    std::optional<ChunkCounted> counted;
    const auto confirm = [&](store::ChatVault& vault) {
      counted = confirm_chunk_counted(vault, queued.message_id, chunk.index);
    };
    if (!co_await send_listed(flush, road, std::move(chunk.envelope), std::move(part), confirm)) {
      co_return LanSend::RoadFailed;
    }
    if (counted) {
      tell_upload_progress(flush.events, queued.peer_id, queued.message_id, counted->progress, counted->marked);
    }
  }
  const auto sent = [&](store::ChatVault& vault) {
    (void)store::update_message_delivery(vault, queued.message_id, store::DeliveryState::SentViaLan, "lan");
  };
  if (has_chunks) {
    if (!co_await send_listed(flush, road, std::move(*retry->envelope), whole, sent)) {
      co_return LanSend::RoadFailed;
    }
  } else if (auto vault = flush.vault->lock()) {
    sent(**vault);
  }
  flush.events.dm_mutated(DmMutatedEventDto{queued.peer_id, queued.message_id, "auto_flush"});
  co_return LanSend::Went;
}

template <class Item, class Encrypt>
std::optional<crypto::WireEnvelope> encrypted(const LanFlush& flush, const Item& item, Encrypt encrypt) {
  auto vault = flush.vault->lock();
  if (!vault) {
    return std::nullopt;
  }
  auto made = encrypt(**vault, item);
  return made && *made ? std::move(**made) : std::optional<crypto::WireEnvelope>{};
}

// One pass: what is listed now, in order. Counts what went; none when the road failed.
asio::awaitable<std::optional<int>> send_batch(const LanFlush& flush, const Road& road, const std::string& peer_id) {
  int sent = 0;
  std::vector<store::PendingOutgoingDm> messages;
  if (auto vault = flush.vault->lock()) {
    messages = store::list_pending_outgoing_dms_to(**vault, peer_id, kAutoFlushBatch).value_or(messages);
  }
  for (const auto& message : messages) {
    if (flush.in_flight->message_in_flight(message.message_id)) {
      continue;
    }
    const LanSend went = co_await send_message(flush, road, message);
    if (went == LanSend::RoadFailed) {
      co_return std::nullopt;
    }
    if (went == LanSend::WaitsForRoom) {
      break;  // the later ones wait behind it
    }
    ++sent;
  }
  for (const auto& change : changes_ready(*flush.vault, *flush.in_flight, peer_id)) {
    auto envelope = encrypted(flush, change, store::encrypt_pending_dm_change);
    if (!envelope) {
      continue;
    }
    const auto settle = [&](store::ChatVault& vault) { (void)store::settle_pending_dm_change(vault, change); };
    RelayHandover what{.peer_id = peer_id, .message_id = std::nullopt, .change = change};
    if (!co_await send_listed(flush, road, std::move(*envelope), std::move(what), settle)) {
      co_return std::nullopt;
    }
    ++sent;
  }
  for (const auto& receipt : receipts_ready(*flush.vault, *flush.in_flight, peer_id)) {
    auto envelope = encrypted(flush, receipt, store::encrypt_pending_receipt);
    if (!envelope) {
      continue;
    }
    const auto settle = [&](store::ChatVault& vault) { (void)store::settle_pending_receipt(vault, receipt); };
    RelayHandover what{.peer_id = peer_id, .message_id = std::nullopt, .change = std::nullopt};
    what.receipt = receipt;
    if (!co_await send_listed(flush, road, std::move(*envelope), std::move(what), settle)) {
      co_return std::nullopt;
    }
    ++sent;
  }
  co_return sent;
}

// A session marked to start afresh starts before anything else goes, so
// what follows travels in it; starting it queues again what the peer may
// not have read. Every start to the peer no road confirmed yet goes first,
// kept until the peer's node took it. False when the road failed.
asio::awaitable<bool> send_session_starts(const LanFlush& flush, const Road& road, const std::string& peer_id) {
  // Named, not temporaries: g++ 12 destroys a temporary class argument of a
  // coroutine call inside co_await twice.
  RestartBundles bundles{.vault = flush.vault, .log = flush.log, .events = flush.events};
  std::string asked = peer_id;
  std::string endpoint = road.endpoint;
  co_await fetch_restart_bundle_over_lan(std::move(bundles), std::move(asked), std::move(endpoint), flush.timing);
  std::vector<crypto::WireEnvelope> starts;
  if (auto vault = flush.vault->lock()) {
    (void)store::start_due_session_restart(**vault, peer_id);
    starts = store::kept_session_starts(**vault, peer_id).value_or(starts);
  }
  for (auto& start : starts) {
    if (flush.in_flight->listed(start.id)) {
      continue;
    }
    const std::string id = start.id;
    const auto settle = [&](store::ChatVault& vault) { (void)store::settle_session_start(vault, peer_id, id); };
    RelayHandover what{.peer_id = peer_id, .message_id = std::nullopt, .change = std::nullopt};
    what.session_start = true;
    if (!co_await send_listed(flush, road, std::move(start), std::move(what), settle)) {
      co_return false;
    }
  }
  co_return true;
}

// A sender who is no contact (and whose envelope could not be read) has no
// road yet: their bundle comes from the node the discovery table lists for
// them, and makes them a contact whose session starts afresh.
asio::awaitable<void> meet_unknown_sender(const LanFlush& flush, const std::string& peer_id) {
  const auto listed = flush.peers ? flush.peers->find(peer_id) : std::nullopt;
  if (!listed) {
    co_return;
  }
  if (auto vault = flush.vault->lock(); !vault || store::get_contact(**vault, peer_id).value_or(std::nullopt)) {
    co_return;
  }
  RestartBundles bundles{.vault = flush.vault, .log = flush.log, .events = flush.events};
  std::string asked = peer_id;
  std::string endpoint = listed->endpoint_url;
  co_await fetch_restart_bundle_over_lan(std::move(bundles), std::move(asked), std::move(endpoint), flush.timing);
}

asio::awaitable<void> flush_peer(const LanFlush& flush, const std::string& peer_id) {
  co_await meet_unknown_sender(flush, peer_id);
  auto road = road_to(flush, peer_id);
  if (!road || !co_await send_session_starts(flush, *road, peer_id)) {
    co_return;
  }
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    const auto sent = co_await send_batch(flush, *road, peer_id);
    if (!sent || *sent == 0) {
      co_return;
    }
  }
}

asio::awaitable<void> run_lan_flush(LanFlush flush, std::string peer_id) {
  try {
    do {
      co_await flush_peer(flush, peer_id);
    } while (flush.runs->end_or_again(peer_id));
  } catch (...) {
    // Cancelled at the exit, or out of memory: everything stays kept.
    flush.runs->abandon(peer_id);
  }
}

}  // namespace

std::optional<LanFlush> LanFlush::of(AppState& state, const PageEvents& events) {
  std::shared_ptr<net::LanPeerTable> peers;
  if (auto node = state.lan_node.lock(); node && **node) {
    peers = (**node)->peers;
  }
  if (!peers) {
    return std::nullopt;
  }
  return LanFlush{.events = events,
                  .vault = state.vault,
                  .in_flight = state.relay_handovers,
                  .envelope_audit = state.envelope_audit,
                  .clock = &state.clock(),
                  .peers = std::move(peers),
                  .failures = state.lan_failures,
                  .runs = state.lan_flush_runs,
                  .tasks = state.network_tasks,
                  .timing = state.transport_settings.lan_client,
                  .log = state.log_writer()};
}

void spawn_lan_flush(const asio::any_io_executor& executor, const LanFlush& flush, std::string peer_id) {
  if (!flush.runs->begin(peer_id)) {
    return;
  }
  flush.tasks->spawn(executor, run_lan_flush(flush, std::move(peer_id)));
}

std::vector<net::LanPeerInfo> LanPeerWatch::fresh(const std::vector<net::LanPeerInfo>& listed) {
  std::vector<net::LanPeerInfo> fresh;
  std::map<std::string, std::string, std::less<>> now;
  for (const auto& peer : listed) {
    const auto before = endpoint_of_.find(peer.peer_id);
    if (before == endpoint_of_.end() || before->second != peer.endpoint_url) {
      fresh.push_back(peer);
    }
    now.insert_or_assign(peer.peer_id, peer.endpoint_url);
  }
  // A peer that dropped out of the listing is fresh again when it returns.
  endpoint_of_ = std::move(now);
  return fresh;
}

std::vector<std::string> peers_with_kept_items(Guarded<store::ChatVault>& vault) {
  constexpr std::uint32_t kLooked = 200;
  std::set<std::string> peers;
  const auto add_peers = [&](auto listed) {
    if (listed) {
      for (auto& item : *listed) {
        peers.insert(std::move(item.peer_id));
      }
    }
  };
  auto opened = vault.lock();
  if (!opened) {
    return {};
  }
  add_peers(store::list_pending_outgoing_dms(**opened, kLooked));
  add_peers(store::list_pending_dm_changes(**opened, kLooked));
  add_peers(store::list_pending_receipts(**opened, kLooked));
  if (auto marked = store::contacts_awaiting_restart(**opened, store::MarkedContacts::All)) {
    peers.insert(marked->begin(), marked->end());
  }
  if (auto starts = store::kept_session_starts(**opened)) {
    for (const auto& start : *starts) {
      peers.insert(start.to_peer_id);
    }
  }
  return {peers.begin(), peers.end()};
}

}  // namespace quorvane::app
