#include "net/http_sync_session.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <random>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "net/async_wait.hpp"

namespace quorvane::net {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::uint32_t kIdlePollsBeforeSlowing = 14;
constexpr std::uint32_t kIdlePollsBeforeSlowest = 28;
// Half of what a relay queues for one recipient.
constexpr std::size_t kFirstSmallerPoll = 250;
// Envelopes reported and not yet answered, at most: an owner that never
// answers (nobody reads the events) cannot make this set grow without bound.
constexpr std::size_t kMaxAwaitingAnswer = 4096;

using PeerSet = std::unordered_set<std::string>;

asio::awaitable<void> stop_seen(ShutdownReceiver& shutdown) {
  for (;;) {
    co_await wait_until_ready(shutdown);
    if (stop_requested(shutdown)) {
      co_return;
    }
    shutdown.mark_seen();
  }
}

class PollingSession {
 public:
  PollingSession(const RelayHttpClient& client, std::string service, RelaySessionIo io)
      : client_(client), service_(std::move(service)), io_(io), random_(std::random_device{}()) {}

  asio::awaitable<SessionResult> run() {
    auto first = co_await (fetch_inbox() || stop_seen(io_.shutdown));
    if (first.index() == 1) {
      co_return SessionResult{};
    }
    auto& answer = std::get<0>(first);
    if (!answer) {
      co_return std::unexpected("http-sync auth failed: " + answer.error().to_string());
    }
    online_ = PeerSet(answer->online_peers.begin(), answer->online_peers.end());
    typing_ = PeerSet(answer->typing_peers.begin(), answer->typing_peers.end());
    report(RelayConnectionEvent::Connected{service_, "http-sync", answer->online_peers});
    deliver(std::move(answer->envelopes));
    auto last_poll = Clock::now();

    for (;;) {
      // Due a delay after the last poll ended, whatever happened since, so
      // a stream of outbound items cannot hold incoming envelopes back.
      const auto poll_due = last_poll + pace_.delay(client_.config().timing);
      std::vector<WaitSource> sources{change_source(io_.shutdown), deadline_source(poll_due)};
      if (!io_.outbound.closed()) {
        sources.push_back(ready_source(io_.outbound));
      }
      switch (co_await wait_first(sources, random_)) {
        case 0:
          io_.shutdown.mark_seen();
          if (stop_requested(io_.shutdown)) {
            co_await flush_acknowledgements();
            co_return SessionResult{};
          }
          break;
        case 1:
          if (auto polled = co_await poll(); !polled) {
            co_return polled;
          }
          last_poll = Clock::now();
          break;
        default:
          if (auto item = io_.outbound.try_receive()) {
            pace_.after_item();
            if (auto sent = co_await submit(std::move(*item)); !sent) {
              co_return sent;
            }
          }
          break;
      }
    }
  }

 private:
  void report(RelayConnectionEvent::Variant event) { io_.events.send(RelayConnectionEvent{std::move(event)}); }

  // Reports each envelope the owner has not been told of yet. A poll repeats
  // everything still unacknowledged, so an envelope reported and not yet
  // answered is left out until the owner acknowledges or releases it.
  void deliver(std::vector<crypto::WireEnvelope> envelopes) {
    for (auto& envelope : envelopes) {
      if (awaiting_answer_.size() >= kMaxAwaitingAnswer) {
        break;  // the rest comes with a later poll
      }
      if (awaiting_answer_.contains(envelope.id)) {
        continue;
      }
      std::string id = envelope.id;
      if (io_.events.send(RelayConnectionEvent{RelayConnectionEvent::IncomingEnvelope{std::move(envelope)}})) {
        awaiting_answer_.insert(std::move(id));
      }
    }
  }

  // The owner's acknowledgements go out together, once no further item
  // waits or before the next poll; a failed acknowledgement is not repeated
  // (the relay delivers the envelope again and the owner answers again).
  asio::awaitable<void> flush_acknowledgements() {
    if (acknowledged_.empty()) {
      co_return;
    }
    co_await client_.ack_envelopes(io_.identity, std::exchange(acknowledged_, {}));
  }

  // A poll whose answer is too large to read asks again for fewer
  // envelopes, halving down to one, so an inbox that outgrew the client's
  // cap drains a part at a time instead of failing every round. The limit
  // stays while answers come back full.
  asio::awaitable<NetResult<PollInboxResponse>> fetch_inbox() {
    for (;;) {
      auto answer = co_await client_.poll_inbox_at_most(io_.identity, poll_limit_);
      if (!answer) {
        co_return std::unexpected(std::move(answer.error()));
      }
      if (*answer) {
        if (poll_limit_ && (*answer)->envelopes.size() < *poll_limit_) {
          poll_limit_.reset();
        }
        co_return std::move(**answer);
      }
      if (poll_limit_ == std::size_t{1}) {
        co_return std::unexpected(NetError::Http{"response body too large, even for one envelope"});
      }
      poll_limit_ = poll_limit_ ? std::max<std::size_t>(*poll_limit_ / 2, 1) : kFirstSmallerPoll;
    }
  }

  asio::awaitable<SessionResult> poll() {
    co_await flush_acknowledgements();
    auto answer = co_await fetch_inbox();
    if (!answer) {
      co_return std::unexpected("http-sync poll failed: " + answer.error().to_string());
    }
    pace_.after_poll(*answer);
    online_ = report_changes(std::move(online_), answer->online_peers, [](std::string peer, bool now) {
      return RelayConnectionEvent::PeerPresence{std::move(peer), now};
    });
    typing_ = report_changes(std::move(typing_), answer->typing_peers, [](std::string peer, bool now) {
      return RelayConnectionEvent::PeerTyping{std::move(peer), now};
    });
    deliver(std::move(answer->envelopes));
    co_return SessionResult{};
  }

  // Reports the peers that joined (true) and then those that left (false).
  template <class MakeEvent>
  PeerSet report_changes(PeerSet old_set, const std::vector<std::string>& listed, MakeEvent make_event) {
    PeerSet new_set(listed.begin(), listed.end());
    for (const auto& peer : new_set) {
      if (!old_set.contains(peer)) {
        report(make_event(peer, true));
      }
    }
    for (const auto& peer : old_set) {
      if (!new_set.contains(peer)) {
        report(make_event(peer, false));
      }
    }
    return new_set;
  }

  asio::awaitable<SessionResult> submit(RelayWsOutbound item) {
    if (auto* kept = std::get_if<RelayWsOutbound::Acknowledge>(&item.value)) {
      awaiting_answer_.erase(kept->envelope_id);
      acknowledged_.push_back(std::move(kept->envelope_id));
      if (!io_.outbound.ready()) {
        co_await flush_acknowledgements();
      }
      co_return SessionResult{};
    }
    if (auto* released = std::get_if<RelayWsOutbound::Release>(&item.value)) {
      awaiting_answer_.erase(released->envelope_id);  // the next poll reports it again
      co_return SessionResult{};
    }
    if (auto* typing = std::get_if<RelayWsOutbound::Typing>(&item.value)) {
      co_await client_.send_typing_http(io_.identity, std::move(typing->to_peer_id), typing->is_typing);
      co_return SessionResult{};
    }
    auto& live = std::get<RelayWsOutbound::LiveEnvelope>(item.value);
    RelayConnectionEvent::EnvelopeNotQueued not_queued{live.envelope.id, live.envelope.to_peer_id};
    auto sent = co_await client_.send_envelope(io_.identity, std::move(live.envelope));
    if (sent && (sent->delivered_live || sent->queued_offline)) {
      report(RelayConnectionEvent::EnvelopeQueued{std::move(not_queued.envelope_id), std::move(not_queued.to_peer_id)});
      co_return SessionResult{};
    }
    // The relay does not have it: the owner keeps it to send again. Only an
    // answer of the relay's is a refusal; a road that failed reached nobody.
    if (!sent && sent.error().get_if<NetError::RelayRejected>() == nullptr) {
      not_queued.why = RelayConnectionEvent::NotTaken::NotReached;
    }
    report(std::move(not_queued));
    if (sent) {
      co_return SessionResult{};
    }
    // A refusal of this one envelope leaves the session as it is; anything
    // that says the relay or the session is unwell ends the session.
    if (const auto* rejected = sent.error().get_if<NetError::RelayRejected>();
        rejected != nullptr && rejected->status >= 400 && rejected->status <= 499 && rejected->status != 401 &&
        rejected->status != 429) {
      co_return SessionResult{};
    }
    co_return std::unexpected("http-sync send failed: " + sent.error().to_string());
  }

  const RelayHttpClient& client_;
  std::string service_;
  RelaySessionIo io_;
  std::minstd_rand random_;
  PeerSet online_;
  PeerSet typing_;
  PollPace pace_;
  std::optional<std::size_t> poll_limit_;  // envelopes asked for at most; none: all
  PeerSet awaiting_answer_;                // ids reported to the owner and not yet answered
  std::vector<std::string> acknowledged_;  // answered, for the next acknowledgement request
};

}  // namespace

void PollPace::after_poll(const PollInboxResponse& answer) {
  if (!answer.envelopes.empty() || !answer.typing_peers.empty()) {
    idle_polls_ = 0;
  } else if (idle_polls_ < std::numeric_limits<std::uint32_t>::max()) {
    ++idle_polls_;
  }
}

std::chrono::milliseconds PollPace::delay(const RelayTiming& timing) const {
  if (idle_polls_ < kIdlePollsBeforeSlowing) {
    return timing.poll_delay_active;
  }
  if (idle_polls_ < kIdlePollsBeforeSlowest) {
    return timing.poll_delay_idle;
  }
  return timing.poll_delay_long_idle;
}

asio::awaitable<SessionResult> run_http_sync_session(const RelayHttpClient& client, std::string service,
                                                     RelaySessionIo io) {
  PollingSession session(client, std::move(service), io);
  co_return co_await session.run();
}

}  // namespace quorvane::net
