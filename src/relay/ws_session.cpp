#include "relay/ws_session.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/base64.hpp"
#include "common/random.hpp"
#include "net/async_wait.hpp"
#include "net/peer_id.hpp"
#include "net/request_checks.hpp"
#include "relay/database_call.hpp"
#include "relay/relay_handlers.hpp"

namespace quorvane::relay {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Frame = net::RelayWsServerFrame;
using ClientFrame = net::RelayWsClientFrame;

constexpr std::size_t kNonceBytes = 32;

constexpr std::string_view kInvalidToken = "invalid server access token";
constexpr std::string_view kAuthenticationFailed = "authentication failed";
constexpr std::string_view kSenderMismatch = "sender peer mismatch";
constexpr std::string_view kInvalidEnvelope = "invalid envelope signature";

Frame error_frame(std::string_view message) { return {Frame::Error{.message = std::string(message), .envelope_id = std::nullopt}}; }

// The refusal of one sent envelope, naming it.
Frame refusal_of(const crypto::WireEnvelope& envelope, std::string_view message) {
  return {Frame::Error{.message = std::string(message), .envelope_id = envelope.id}};
}

std::string fresh_nonce_b64() {
  std::array<std::uint8_t, kNonceBytes> nonce{};
  system_random().fill(nonce);
  return base64::encode_url(nonce);
}

// Keeps the peer on the online map for as long as the session holds it.
class Registration {
 public:
  Registration(BlindRelayState state, std::string peer_id, FrameSender sender)
      : state_(std::move(state)), peer_id_(std::move(peer_id)) {
    PeerRegistration registered = state_.register_ws_peer(peer_id_, std::move(sender));
    session_ = registered.session;
    other_peers_ = std::move(registered.other_peers);
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { state_.unregister_ws_peer(peer_id_, session_); }

  std::vector<std::string> take_other_peers() { return std::move(other_peers_); }

 private:
  BlindRelayState state_;
  std::string peer_id_;
  SessionId session_ = 0;
  std::vector<std::string> other_peers_;
};

// Counts the database calls of one session that are still running, so the
// session can wait for a free slot or for all of them to end. Thread-safe:
// calls end on the database thread.
class CallsInFlight {
 public:
  explicit CallsInFlight(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {}
  CallsInFlight(const CallsInFlight&) = delete;
  CallsInFlight& operator=(const CallsInFlight&) = delete;

  // Takes a slot for one more call unless all are taken.
  bool try_take() {
    const std::scoped_lock lock(mutex_);
    if (count_ >= limit_) {
      return false;
    }
    ++count_;
    return true;
  }
  bool none_left() const {
    const std::scoped_lock lock(mutex_);
    return count_ == 0;
  }
  void release() {
    std::function<void()> wake;
    {
      const std::scoped_lock lock(mutex_);
      --count_;
      if (count_ < ready_below_) {
        wake = std::exchange(waiter_, nullptr);
      }
    }
    if (wake) {
      wake();
    }
  }

  // For net::wait_until_ready: ready once fewer than `below` calls run.
  void wait_for_fewer_than(std::size_t below) {
    const std::scoped_lock lock(mutex_);
    ready_below_ = below;
  }
  std::size_t limit() const { return limit_; }
  bool on_ready(std::function<void()> wake) {
    const std::scoped_lock lock(mutex_);
    if (count_ < ready_below_) {
      return false;
    }
    waiter_ = std::move(wake);
    return true;
  }
  void cancel_wait() {
    std::function<void()> dropped;
    const std::scoped_lock lock(mutex_);
    dropped = std::exchange(waiter_, nullptr);
  }

 private:
  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::size_t count_ = 0;         // guarded by mutex_
  std::size_t ready_below_ = 1;   // guarded by mutex_
  std::function<void()> waiter_;  // guarded by mutex_
};

// A session's database work that answers the client once the batch holding
// it is on disk, on the thread that flushed it: answers are hand-overs to
// the outbox, which never wait, and a trip back through the session's
// strand first would cost more than they do. Holds copies only, so it may
// outlive the session.
class SessionCall : public DatabaseThread::Job {
 protected:
  SessionCall(BlindRelayState state, std::shared_ptr<SessionOutbox> outbox, std::shared_ptr<CallsInFlight> in_flight)
      : state_(std::move(state)), outbox_(std::move(outbox)), in_flight_(std::move(in_flight)) {}

  // Queues the client's answer and frees the call's slot.
  void answer(Frame frame) {
    (void)outbox_->put(std::move(frame));
    in_flight_->release();
  }

  BlindRelayState state_;

 private:
  std::shared_ptr<SessionOutbox> outbox_;
  std::shared_ptr<CallsInFlight> in_flight_;
};

// Stores one envelope, hands it to the recipient's live session and answers
// the sender "send_result".
class StoreAndAnswer final : public SessionCall {
 public:
  StoreAndAnswer(BlindRelayState state, std::shared_ptr<SessionOutbox> outbox,
                 std::shared_ptr<CallsInFlight> in_flight, crypto::WireEnvelope envelope)
      : SessionCall(std::move(state), std::move(outbox), std::move(in_flight)),
        envelope_id_(envelope.id),
        envelope_(std::move(envelope)) {}

  void run() override { outcome_ = state_.enqueue_envelope(envelope_); }

  // The recipient may have it as soon as it is committed: were the commit
  // lost before it reaches the disk, the sender, never told "queued",
  // sends it again, and the recipient keeps an envelope id once.
  void committed(const sqlite::Result<void>& committed) override {
    if (committed && outcome_ && !outcome_->refused) {
      delivered_live_ = state_.deliver_live(std::move(envelope_));
      return;
    }
    // A send that was not taken kept nothing on disk to wait for, and its
    // sender learns of it before anything the recipient answers to the
    // sends that were taken with it.
    answer_send(false);
  }

  void finish(const sqlite::Result<void>& durable) override {
    if (!answered_) {
      answer_send(durable.has_value());
    }
  }

 private:
  // A send the queue's limits or the database refused is answered for that
  // envelope alone, as neither delivered nor queued: the client knows it is
  // not at the relay and keeps it, and the session (with the client's other
  // sends) goes on. Ending it with an error would lose those sends.
  void answer_send(bool taken) {
    answered_ = true;
    answer({Frame::SendResult{.envelope_id = std::move(envelope_id_),
                              .delivered_live = taken && delivered_live_,
                              .queued_offline = taken && outcome_->queued_offline}});
  }

  std::string envelope_id_;
  crypto::WireEnvelope envelope_;  // handed to the live recipient once committed
  bool delivered_live_ = false;
  bool answered_ = false;
  // Stays a failure when the work could not run.
  sqlite::Result<DeliveryOutcome> outcome_ = std::unexpected(sqlite::SqliteError{.code = SQLITE_ABORT, .message = {}});
};

// Deletes the acknowledged envelope, then answers "acked" whatever happened.
class AcknowledgeAndAnswer final : public SessionCall {
 public:
  AcknowledgeAndAnswer(BlindRelayState state, std::shared_ptr<SessionOutbox> outbox,
                       std::shared_ptr<CallsInFlight> in_flight, std::string peer_id, std::string envelope_id)
      : SessionCall(std::move(state), std::move(outbox), std::move(in_flight)),
        peer_id_(std::move(peer_id)),
        envelope_id_(std::move(envelope_id)) {}

  void run() override { (void)state_.ack_envelope(peer_id_, envelope_id_); }

  void finish(const sqlite::Result<void>& /*durable*/) override {
    answer({Frame::Acked{.envelope_id = std::move(envelope_id_)}});
  }

 private:
  std::string peer_id_;
  std::string envelope_id_;
};

// Closes the socket when one write takes longer than the time-out. Arming
// and cancelling a timer for every frame costs more than the write itself,
// so the timer runs once per time-out at most: a write that starts while it
// is armed only notes its start, and when the timer fires early for a write
// still in progress it re-arms for that write's own deadline. Used on the
// session's strand only.
class WriteWatchdog {
 public:
  WriteWatchdog(const asio::any_io_executor& executor, net::ServerWebSocket socket,
                std::chrono::milliseconds timeout)
      : state_(std::make_shared<State>(executor, std::move(socket), timeout)) {}
  WriteWatchdog(const WriteWatchdog&) = delete;
  WriteWatchdog& operator=(const WriteWatchdog&) = delete;
  // The pending wait holds the state; cancelling it lets the state go.
  ~WriteWatchdog() { state_->timer.cancel(); }

  void write_started() {
    state_->write_started = Clock::now();
    state_->writing = true;
    if (!state_->armed) {
      arm(state_, state_->write_started + state_->timeout);
    }
  }
  void write_ended() { state_->writing = false; }

 private:
  using Clock = asio::steady_timer::clock_type;

  struct State {
    State(const asio::any_io_executor& executor, net::ServerWebSocket s, std::chrono::milliseconds t)
        : timer(executor), socket(std::move(s)), timeout(t) {}
    asio::steady_timer timer;
    net::ServerWebSocket socket;
    std::chrono::milliseconds timeout;
    Clock::time_point write_started{};
    bool writing = false;
    bool armed = false;
  };

  static void arm(const std::shared_ptr<State>& state, Clock::time_point deadline) {
    state->armed = true;
    state->timer.expires_at(deadline);
    state->timer.async_wait([state](const boost::system::error_code& error) {
      state->armed = false;
      if (error || !state->writing) {
        return;  // cancelled, or idle: the next write arms it again
      }
      const Clock::time_point deadline_of_write = state->write_started + state->timeout;
      if (Clock::now() >= deadline_of_write) {
        state->socket.close();
      } else {
        arm(state, deadline_of_write);
      }
    });
  }

  std::shared_ptr<State> state_;
};

class Session {
 public:
  Session(net::ServerWebSocket socket, BlindRelayState state, WsSessionOptions options)
      : socket_(std::move(socket)), state_(std::move(state)), options_(std::move(options)) {
    if (!options_.database) {
      options_.database = std::make_shared<DatabaseThread>();
    }
  }

  asio::awaitable<void> run() {
    std::optional<std::string> peer_id = co_await authenticate();
    if (!peer_id) {
      socket_.close();
      co_return;
    }
    peer_id_ = std::move(*peer_id);
    socket_.trust();
    outbox_ = std::make_shared<SessionOutbox>(options_.outbox);
    in_flight_ = std::make_shared<CallsInFlight>(options_.max_calls_in_flight);
    const Frame authenticated = co_await register_and_count();
    co_await (read_loop() || write_loop(authenticated));
    co_await wait_for_calls();
  }

 private:
  // The challenge, then one authentication frame in time: the peer it
  // proves, or none when the session must end.
  asio::awaitable<std::optional<std::string>> authenticate() {
    // Frames handed to a co_await are named: g++ 12 destroys temporaries
    // inside a co_await expression twice.
    const std::string nonce_b64 = fresh_nonce_b64();
    const Frame challenge{Frame::Challenge{.nonce_b64 = nonce_b64}};
    if (!co_await send_ws_frame(socket_, challenge)) {
      co_return std::nullopt;
    }
    auto message = co_await socket_.read(options_.auth_window);
    if (!message || message->kind != net::ServerWebSocket::MessageKind::Text) {
      co_return std::nullopt;
    }
    auto frame = net::read_client_frame(message->data);
    auto* auth = frame ? std::get_if<ClientFrame::Auth>(&frame->value) : nullptr;
    if (auth == nullptr) {
      co_return std::nullopt;
    }
    if (!state_.verify_access_token(auth->server_token)) {
      const Frame refusal = error_frame(kInvalidToken);
      co_await send_ws_frame(socket_, refusal);
      co_return std::nullopt;
    }
    if (!net::verify_ws_auth(auth->peer_id, auth->ik_sign_pub_b64, auth->ik_dh_pub_b64, nonce_b64,
                             auth->signature_b64)) {
      const Frame refusal = error_frame(kAuthenticationFailed);
      co_await send_ws_frame(socket_, refusal);
      co_return std::nullopt;
    }
    co_return std::move(auth->peer_id);
  }

  // Registers first, then counts and replays: an envelope that arrives in
  // between is handed over live and may be replayed as well, but is never
  // missed. The replay itself is the writer's (see write_loop). Answers the
  // "authenticated" frame, which the writer sends ahead of whatever others
  // handed over since the registration.
  asio::awaitable<Frame> register_and_count() {
    registration_.emplace(state_, peer_id_, outbox_);
    auto count = [state = state_, peer = peer_id_]() mutable { return state.count_pending_envelopes(peer); };
    const auto pending = co_await read_on_database(*options_.database, std::move(count));
    replay_from_ = pending && *pending > 0 ? std::optional<QueueCursor>(QueueCursor{}) : std::nullopt;
    co_return Frame{Frame::Authenticated{.peer_id = peer_id_,
                                         .queued_count = pending.value_or(0),
                                         .online_peers = registration_->take_other_peers()}};
  }

  // Writes `first`, then the outbox's frames, and the queued envelopes a
  // page at a time whenever the outbox is empty, until the outbox closes
  // (another session of the peer took over, or the client fell behind) or a
  // write fails or stalls. Then the socket closes, which ends the read loop too.
  asio::awaitable<void> write_loop(const Frame& first) {
    WriteWatchdog watchdog(co_await asio::this_coro::executor, socket_, options_.write_timeout);
    // Frames that wait behind a frame go out with it.
    socket_.hold_writes(outbox_->queued_frames() > 0);
    if (co_await write_in_time(watchdog, first)) {
      co_await write_until_closed(watchdog);
    }
    outbox_->close();
    socket_.close();
  }

  asio::awaitable<void> write_until_closed(WriteWatchdog& watchdog) {
    for (;;) {
      if (std::optional<Frame> frame = outbox_->try_receive()) {
        socket_.hold_writes(outbox_->queued_frames() > 0);
        if (!co_await write_in_time(watchdog, *frame)) {
          co_return;
        }
        continue;
      }
      socket_.hold_writes(false);
      if (outbox_->is_closed()) {
        co_return;
      }
      if (replay_from_) {
        if (!co_await replay_page(watchdog)) {
          co_return;
        }
        continue;
      }
      co_await net::wait_until_ready(*outbox_);
    }
  }

  // Writes the next page of the backlog; false when a write failed.
  asio::awaitable<bool> replay_page(WriteWatchdog& watchdog) {
    auto list = [state = state_, peer = peer_id_, after = *replay_from_, size = options_.replay_page_size]() mutable {
      return state.list_pending_page(peer, after, size);
    };
    auto page = co_await read_on_database(*options_.database, std::move(list));
    // A listing the database refused ends the replay; the next session tries again.
    replay_from_ = page ? page->next : std::nullopt;
    if (!page) {
      co_return true;
    }
    for (crypto::WireEnvelope& envelope : page->envelopes) {
      const Frame frame{Frame::Envelope{.envelope = std::move(envelope)}};
      if (!co_await write_in_time(watchdog, frame)) {
        co_return false;
      }
    }
    co_return true;
  }

  // A write the client does not take in within the time-out closes the socket.
  asio::awaitable<bool> write_in_time(WriteWatchdog& watchdog, const Frame& frame) {
    watchdog.write_started();
    const bool written = co_await send_ws_frame(socket_, frame);
    watchdog.write_ended();
    co_return written;
  }

  // Serves the client's frames until the socket ends; then the peer goes off
  // the map and the socket is dropped, which also ends a write in progress.
  asio::awaitable<void> read_loop() {
    while (auto message = co_await socket_.read()) {
      if (message->kind == net::ServerWebSocket::MessageKind::TooLarge) {
        queue(error_frame(kPayloadTooLarge));  // unread, so nothing to name
        continue;
      }
      if (message->kind != net::ServerWebSocket::MessageKind::Text) {
        continue;
      }
      auto frame = net::read_client_frame(message->data);
      if (frame) {
        co_await handle(std::move(frame->value));
      }
    }
    registration_.reset();
    outbox_->close();
    socket_.close();
  }

  asio::awaitable<void> handle(ClientFrame::Variant frame) {
    if (auto* send = std::get_if<ClientFrame::Send>(&frame)) {
      co_await handle_send(std::move(*send));
    } else if (const auto* typing = std::get_if<ClientFrame::Typing>(&frame)) {
      state_.forward_typing(peer_id_, typing->to_peer_id, typing->is_typing);
    } else if (auto* ack = std::get_if<ClientFrame::Ack>(&frame)) {
      co_await reserve_call();
      options_.database->post_job(std::make_unique<AcknowledgeAndAnswer>(state_, outbox_, in_flight_, peer_id_,
                                                                         std::move(ack->envelope_id)));
    } else if (std::holds_alternative<ClientFrame::Ping>(frame)) {
      queue({Frame::Pong{}});
    }
    // A further `auth` frame changes nothing.
  }

  // Checks run here, in frame order; the database call then runs beside
  // the reading of the next frames.
  asio::awaitable<void> handle_send(ClientFrame::Send request) {
    const auto& envelope = request.envelope;
    if (envelope.from_peer_id != peer_id_) {
      queue(refusal_of(envelope, kSenderMismatch));
      co_return;
    }
    if (envelope.payload_b64.size() > net::kMaxEnvelopePayloadB64Bytes) {
      queue(refusal_of(envelope, kPayloadTooLarge));
      co_return;
    }
    if (!net::verify_envelope_request(request)) {
      queue(refusal_of(envelope, kInvalidEnvelope));
      co_return;
    }
    if (!net::is_peer_id_form(envelope.to_peer_id)) {
      queue(refusal_of(envelope, kInvalidRecipient));
      co_return;
    }
    co_await reserve_call();
    options_.database->post_job(
        std::make_unique<StoreAndAnswer>(state_, outbox_, in_flight_, std::move(request.envelope)));
  }

  // Takes a slot for one more database call, waiting while the session has
  // its limit in flight (so a client cannot queue work without bound).
  asio::awaitable<void> reserve_call() {
    while (!in_flight_->try_take()) {
      in_flight_->wait_for_fewer_than(in_flight_->limit());
      co_await net::wait_until_ready(*in_flight_);
    }
  }

  asio::awaitable<void> wait_for_calls() {
    while (!in_flight_->none_left()) {
      in_flight_->wait_for_fewer_than(1);
      co_await net::wait_until_ready(*in_flight_);
    }
  }

  void queue(Frame frame) { (void)outbox_->put(std::move(frame)); }

  net::ServerWebSocket socket_;
  BlindRelayState state_;
  WsSessionOptions options_;
  std::string peer_id_;                    // set once authenticated
  std::shared_ptr<SessionOutbox> outbox_;  // what the writer sends, the session's own answers included
  std::optional<Registration> registration_;
  std::optional<QueueCursor> replay_from_;  // where the backlog's next page starts; none when replayed
  std::shared_ptr<CallsInFlight> in_flight_;
};

}  // namespace

asio::awaitable<void> handle_ws_connection(net::ServerWebSocket socket, BlindRelayState state,
                                           WsSessionOptions options) {
  try {
    Session session(socket, std::move(state), std::move(options));
    co_await session.run();
  } catch (const std::exception&) {
    // Cancelled or failed: the session's members have cleaned up on the way out.
    socket.close();
  }
}

asio::awaitable<bool> send_ws_frame(net::ServerWebSocket& socket, const net::RelayWsServerFrame& frame) {
  std::string text = net::write_server_frame(frame);
  co_return co_await socket.write_text(std::move(text));
}

}  // namespace quorvane::relay
