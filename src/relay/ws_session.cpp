#include "relay/ws_session.hpp"

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/base64.hpp"
#include "common/random.hpp"
#include "common/unbounded_queue.hpp"
#include "net/async_wait.hpp"
#include "net/request_checks.hpp"
#include "relay/database_call.hpp"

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

Frame error_frame(std::string_view message) { return {Frame::Error{.message = std::string(message)}}; }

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

// Drains the session queue into the socket. A failed write ends the draining
// and drops the queue, so later hand-offs to this session fail; the task then
// idles until the session cancels it, since only the reading side ends a
// session.
asio::awaitable<void> write_frames(net::ServerWebSocket socket, UnboundedReceiver<Frame> frames) {
  {
    UnboundedReceiver<Frame> queue = std::move(frames);
    for (;;) {
      co_await net::wait_until_ready(queue);
      std::optional<Frame> frame = queue.try_receive();
      if (!frame || !co_await send_ws_frame(socket, *frame)) {
        break;
      }
    }
  }
  asio::steady_timer idle(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await idle.async_wait(asio::use_awaitable);
}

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
    auto [sender, receiver] = make_unbounded_queue<Frame>();
    sender_.emplace(std::move(sender));
    co_await register_and_replay();
    co_await (read_loop() || write_frames(socket_, std::move(receiver)));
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

  // Registers first, then lists: an envelope that arrives in between is
  // handed over live and may be replayed as well, but is never missed.
  asio::awaitable<void> register_and_replay() {
    registration_.emplace(state_, peer_id_, *sender_);
    auto list = [state = state_, peer = peer_id_]() mutable { return state.list_pending_envelopes(peer); };
    auto pending = co_await on_database(*options_.database, std::move(list));
    std::vector<crypto::WireEnvelope> replay = pending ? std::move(*pending) : std::vector<crypto::WireEnvelope>{};
    queue({Frame::Authenticated{.peer_id = peer_id_,
                                .queued_count = replay.size(),
                                .online_peers = registration_->take_other_peers()}});
    for (crypto::WireEnvelope& envelope : replay) {
      queue({Frame::Envelope{.envelope = std::move(envelope)}});
    }
  }

  // Serves the client's frames until the socket ends; then the peer goes off
  // the map and the socket is dropped, which also ends a write in progress.
  asio::awaitable<void> read_loop() {
    while (auto message = co_await socket_.read()) {
      if (message->kind != net::ServerWebSocket::MessageKind::Text) {
        continue;
      }
      auto frame = net::read_client_frame(message->data);
      if (frame) {
        co_await handle(std::move(frame->value));
      }
    }
    registration_.reset();
    sender_.reset();
    socket_.close();
  }

  asio::awaitable<void> handle(ClientFrame::Variant frame) {
    if (auto* send = std::get_if<ClientFrame::Send>(&frame)) {
      co_await handle_send(std::move(*send));
    } else if (const auto* typing = std::get_if<ClientFrame::Typing>(&frame)) {
      state_.forward_typing(peer_id_, typing->to_peer_id, typing->is_typing);
    } else if (auto* ack = std::get_if<ClientFrame::Ack>(&frame)) {
      auto remove = [state = state_, peer = peer_id_, id = ack->envelope_id]() mutable {
        return state.ack_envelope(peer, id);
      };
      (void)co_await on_database(*options_.database, std::move(remove));
      queue({Frame::Acked{.envelope_id = std::move(ack->envelope_id)}});
    } else if (std::holds_alternative<ClientFrame::Ping>(frame)) {
      queue({Frame::Pong{}});
    }
    // A further `auth` frame changes nothing.
  }

  asio::awaitable<void> handle_send(ClientFrame::Send request) {
    if (request.envelope.from_peer_id != peer_id_) {
      queue(error_frame(kSenderMismatch));
      co_return;
    }
    if (!net::verify_envelope_request(request)) {
      queue(error_frame(kInvalidEnvelope));
      co_return;
    }
    std::string envelope_id = request.envelope.id;
    auto store = [state = state_, envelope = std::move(request.envelope)]() mutable {
      return state.enqueue_and_deliver(std::move(envelope));
    };
    auto outcome = co_await on_database(*options_.database, std::move(store));
    // A send the database refused is still answered, as neither delivered
    // nor queued, so the client knows the envelope is not at the relay.
    const DeliveryOutcome delivered = outcome.value_or(DeliveryOutcome{});
    queue({Frame::SendResult{.envelope_id = std::move(envelope_id),
                             .delivered_live = delivered.delivered_live,
                             .queued_offline = delivered.queued_offline}});
  }

  void queue(Frame frame) { (void)sender_->send(std::move(frame)); }

  net::ServerWebSocket socket_;
  BlindRelayState state_;
  WsSessionOptions options_;
  std::string peer_id_;                    // set once authenticated
  std::optional<FrameSender> sender_;      // the session's own answers
  std::optional<Registration> registration_;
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
