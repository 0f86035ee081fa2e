#include "net/ws_session.hpp"

#include <chrono>
#include <random>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>

#include "common/base64.hpp"
#include "common/text.hpp"
#include "net/async_wait.hpp"
#include "net/relay_frames.hpp"
#include "net/request_signing.hpp"
#include "net/tls_client.hpp"

namespace quorvane::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using PlainSocket = websocket::stream<beast::tcp_stream>;
using TlsSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct WsEndpoint {
  bool tls = false;
  std::string host;  // without IPv6 brackets
  std::string port;
  std::string host_header;
  std::string target;
};

std::expected<WsEndpoint, std::string> parse_ws_url(const std::string& url) {
  auto parsed = urls::parse_uri(url);
  if (!parsed) {
    return std::unexpected("invalid URL: " + parsed.error().message());
  }
  WsEndpoint endpoint;
  if (parsed->scheme() == "wss") {
    endpoint.tls = true;
  } else if (parsed->scheme() != "ws") {
    return std::unexpected("URL scheme is not ws or wss");
  }
  if (parsed->encoded_host().empty()) {
    return std::unexpected(std::string("URL has no host"));
  }
  endpoint.host = parsed->host_type() == urls::host_type::ipv6 ? parsed->host_ipv6_address().to_string()
                                                               : std::string(parsed->host_address());
  endpoint.port = parsed->has_port() ? std::string(parsed->port()) : std::string(endpoint.tls ? "443" : "80");
  endpoint.host_header = std::string(parsed->encoded_host_and_port());
  endpoint.target = parsed->encoded_path().empty() ? std::string("/") : std::string(parsed->encoded_path());
  if (parsed->has_query()) {
    endpoint.target += "?" + std::string(parsed->encoded_query());
  }
  return endpoint;
}

// TCP, then TLS for wss, then the opening handshake; the error is the
// WebSocket layer's text.
asio::awaitable<std::expected<void, std::string>> open_tcp(beast::tcp_stream& stream, const WsEndpoint& endpoint) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [resolve_ec, results] = co_await resolver.async_resolve(endpoint.host, endpoint.port, use_tuple);
  if (resolve_ec) {
    co_return std::unexpected(resolve_ec.message());
  }
  if (auto [ec, chosen] = co_await stream.async_connect(results, use_tuple); ec) {
    co_return std::unexpected(ec.message());
  }
  // Sends, acknowledgements and receipts are small frames written one after
  // another; held back for the relay's delayed ACK, each run of them waits
  // up to 40 ms. A socket that refuses the option just sends as before.
  boost::system::error_code ignored;
  stream.socket().set_option(tcp::no_delay(true), ignored);
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> open(PlainSocket& ws, const WsEndpoint& endpoint,
                                                       const RelayClientConfig&) {
  if (auto opened = co_await open_tcp(beast::get_lowest_layer(ws), endpoint); !opened) {
    co_return opened;
  }
  if (auto [ec] = co_await ws.async_handshake(endpoint.host_header, endpoint.target, use_tuple); ec) {
    co_return std::unexpected(ec.message());
  }
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> open(TlsSocket& ws, const WsEndpoint& endpoint,
                                                       const RelayClientConfig&) {
  if (auto opened = co_await open_tcp(beast::get_lowest_layer(ws), endpoint); !opened) {
    co_return opened;
  }
  if (auto named = set_tls_peer_name(ws.next_layer().native_handle(), endpoint.host); !named) {
    co_return std::unexpected(named.error());
  }
  if (auto [ec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, use_tuple); ec) {
    co_return std::unexpected(ec.message());
  }
  if (auto [ec] = co_await ws.async_handshake(endpoint.host_header, endpoint.target, use_tuple); ec) {
    co_return std::unexpected(ec.message());
  }
  co_return std::expected<void, std::string>{};
}

// One message from the relay, or how reading ended.
struct Incoming {
  enum class Kind { Text, Other, Ended, Failed };
  Kind kind = Kind::Ended;
  std::string text;  // the message, or the error text
};

bool connection_ended(const beast::error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == beast::http::error::end_of_stream;
}

template <class Socket>
asio::awaitable<Incoming> read_message(Socket& ws) {
  beast::flat_buffer buffer;
  auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
  if (ec) {
    co_return Incoming{connection_ended(ec) ? Incoming::Kind::Ended : Incoming::Kind::Failed, ec.message()};
  }
  if (!ws.got_text()) {
    co_return Incoming{Incoming::Kind::Other, {}};
  }
  co_return Incoming{Incoming::Kind::Text, beast::buffers_to_string(buffer.data())};
}

std::string b64(const crypto::PublicKey32& key) { return base64::encode_url(key); }

// Steps up to the auth frame: the challenge must come first and in time.
template <class Socket>
asio::awaitable<SessionResult> authenticate(Socket& ws, const std::optional<std::string>& token,
                                            const crypto::IdentityKeyPair& identity, const RelayTiming& timing) {
  auto first = co_await (read_message(ws) || sleep_for(timing.challenge_timeout));
  if (first.index() == 1) {
    co_return std::unexpected(std::string("challenge timeout"));
  }
  const Incoming& message = std::get<0>(first);
  switch (message.kind) {
    case Incoming::Kind::Ended:
      co_return std::unexpected(std::string("socket closed before challenge"));
    case Incoming::Kind::Failed:
      co_return std::unexpected("ws read error: " + message.text);
    case Incoming::Kind::Other:
      co_return std::unexpected(std::string("non-text challenge frame"));
    case Incoming::Kind::Text:
      break;
  }
  const auto frame = read_server_frame(message.text);
  const auto* challenge = frame ? std::get_if<RelayWsServerFrame::Challenge>(&frame->value) : nullptr;
  if (challenge == nullptr) {
    co_return std::unexpected("unexpected handshake frame: " + debug_render(frame));
  }

  RelayWsClientFrame::Auth auth;
  auth.peer_id = identity.peer_id();
  auth.ik_sign_pub_b64 = b64(identity.ik_sign_pub());
  auth.ik_dh_pub_b64 = b64(identity.ik_dh_pub());
  auth.signature_b64 = sign_ws_auth(identity, challenge->nonce_b64);
  if (token) {
    if (std::string trimmed = text::trim(*token); !trimmed.empty()) {
      auth.server_token = std::move(trimmed);
    }
  }
  const RelayWsClientFrame auth_frame{std::move(auth)};
  const std::string auth_text = write_client_frame(auth_frame);
  ws.text(true);
  if (auto [ec, n] = co_await ws.async_write(asio::buffer(auth_text), use_tuple); ec) {
    co_return std::unexpected("send auth failed: " + ec.message());
  }
  co_return SessionResult{};
}

// Live envelopes written to the relay and not yet answered with their
// "send_result". The relay answers every send it reads; the bound only keeps
// a relay that never answers from growing this without end (an envelope
// beyond it is not followed).
class AwaitingResults {
 public:
  static constexpr std::size_t kMaxFollowed = 4'096;

  void add(const crypto::WireEnvelope& envelope) {
    if (followed_.size() >= kMaxFollowed && !followed_.contains(envelope.id)) {
      return;
    }
    auto& entry = followed_[envelope.id];
    entry.to_peer_id = envelope.to_peer_id;
    ++entry.copies;
  }

  // The recipient of the answered envelope; none when it was not followed.
  std::optional<std::string> take(const std::string& envelope_id) {
    auto found = followed_.find(envelope_id);
    if (found == followed_.end()) {
      return std::nullopt;
    }
    std::string to_peer_id = found->second.to_peer_id;
    if (--found->second.copies == 0) {
      followed_.erase(found);
    }
    return to_peer_id;
  }

  // Everything still unanswered, once per envelope; empties the set.
  std::vector<RelayConnectionEvent::EnvelopeNotQueued> take_all() {
    std::vector<RelayConnectionEvent::EnvelopeNotQueued> left;
    left.reserve(followed_.size());
    for (auto& [id, entry] : followed_) {
      left.push_back({.envelope_id = id,
                      .to_peer_id = std::move(entry.to_peer_id),
                      .why = RelayConnectionEvent::NotTaken::NotReached});
    }
    followed_.clear();
    return left;
  }

 private:
  struct Followed {
    std::string to_peer_id;
    std::size_t copies = 0;  // the same envelope may be sent again before its answer
  };
  std::unordered_map<std::string, Followed> followed_;
};

// The running session, after the auth frame went out.
template <class Socket>
class RunningSession {
 public:
  RunningSession(Socket& ws, std::string service, RelaySessionIo io, const RelayTiming& timing)
      : ws_(ws), service_(std::move(service)), io_(io), timing_(timing), random_(std::random_device{}()) {
    auto [incoming_tx, incoming_rx] = make_unbounded_queue<Incoming>();
    auto [credit_tx, credit_rx] = make_unbounded_queue<bool>();
    incoming_tx_.emplace(std::move(incoming_tx));
    incoming_rx_.emplace(std::move(incoming_rx));
    credit_tx_.emplace(std::move(credit_tx));
    credit_rx_.emplace(std::move(credit_rx));
  }

  // The loop, with the reader beside it; the reader is cancelled when the loop ends.
  // Live envelopes the relay had not answered when the session ended may
  // never have reached it: the owner hears of each so it can send it again.
  asio::awaitable<SessionResult> run() {
    auto ended = co_await (loop() || read_ahead());
    for (auto& unanswered : awaiting_.take_all()) {
      report(std::move(unanswered));
    }
    co_return std::get<0>(std::move(ended));
  }

 private:
  // Reads one message at a time. The loop grants the next read once it has
  // taken this message; after an ended or failed read it never does, and
  // its own end cancels this wait.
  asio::awaitable<void> read_ahead() {
    for (;;) {
      Incoming message = co_await read_message(ws_);
      incoming_tx_->send(std::move(message));
      co_await wait_until_ready(*credit_rx_);
      credit_rx_->try_receive();
    }
  }

  void report(RelayConnectionEvent::Variant event) { io_.events.send(RelayConnectionEvent{std::move(event)}); }

  asio::awaitable<bool> write(const RelayWsClientFrame& frame) {
    const std::string text = write_client_frame(frame);
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), use_tuple);
    co_return !ec;
  }

  // A ping asks for an answer: until the relay sends anything, the road may
  // be dead, however healthy the socket looks.
  asio::awaitable<SessionResult> loop() {
    auto next_ping = Clock::now() + timing_.ping_interval;
    for (;;) {
      const auto due = answer_due_.value_or(Clock::time_point::max());
      std::vector<WaitSource> sources{change_source(io_.shutdown), deadline_source(std::min(next_ping, due)),
                                      ready_source(*incoming_rx_)};
      // Queued items wait until the relay has accepted the session.
      if (authenticated_ && !io_.outbound.closed()) {
        sources.push_back(ready_source(io_.outbound));
      }
      switch (co_await wait_first(sources, random_)) {
        case 0:
          io_.shutdown.mark_seen();
          if (stop_requested(io_.shutdown)) {
            co_await (ws_.async_close(websocket::close_code::normal, use_tuple) || sleep_for(timing_.ws_close_timeout));
            co_return SessionResult{};
          }
          break;
        case 1:
          if (Clock::now() >= due) {
            co_return std::unexpected(std::string("relay did not answer"));
          }
          if (Clock::now() < next_ping) {
            break;
          }
          next_ping = std::max(next_ping + timing_.ping_interval, Clock::now());
          if (authenticated_) {
            const RelayWsClientFrame ping{RelayWsClientFrame::Ping{}};
            if (!co_await write(ping)) {
              co_return std::unexpected(std::string("ping write failed"));
            }
            if (!answer_due_) {
              answer_due_ = Clock::now() + timing_.answer_timeout;
            }
          }
          break;
        case 2: {
          Incoming message = std::move(*incoming_rx_->try_receive());
          answer_due_.reset();
          auto handled = co_await handle(std::move(message));
          if (!handled) {
            co_return handled;
          }
          credit_tx_->send(true);
          break;
        }
        default:
          if (auto item = io_.outbound.try_receive()) {
            if (auto written = co_await write_item(std::move(*item)); !written) {
              co_return written;
            }
          }
          break;
      }
    }
  }

  asio::awaitable<SessionResult> write_item(RelayWsOutbound item) {
    using O = RelayWsOutbound;
    std::optional<RelayWsClientFrame> frame;
    if (auto* typing = std::get_if<O::Typing>(&item.value)) {
      frame.emplace(RelayWsClientFrame::Typing{std::move(typing->to_peer_id), typing->is_typing});
    } else if (auto* live = std::get_if<O::LiveEnvelope>(&item.value)) {
      // No relay takes it: the owner hears at once, and the road stays up.
      if (live->envelope.payload_b64.size() > crypto::kMaxEnvelopePayloadB64Bytes) {
        report(RelayConnectionEvent::EnvelopeNotQueued{std::move(live->envelope.id),
                                                       std::move(live->envelope.to_peer_id),
                                                       RelayConnectionEvent::NotTaken::NotReached});
        co_return SessionResult{};
      }
      awaiting_.add(live->envelope);
      frame.emplace(sign_envelope_request(io_.identity, std::move(live->envelope)));
    } else if (auto* kept = std::get_if<O::Acknowledge>(&item.value)) {
      frame.emplace(RelayWsClientFrame::Ack{std::move(kept->envelope_id)});
    } else {
      // A relay replays what is not acknowledged only to a new session.
      co_return std::unexpected(std::string("envelope left for another delivery"));
    }
    if (!co_await write(*frame)) {
      co_return std::unexpected(std::string("live write failed"));
    }
    co_return SessionResult{};
  }

  asio::awaitable<SessionResult> handle(Incoming message) {
    if (message.kind == Incoming::Kind::Ended || message.kind == Incoming::Kind::Failed) {
      co_return std::unexpected(std::string("connection closed"));
    }
    if (message.kind == Incoming::Kind::Other) {
      co_return SessionResult{};
    }
    auto frame = read_server_frame(message.text);
    if (!frame) {
      co_return SessionResult{};  // a frame this session cannot read is skipped
    }
    using F = RelayWsServerFrame;
    if (auto* accepted = std::get_if<F::Authenticated>(&frame->value)) {
      authenticated_ = true;
      report(RelayConnectionEvent::Connected{service_, "websocket", std::move(accepted->online_peers)});
    } else if (auto* delivered = std::get_if<F::Envelope>(&frame->value)) {
      // Acknowledged only when the owner answers: until then the relay keeps it.
      report(RelayConnectionEvent::IncomingEnvelope{std::move(delivered->envelope)});
    } else if (auto* presence = std::get_if<F::Presence>(&frame->value)) {
      report(RelayConnectionEvent::PeerPresence{std::move(presence->peer_id), presence->online});
    } else if (auto* typing = std::get_if<F::Typing>(&frame->value)) {
      report(RelayConnectionEvent::PeerTyping{std::move(typing->from_peer_id), typing->is_typing});
    } else if (auto* result = std::get_if<F::SendResult>(&frame->value)) {
      // Neither delivered nor queued: the relay did not take this envelope.
      auto to_peer_id = awaiting_.take(result->envelope_id);
      if (!to_peer_id) {
        co_return SessionResult{};
      }
      if (result->delivered_live || result->queued_offline) {
        report(RelayConnectionEvent::EnvelopeQueued{std::move(result->envelope_id), std::move(*to_peer_id)});
      } else {
        report(RelayConnectionEvent::EnvelopeNotQueued{std::move(result->envelope_id), std::move(*to_peer_id)});
      }
    } else if (auto* error = std::get_if<F::Error>(&frame->value)) {
      // A refusal of the session ends it; once accepted, a refusal is of one
      // frame, and the others go on. A refused envelope the relay names is
      // reported as not taken.
      if (!authenticated_) {
        co_return std::unexpected("relay error: " + error->message);
      }
      if (error->envelope_id) {
        if (auto to_peer_id = awaiting_.take(*error->envelope_id)) {
          report(RelayConnectionEvent::EnvelopeNotQueued{std::move(*error->envelope_id), std::move(*to_peer_id)});
        }
      }
    }
    co_return SessionResult{};
  }

  Socket& ws_;
  std::string service_;
  RelaySessionIo io_;
  const RelayTiming& timing_;
  std::minstd_rand random_;
  bool authenticated_ = false;
  std::optional<Clock::time_point> answer_due_;  // set by a ping, cleared by any message
  AwaitingResults awaiting_;
  std::optional<UnboundedSender<Incoming>> incoming_tx_;
  std::optional<UnboundedReceiver<Incoming>> incoming_rx_;
  std::optional<UnboundedSender<bool>> credit_tx_;
  std::optional<UnboundedReceiver<bool>> credit_rx_;
};

// Connecting and the challenge race the stop signal: nothing has been
// reported yet, so a stop simply ends the attempt.
asio::awaitable<void> stop_seen(ShutdownReceiver& shutdown) {
  for (;;) {
    co_await wait_until_ready(shutdown);
    if (stop_requested(shutdown)) {
      co_return;
    }
    shutdown.mark_seen();
  }
}

template <class Socket>
asio::awaitable<SessionResult> run_with(Socket& ws, const WsEndpoint& endpoint, const std::optional<std::string>& token,
                                        std::string service, RelaySessionIo io, const RelayClientConfig& config) {
  auto opening = [&]() -> asio::awaitable<SessionResult> {
    if (auto opened = co_await open(ws, endpoint, config); !opened) {
      co_return std::unexpected("connect failed: " + opened.error());
    }
    co_return co_await authenticate(ws, token, io.identity, config.timing);
  };
  auto opened = co_await (opening() || stop_seen(io.shutdown));
  if (opened.index() == 1) {
    co_return SessionResult{};
  }
  if (auto& result = std::get<0>(opened); !result) {
    co_return std::move(result);
  }
  RunningSession<Socket> session(ws, std::move(service), io, config.timing);
  co_return co_await session.run();
}

}  // namespace

asio::awaitable<SessionResult> run_single_ws_session(std::string ws_url, std::optional<std::string> token,
                                                     std::string service, RelaySessionIo io, RelayClientConfig config) {
  const auto endpoint = parse_ws_url(ws_url);
  if (!endpoint) {
    co_return std::unexpected("connect failed: " + endpoint.error());
  }
  const auto executor = co_await asio::this_coro::executor;
  if (!endpoint->tls) {
    PlainSocket ws(executor);
    co_return co_await run_with(ws, *endpoint, token, std::move(service), io, config);
  }
  auto context = make_tls_client_context(config.extra_root_certificates_pem);
  if (!context) {
    co_return std::unexpected("connect failed: " + context.error());
  }
  TlsSocket ws(executor, **context);
  co_return co_await run_with(ws, *endpoint, token, std::move(service), io, config);
}

}  // namespace quorvane::net
