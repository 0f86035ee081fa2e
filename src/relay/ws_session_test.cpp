/*
 * Runs the relay's WebSocket sessions end to end: a relay serves a loopback port from two threads
 * while clients on the same io_context are driven one blocking step at a time from the test
 * thread. A client reads its challenge, signs the nonce and then exchanges frames, which the tests
 * compare as JSON text against frames they build themselves. Some tests also reach past the
 * socket, into the relay's state, its database thread or its database file, to set up a condition
 * or check what was stored. A shared count of started and ended sessions tells a test when the
 * relay has let a session go. Clients work through the relay's io_context, so a test declares the
 * relay first and its clients after it.
 */
#include "relay/ws_session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "common/base64.hpp"
#include "common/eventually_testkit.hpp"
#include "common/sqlite.hpp"
#include "net/http_server.hpp"
#include "net/relay_session_testkit.hpp"
#include "net/request_signing.hpp"
#include "net/ws_session.hpp"
#include "relay/relay_server.hpp"
#include "relay/test_fixtures.hpp"

namespace quorvane::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Frame = net::RelayWsServerFrame;
using ClientFrame = net::RelayWsClientFrame;
using crypto::IdentityKeyPair;
using testing::TempDir;

// Longest wait for anything a test expects to happen; only a failing test waits this long.
constexpr auto kLimit = 5s;
// Turns a failed socket operation into an error code in the returned tuple instead of an
// exception, so a connection that the relay closed is an ordinary result the tests can compare.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Sessions started and ended, so a test can wait until the relay has let one go.
class SessionCount {
 public:
  // Needs no notify: a start can only make the two counts differ, and no waiter waits for that.
  void started() {
    const std::scoped_lock lock(mutex_);
    ++started_;
  }
  void ended() {
    const std::scoped_lock lock(mutex_);
    ++ended_;
    changed_.notify_all();
  }
  // `count` is a running total since the relay began, not a number of further sessions. The
  // predicate is checked before the first wait, so sessions that ended before the call count too.
  // False after kLimit.
  bool wait_ended(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kLimit, [&] { return ended_ >= count; });
  }
  bool wait_all_ended() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kLimit, [&] { return ended_ == started_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int started_ = 0;
  int ended_ = 0;
};

// Takes its arguments by value because the coroutine outlives the call that makes it; its frame
// keeps them. ended() comes after handle_ws_connection returns, when the session has left the
// online map, so a test that waited for it sees the relay's state without that session.
asio::awaitable<void> counted_session(net::ServerWebSocket socket, BlindRelayState state, WsSessionOptions options,
                                      std::shared_ptr<SessionCount> count) {
  count->started();
  co_await handle_ws_connection(std::move(socket), std::move(state), std::move(options));
  count->ended();
}

// Knobs for one test relay, with defaults loose enough not to interfere. Some tests fill it by
// position, as in {std::nullopt, 100ms, std::nullopt} for token, window and database, and
// designated initializers must follow declaration order, so moving a field changes or breaks those
// tests.
struct RelaySetup {
  std::optional<std::string> token{};
  std::chrono::milliseconds auth_window = 10s;
  std::optional<std::filesystem::path> database{};
  OutboxLimits outbox{};
  std::chrono::milliseconds write_timeout = 30s;
  std::size_t replay_page_size = 16;
  std::size_t max_sessions_per_peer = 3;
  std::optional<std::chrono::milliseconds> idle_timeout{};
  QueueLimits queue{};
  std::size_t max_calls_in_flight = 64;

  static RelaySetup with_token(std::optional<std::string> token) { return {.token = std::move(token)}; }
};

// The relay's WebSocket route on 127.0.0.1 with a free port, served by two threads.
class TestRelay {
 public:
  // The state opens from the member initializers; the rest is wired up in the body, and the
  // threads start last, so no handler runs before the listener and its control are in place.
  explicit TestRelay(RelaySetup setup = {})
      : state_(BlindRelayState::open(setup.database, setup.token,
                                     {.queue = setup.queue, .max_sessions_per_peer = setup.max_sessions_per_peer})
                   .value()) {
    WsSessionOptions options{.auth_window = setup.auth_window,
                             .database = database_,
                             .outbox = setup.outbox,
                             .write_timeout = setup.write_timeout,
                             .replay_page_size = setup.replay_page_size,
                             .max_calls_in_flight = setup.max_calls_in_flight};
    net::HttpRouter router;
    // The handler is called once per connection and hands each session copies of the state and
    // options. The options carry the shared pointer to database_, so the sessions queue their work
    // on one database thread instead of each starting its own.
    router.websocket("/v1/ws",
                     [state = state_, options, count = sessions_](net::ServerWebSocket socket) {
                       return counted_session(std::move(socket), state, options, count);
                     },
                     {.max_message_bytes = kRelayBodyLimit,
                      .untrusted_message_bytes = kRelayAuthFrameLimit,
                      .skipped_message_bytes = kRelaySkippedMessageLimit});
    // Port 0 lets the system pick a free port, so tests can run side by side. The chosen port is
    // read before the listener is moved into the server.
    auto listener = net::HttpListener::bind(io_.get_executor(), "127.0.0.1:0");
    EXPECT_TRUE(listener.has_value());
    port_ = listener->port();
    net::HttpServerTiming timing;
    timing.websocket_idle_timeout = setup.idle_timeout;
    control_.emplace(net::HttpServerControl::serve(std::move(*listener), std::move(router), timing));
    for (auto& thread : threads_) {
      thread = std::thread([this] { io_.run(); });
    }
  }
  // Every session ends before the run time goes, so no database job is left in flight.
  ~TestRelay() {
    // The order matters. Stopping the server ends the sockets, but a session still needs the io
    // threads to notice that and to wait for its database calls, so they keep running until the
    // count is level. Stopping io_ first would leave sessions suspended and the wait would run out
    // after kLimit.
    control_->stop();
    EXPECT_TRUE(sessions_->wait_all_ended()) << "a session did not end";
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) {
      thread.join();
    }
  }
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  asio::io_context& io() { return io_; }
  std::uint16_t port() const { return port_; }
  BlindRelayState& state() { return state_; }
  DatabaseThread& database() { return *database_; }
  // Waits until `count` sessions in all have ended on the relay.
  bool sessions_ended(int count) { return sessions_->wait_ended(count); }

 private:
  asio::io_context io_;  // first in, last out: the database thread posts its answers here
  // Keeps io_.run() from returning in the threads while no operation is pending, for example
  // between two steps of a test.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::shared_ptr<DatabaseThread> database_ = std::make_shared<DatabaseThread>();
  std::shared_ptr<SessionCount> sessions_ = std::make_shared<SessionCount>();
  BlindRelayState state_;
  std::uint16_t port_ = 0;
  std::optional<net::HttpServerControl> control_;
  std::thread threads_[2];
};

// A bare WebSocket client driven step by step from the test thread.
class WsClient {
 public:
  // A default-constructed message means that the connection ended, so a failed read can simply
  // return Message{}.
  struct Message {
    enum class Kind { Text, Binary, Closed };
    Kind kind = Kind::Closed;
    std::string data;
  };

  // Connects and completes the WebSocket handshake before it returns. The stream is built on the
  // strand, hence the member order, so its operations never overlap although two threads run the
  // io_context.
  WsClient(asio::io_context& io, std::uint16_t port) : strand_(asio::make_strand(io)), ws_(strand_) {
    auto opened = run([this, port]() -> asio::awaitable<bool> {
      const tcp::endpoint relay(asio::ip::make_address("127.0.0.1"), port);
      if (auto [ec] = co_await beast::get_lowest_layer(ws_).async_connect(relay, use_tuple); ec) {
        co_return false;
      }
      const std::string host = "127.0.0.1:" + std::to_string(port);
      auto [ec] = co_await ws_.async_handshake(host, "/v1/ws", use_tuple);
      co_return !ec;
    });
    EXPECT_TRUE(opened.value_or(false)) << "could not open the WebSocket";
  }
  // May follow an explicit close(); the error of closing once more is ignored. It still runs on
  // the strand, so the relay's io threads must be alive at this point.
  ~WsClient() { close(); }
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Reads one whole message. Whatever ends the read, be it a closing handshake, a dropped
  // connection or the time limit, comes back as Closed; the time limit also records a test
  // failure.
  Message next() {
    auto message = run([this]() -> asio::awaitable<Message> {
      beast::flat_buffer buffer;
      auto [ec, size] = co_await ws_.async_read(buffer, use_tuple);
      if (ec) {
        co_return Message{};
      }
      co_return Message{ws_.got_text() ? Message::Kind::Text : Message::Kind::Binary,
                        beast::buffers_to_string(buffer.data())};
    });
    return message.value_or(Message{});
  }

  // The next message as the JSON text of one server frame; "closed" when the
  // connection ended instead.
  std::string next_frame_text() {
    // Besides returning the text, it checks that the message is a text message which parses as a
    // server frame, so a malformed answer is reported here even when the caller would only see a
    // mismatch.
    Message message = next();
    if (message.kind == Message::Kind::Closed) {
      return "closed";
    }
    EXPECT_EQ(message.kind, Message::Kind::Text);
    EXPECT_TRUE(net::read_server_frame(message.data).has_value()) << message.data;
    return message.data;
  }

  // The nonce of the opening challenge.
  std::string challenge() {
    // Consumes one message, so it must be the first read on a fresh connection.
    auto frame = net::read_server_frame(next().data);
    const auto* challenge = frame ? std::get_if<Frame::Challenge>(&frame->value) : nullptr;
    EXPECT_NE(challenge, nullptr);
    return challenge ? challenge->nonce_b64 : std::string();
  }

  void send_text(std::string text) { write(std::move(text), true); }
  void send_binary(std::string data) { write(std::move(data), false); }
  void send(const ClientFrame& frame) { send_text(net::write_client_frame(frame)); }

  // Drops the connection without a closing handshake.
  void close() {
    // Closes the TCP socket underneath the WebSocket, so the relay sees a connection that just
    // ends, as when a client crashes or loses its network.
    run([this]() -> asio::awaitable<bool> {
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
      co_return true;
    });
  }

 private:
  void write(std::string data, bool text) {
    // The lambda owns the data: async_write only refers to the buffer, which has to stay in place
    // until the write completes.
    auto written = run([this, data = std::move(data), text]() -> asio::awaitable<bool> {
      ws_.text(text);
      auto [ec, size] = co_await ws_.async_write(asio::buffer(data), use_tuple);
      co_return !ec;
    });
    EXPECT_TRUE(written.value_or(false));
  }

  // Runs one coroutine on the strand and blocks the test thread until it is done, which is what
  // makes the client step by step. Call it from the test thread only: blocking an io thread would
  // take away a thread that the operation itself may need.
  template <class Op>
  auto run(Op op) -> std::optional<typename decltype(op())::value_type> {
    auto done = asio::co_spawn(strand_, std::move(op), asio::use_future);
    if (done.wait_for(kLimit) != std::future_status::ready) {
      ADD_FAILURE() << "the relay did not answer in time";
      // After the time limit the stream is closed on its strand, which aborts the pending
      // operation, and only then is the future waited for. Returning earlier would leave a
      // coroutine running that still uses this client.
      asio::post(strand_, [this] { beast::get_lowest_layer(ws_).close(); });
      done.wait();
      return std::nullopt;
    }
    return done.get();
  }

  asio::strand<asio::io_context::executor_type> strand_;
  websocket::stream<beast::tcp_stream> ws_;
};

// Signs whatever nonce it is given, so a test can pass one from another session and get a
// well-formed frame that proves nothing for this one.
ClientFrame auth_frame(const IdentityKeyPair& identity, std::string_view nonce,
                       std::optional<std::string> token = std::nullopt) {
  return {ClientFrame::Auth{.peer_id = identity.peer_id(),
                            .ik_sign_pub_b64 = base64::encode_url(identity.ik_sign_pub()),
                            .ik_dh_pub_b64 = base64::encode_url(identity.ik_dh_pub()),
                            .signature_b64 = net::sign_ws_auth(identity, nonce),
                            .server_token = std::move(token)}};
}

// Expected frames go through the same writer the relay uses, so comparing texts compares every
// field that the writer puts out. A change to the writer's format changes both sides alike and is
// not noticed here.
std::string text_of(Frame::Variant frame) { return net::write_server_frame(Frame{std::move(frame)}); }
std::string error_text(std::string message) { return text_of(Frame::Error{.message = std::move(message), .envelope_id = std::nullopt}); }
// The refusal of one sent envelope, which names it.
std::string refusal_text(std::string message, std::string envelope_id) {
  return text_of(Frame::Error{.message = std::move(message), .envelope_id = std::move(envelope_id)});
}
std::string pong_text() { return text_of(Frame::Pong{}); }
std::string presence_text(const std::string& peer, bool online) {
  return text_of(Frame::Presence{.peer_id = peer, .online = online});
}

// A client that has passed authentication.
struct Peer {
  // Blocks until the relay has answered, so once a Peer exists it is registered as online, and
  // peers that were online before it have a presence frame coming that their tests must read. If
  // the relay refuses, the failure is recorded and `authenticated` stays empty.
  explicit Peer(TestRelay& relay, std::optional<std::string> token = std::nullopt) : client(relay.io(), relay.port()) {
    client.send(auth_frame(identity, client.challenge(), std::move(token)));
    auto frame = net::read_server_frame(client.next().data);
    const auto* accepted = frame ? std::get_if<Frame::Authenticated>(&frame->value) : nullptr;
    EXPECT_NE(accepted, nullptr);
    if (accepted != nullptr) {
      authenticated = *accepted;
    }
  }
  std::string id() const { return identity.peer_id(); }
  // Proves that nothing else was queued for this client before the pong.
  void expect_only_pong() {
    // The relay writes a session's outbox in order, so a frame queued earlier would arrive in
    // place of the pong. This shows that nothing came without having to wait for a time-out.
    client.send({ClientFrame::Ping{}});
    EXPECT_EQ(client.next_frame_text(), pong_text());
  }

  IdentityKeyPair identity = IdentityKeyPair::generate();
  WsClient client;
  Frame::Authenticated authenticated;
};

// The arguments read sender first, while the fixture takes the recipient first, so they are
// swapped here. The time stamp is fixed, which lets a test build the same envelope again to
// compare it with the one that arrived.
crypto::WireEnvelope envelope_between(const std::string& id, const std::string& from, const std::string& to,
                                      std::string payload = "cGF5bG9hZA==") {
  return testing::envelope(id, to, from, 1'700'000'000'000, std::move(payload));
}

// ---------------------------------------------------------------------------

TEST(RelayWsAuthentication, TokenAndIdentityDecideTheFirstAnswer) {
  // What the client signs with: its own session's nonce, a nonce that the relay gave to another
  // connection, or the right nonce under a peer id that does not belong to the keys.
  enum class Proof { OwnNonce, AnotherSessionsNonce, AnotherPeersId };
  struct Case {
    const char* name;
    std::optional<std::string> relay_token;
    std::optional<std::string> presented;
    Proof proof;
    std::optional<std::string> refusal;  // none: accepted
  };
  // The relay checks the token before the signature, so the case with both wrong expects the
  // token's refusal. The token must match exactly: a different letter case or surrounding spaces
  // are refused. A relay without a token accepts a client whatever token it presents.
  const Case cases[] = {
      {"open relay, no token", std::nullopt, std::nullopt, Proof::OwnNonce, std::nullopt},
      {"open relay, any token", std::nullopt, "whatever", Proof::OwnNonce, std::nullopt},
      {"right token", "s3cret", "s3cret", Proof::OwnNonce, std::nullopt},
      {"token missing", "s3cret", std::nullopt, Proof::OwnNonce, "invalid server access token"},
      {"wrong token", "s3cret", "s3creT", Proof::OwnNonce, "invalid server access token"},
      {"token with spaces", "s3cret", " s3cret ", Proof::OwnNonce, "invalid server access token"},
      {"wrong token beats a bad signature", "s3cret", "nope", Proof::AnotherSessionsNonce,
       "invalid server access token"},
      {"another session's nonce", std::nullopt, std::nullopt, Proof::AnotherSessionsNonce, "authentication failed"},
      {"keys of another peer id", "s3cret", "s3cret", Proof::AnotherPeersId, "authentication failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a relay of its own, since the token is fixed when the state opens and the
    // online count below has to start from zero.
    TestRelay relay(RelaySetup::with_token(c.relay_token));
    const IdentityKeyPair identity = IdentityKeyPair::generate();
    WsClient client(relay.io(), relay.port());
    std::string nonce = client.challenge();
    // Declared outside the branch so that the second connection stays open: its nonce is one the
    // relay really issued and still holds a session for, yet it must not count for this client.
    std::optional<WsClient> other;
    if (c.proof == Proof::AnotherSessionsNonce) {
      other.emplace(relay.io(), relay.port());
      nonce = other->challenge();
    }
    ClientFrame auth = auth_frame(identity, nonce, c.presented);
    if (c.proof == Proof::AnotherPeersId) {
      // The id is swapped after signing, so keys and signature still belong together and only the
      // peer id does not fit them.
      std::get<ClientFrame::Auth>(auth.value).peer_id = IdentityKeyPair::generate().peer_id();
    }
    client.send(auth);
    if (c.refusal) {
      EXPECT_EQ(client.next_frame_text(), error_text(*c.refusal));
      // The refusal is written and flushed before the session closes its socket, so the client
      // reads the reason first and the end of the connection after it.
      EXPECT_EQ(client.next_frame_text(), "closed");
      EXPECT_EQ(relay.state().health().online_connections, 0U);
    } else {
      EXPECT_EQ(client.next_frame_text(),
                text_of(Frame::Authenticated{.peer_id = identity.peer_id(), .queued_count = 0, .online_peers = {}}));
      // No wait is needed: the relay registers the peer before it writes the "authenticated" frame
      // that was just read.
      EXPECT_EQ(relay.state().health().online_connections, 1U);
    }
  }
}

TEST(RelayWsAuthentication, AnythingButAnAuthFrameFirstEndsTheSessionSilently) {
  const IdentityKeyPair identity = IdentityKeyPair::generate();
  // A send that is valid in itself, so the session ends because of its place before authentication
  // and not because of a bad signature.
  const std::string signed_send = net::write_client_frame(
      {net::sign_envelope_request(identity, envelope_between("e1", identity.peer_id(), "quor_000000000000000000000007"))});
  struct Case {
    const char* name;
    std::optional<std::string> text;
    std::optional<std::string> binary;
  };
  const Case cases[] = {
      {"silence", std::nullopt, std::nullopt},
      {"ping", R"({"type":"ping"})", std::nullopt},
      {"send", signed_send, std::nullopt},
      {"binary", std::nullopt, "\x01\x02"},
      {"not JSON", "{auth", std::nullopt},
      {"unknown type", R"({"type":"hello"})", std::nullopt},
      {"auth without a signature", R"({"type":"auth","peer_id":"quor_a","ik_sign_pub_b64":"","ik_dh_pub_b64":""})",
       std::nullopt},
  };
  // The short window is there for the silent case, which ends only when it runs out. The other
  // cases end as soon as the relay has read their message.
  TestRelay relay({std::nullopt, 100ms, std::nullopt});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WsClient client(relay.io(), relay.port());
    client.challenge();
    if (c.text) {
      client.send_text(*c.text);
    } else if (c.binary) {
      client.send_binary(*c.binary);
    }
    // The first thing read after the challenge is the end of the connection, so no error frame was
    // sent either.
    EXPECT_EQ(client.next_frame_text(), "closed");
  }
  EXPECT_EQ(relay.state().health().online_connections, 0U);
}

TEST(RelayWsAuthentication, EverySessionGetsItsOwnNonce) {
  TestRelay relay;
  WsClient first(relay.io(), relay.port());
  WsClient second(relay.io(), relay.port());
  const std::string a = first.challenge();
  const std::string b = second.challenge();
  // 32 bytes are 256 bits, and at 6 bits a character that takes 42.7, so 43 characters without
  // padding.
  EXPECT_EQ(a.size(), 43U);
  EXPECT_EQ(base64::decode_url(a).value().size(), 32U);
  EXPECT_NE(a, b);
}

TEST(RelayWsQueue, QueuedEnvelopesAreReplayedOldestFirstUntilAcknowledged) {
  TestRelay relay;
  const IdentityKeyPair identity = IdentityKeyPair::generate();
  const std::string me = identity.peer_id();
  // The recipient is not connected yet, so these go to the queue only and reach the sessions below
  // through the replay.
  for (const char* id : {"e1", "e2", "e3"}) {
    ASSERT_TRUE(relay.state().enqueue_and_deliver(envelope_between(id, "quor_sender", me)));
  }
  auto open_session = [&] {
    auto client = std::make_unique<WsClient>(relay.io(), relay.port());
    client->send(auth_frame(identity, client->challenge()));
    return client;
  };
  // Expects the count in the "authenticated" frame to match the list, then exactly these envelopes
  // in this order.
  auto replay_of = [&](WsClient& client, std::vector<std::string> ids) {
    EXPECT_EQ(client.next_frame_text(),
              text_of(Frame::Authenticated{.peer_id = me, .queued_count = ids.size(), .online_peers = {}}));
    for (const std::string& id : ids) {
      EXPECT_EQ(client.next_frame_text(), text_of(Frame::Envelope{envelope_between(id, "quor_sender", me)}));
    }
  };

  auto first = open_session();
  replay_of(*first, {"e1", "e2", "e3"});
  first->close();
  // Waits until the relay has let the first session go, so the second one does not overlap with
  // it.
  ASSERT_TRUE(relay.sessions_ended(1));

  auto second = open_session();
  // The first session received all three but acknowledged none, so they are all replayed: being
  // sent does not take an envelope off the queue, only an acknowledgement does.
  replay_of(*second, {"e1", "e2", "e3"});
  second->send({ClientFrame::Ack{"e2"}});
  EXPECT_EQ(second->next_frame_text(), text_of(Frame::Acked{"e2"}));
  // Acknowledging an id that was never queued gets the same answer, as the session ignores the
  // outcome of the delete. A client can therefore repeat an acknowledgement without getting an
  // error.
  second->send({ClientFrame::Ack{"never-queued"}});
  EXPECT_EQ(second->next_frame_text(), text_of(Frame::Acked{"never-queued"}));
  second->close();
  ASSERT_TRUE(relay.sessions_ended(2));

  auto third = open_session();
  replay_of(*third, {"e1", "e3"});
}

// A client of `identity` that authenticates and then never reads: returns
// once the relay counts `online` peers, without reading a frame.
std::unique_ptr<WsClient> online_without_reading(TestRelay& relay, const IdentityKeyPair& identity,
                                                 std::size_t online) {
  // `online` is the total over all peers, the ones already connected included: with one other peer
  // online the caller passes 2. If the count is never reached, the client is returned after kLimit
  // all the same and the caller's own checks have to notice.
  auto client = std::make_unique<WsClient>(relay.io(), relay.port());
  client->send(auth_frame(identity, client->challenge()));
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (relay.state().health().online_connections < online && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  return client;
}

// A peer that authenticates and stops reading: its session closes once its
// outbox or a write passes a bound, the envelopes stay queued, other peers
// are served meanwhile, and the next session gets the whole backlog in pages.
TEST(RelayWsQueue, APeerThatStopsReadingIsClosedAndItsEnvelopesWait) {
  // The outbox bound closes the stalled session; the write time-out is left
  // loose so the replaying session below, read slowly on a loaded machine,
  // is not closed too.
  TestRelay relay({.outbox = {.max_bytes = 1024 * 1024, .max_frames = 64},
                   .write_timeout = 5s,
                   .replay_page_size = 4});
  Peer honest(relay);
  const IdentityKeyPair lagging = IdentityKeyPair::generate();
  auto stalled = online_without_reading(relay, lagging, 2);
  // The honest peer is answered throughout; presence frames may come between.
  auto honest_is_served = [&honest] {
    // Skips over other frames until the pong, so one call leaves nothing of its own unread for the
    // next. False means the connection ended.
    honest.client.send({ClientFrame::Ping{}});
    for (std::string text = honest.client.next_frame_text(); text != pong_text();
         text = honest.client.next_frame_text()) {
      if (text == "closed") {
        return false;
      }
    }
    return true;
  };

  // 80 of the largest envelopes (about 21 MB) outgrow any socket buffer.
  constexpr int kEnvelopes = 80;
  // 80 times 262,144 bytes make 20,971,520. The outbox bound above, 1024 * 1024 bytes, equals four
  // such payloads, so the byte bound is reached long before 64 frames are waiting.
  const std::string payload(262'144, 'A');
  int delivered_live = 0;
  for (int i = 0; i < kEnvelopes; ++i) {
    auto outcome = relay.state().enqueue_and_deliver(
        envelope_between("big-" + std::to_string(i), "quor_sender", lagging.peer_id(), payload));
    ASSERT_TRUE(outcome.has_value());
    // Holds for live deliveries as well: an envelope stays stored until the recipient acknowledges
    // it, which is why closing the session loses none.
    EXPECT_TRUE(outcome->queued_offline);
    delivered_live += outcome->delivered_live ? 1 : 0;
    if (i % 10 == 0) {
      EXPECT_TRUE(honest_is_served());
    }
  }
  // Only the lagging session can be the one that ended, since the honest peer is still connected.
  // The stalled client is dropped further down, after this wait; dropping it sooner would end the
  // session for another reason and prove nothing about the bound.
  ASSERT_TRUE(relay.sessions_ended(1)) << "the lagging session was never closed";
  EXPECT_LT(delivered_live, kEnvelopes);
  EXPECT_EQ(relay.state().health().online_connections, 1U);
  EXPECT_EQ(relay.state().count_pending_envelopes(lagging.peer_id()).value(), static_cast<std::uint64_t>(kEnvelopes));
  stalled.reset();

  WsClient again(relay.io(), relay.port());
  again.send(auth_frame(lagging, again.challenge()));
  auto accepted = net::read_server_frame(again.next().data);
  ASSERT_TRUE(accepted.has_value());
  ASSERT_TRUE(std::holds_alternative<Frame::Authenticated>(accepted->value));
  EXPECT_EQ(std::get<Frame::Authenticated>(accepted->value).queued_count, static_cast<std::uint64_t>(kEnvelopes));
  // With pages of 4 the 80 envelopes take 20 pages. Checking each id in turn shows that nothing is
  // skipped, repeated or reordered where one page ends and the next begins.
  for (int i = 0; i < kEnvelopes; ++i) {
    auto frame = net::read_server_frame(again.next().data);
    ASSERT_TRUE(frame.has_value());
    const auto* replayed = std::get_if<Frame::Envelope>(&frame->value);
    ASSERT_NE(replayed, nullptr);
    EXPECT_EQ(replayed->envelope.id, "big-" + std::to_string(i));
  }
}

// One write that stalls past the time-out closes the session, however much
// room its outbox has left; a peer whose frames keep flowing for longer than
// the time-out in all is never closed.
TEST(RelayWsQueue, OnlyAWriteThatStallsPastTheTimeOutClosesTheSession) {
  // The outbox bounds are far above the 80 frames and 21 MB sent below, so only the write time-out
  // is left to close the stalled session.
  constexpr auto kTimeout = 300ms;
  TestRelay relay({.outbox = {.max_bytes = 256 * 1024 * 1024, .max_frames = 4'096}, .write_timeout = kTimeout});
  Peer honest(relay);
  const IdentityKeyPair lagging = IdentityKeyPair::generate();
  auto stalled = online_without_reading(relay, lagging, 2);
  // Read here so that the loop below meets at most one more presence frame, the one that reports
  // the lagging peer offline.
  EXPECT_EQ(honest.client.next_frame_text(), presence_text(lagging.peer_id(), true));

  // About 21 MB, more than the socket buffers take in.
  const std::string payload(262'144, 'A');
  for (int i = 0; i < 80; ++i) {
    ASSERT_TRUE(relay.state().enqueue_and_deliver(
        envelope_between("big-" + std::to_string(i), "quor_sender", lagging.peer_id(), payload)));
  }
  // The honest peer's writes span several time-outs, each one quick.
  const auto busy_until = std::chrono::steady_clock::now() + 3 * kTimeout;
  while (std::chrono::steady_clock::now() < busy_until) {
    honest.client.send({ClientFrame::Ping{}});
    std::string text = honest.client.next_frame_text();
    // The stalled session closes at some moment during this loop, and its presence frame then
    // arrives ahead of the pong that was asked for.
    if (text == presence_text(lagging.peer_id(), false)) {
      text = honest.client.next_frame_text();
    }
    ASSERT_EQ(text, pong_text());
  }
  ASSERT_TRUE(relay.sessions_ended(1)) << "the stalled write never timed out";
  EXPECT_EQ(relay.state().health().online_connections, 1U);
  EXPECT_EQ(relay.state().count_pending_envelopes(lagging.peer_id()).value(), 80U);
}

// A peer that answers no ping (gone, or its machine asleep) is dropped, and
// goes offline for the others; one that reads answers the pings and stays.
TEST(RelayWsSession, APeerThatAnswersNoPingIsDropped) {
  // Beast answers a ping only while a read is in progress. `alive` is inside a read while it waits
  // for the frames below and so answers, while `silent` has no read running once its constructor
  // is done.
  TestRelay relay({.idle_timeout = 300ms});
  Peer alive(relay);
  Peer silent(relay);
  EXPECT_EQ(alive.client.next_frame_text(), presence_text(silent.id(), true));
  // `silent` never reads again, so its side never answers the relay's pings.
  EXPECT_EQ(alive.client.next_frame_text(), presence_text(silent.id(), false));
  ASSERT_TRUE(relay.sessions_ended(1));
  alive.expect_only_pong();
}

TEST(RelayWsSession, APeerHoldsAtMostItsSessionLimitAndTheOldestGoes) {
  // With a limit of 2, the third session pushes out the first. Its next message is already the end
  // of the connection, so a peer gets no presence frames about its own other sessions.
  TestRelay relay({.max_sessions_per_peer = 2});
  const IdentityKeyPair bob = IdentityKeyPair::generate();
  std::vector<std::unique_ptr<WsClient>> sessions;
  for (int i = 0; i < 3; ++i) {
    sessions.push_back(std::make_unique<WsClient>(relay.io(), relay.port()));
    sessions.back()->send(auth_frame(bob, sessions.back()->challenge()));
    auto frame = net::read_server_frame(sessions.back()->next().data);
    ASSERT_TRUE(frame && std::holds_alternative<Frame::Authenticated>(frame->value));
  }
  EXPECT_EQ(sessions[0]->next_frame_text(), "closed");
  ASSERT_TRUE(relay.sessions_ended(1));
  for (std::size_t i = 1; i < sessions.size(); ++i) {
    sessions[i]->send({ClientFrame::Ping{}});
    EXPECT_EQ(sessions[i]->next_frame_text(), pong_text());
  }
}

TEST(RelayWsQueue, AnAcknowledgementRemovesOnlyTheAcknowledgingPeersEnvelope) {
  TestRelay relay;
  ASSERT_TRUE(relay.state().enqueue_and_deliver(envelope_between("for-b", "quor_sender", "quor_000000000000000000000007")));
  Peer intruder(relay);
  intruder.client.send({ClientFrame::Ack{"for-b"}});
  // The answer is the same as for an envelope that was deleted; only the recipient's queue,
  // checked next, shows that nothing was removed. The delete is tied to the peer id the session
  // authenticated as, not to the envelope id alone.
  EXPECT_EQ(intruder.client.next_frame_text(), text_of(Frame::Acked{"for-b"}));
  EXPECT_EQ(relay.state().list_pending_envelopes("quor_000000000000000000000007").value().size(), 1U);
}

TEST(RelayWsSend, EachSubmissionIsAnsweredAndTheSessionGoesOn) {
  TestRelay relay;
  Peer alice(relay);
  Peer bob(relay);
  EXPECT_EQ(alice.client.next_frame_text(), presence_text(bob.id(), true));
  const IdentityKeyPair carol = IdentityKeyPair::generate();  // never online

  struct Case {
    const char* name;
    net::SendEnvelopeRequest request;
    std::string answer;
    bool reaches_bob = false;
  };
  auto signed_by = [](const IdentityKeyPair& identity, crypto::WireEnvelope envelope) {
    return net::sign_envelope_request(identity, std::move(envelope));
  };
  auto send_result = [](std::string id, bool live, bool queued) {
    return text_of(Frame::SendResult{.envelope_id = std::move(id), .delivered_live = live, .queued_offline = queued});
  };
  // The payload is replaced after signing, so the signature no longer covers what is sent.
  net::SendEnvelopeRequest tampered = signed_by(alice.identity, envelope_between("t1", alice.id(), bob.id()));
  tampered.envelope.payload_b64 = "dGFtcGVyZWQ=";
  // Names alice as the sender, which passes the relay's first check on her session, but carries
  // bob's keys and signature, so it is the signature check that refuses it.
  net::SendEnvelopeRequest foreign_keys = signed_by(bob.identity, envelope_between("k1", alice.id(), bob.id()));
  const std::string longest(262'144, 'A');

  // The cases share one relay and run in order: the second "off" is refused because the case
  // before it queued that id for carol. "m1" is validly signed, but its sender is not the
  // session's peer, and that is checked first. The size limit is tested from both sides: 262,144
  // characters are taken, 262,145 are refused.
  const Case cases[] = {
      {"to an online peer", signed_by(alice.identity, envelope_between("live", alice.id(), bob.id())),
       send_result("live", true, true), true},
      {"to an offline peer", signed_by(alice.identity, envelope_between("off", alice.id(), carol.peer_id())),
       send_result("off", false, true)},
      {"an id already queued for someone else", signed_by(alice.identity, envelope_between("off", alice.id(), "quor_000000000000000000000006")),
       send_result("off", false, false)},
      {"largest payload", signed_by(alice.identity, envelope_between("big", alice.id(), carol.peer_id(), longest)),
       send_result("big", false, true)},
      {"claims another sender, validly signed by it",
       signed_by(bob.identity, envelope_between("m1", bob.id(), carol.peer_id())),
       refusal_text("sender peer mismatch", "m1")},
      {"tampered payload", tampered, refusal_text("invalid envelope signature", "t1")},
      {"keys of another peer", foreign_keys, refusal_text("invalid envelope signature", "k1")},
      {"payload over the limit",
       signed_by(alice.identity, envelope_between("huge", alice.id(), carol.peer_id(), longest + "A")),
       refusal_text("payload too large", "huge")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    alice.client.send({c.request});
    EXPECT_EQ(alice.client.next_frame_text(), c.answer);
    // Bob's copy is read within the same case, so that at the end expect_only_pong can show he
    // received nothing from the refused ones.
    if (c.reaches_bob) {
      EXPECT_EQ(bob.client.next_frame_text(), text_of(Frame::Envelope{c.request.envelope}));
    }
  }
  alice.expect_only_pong();
  bob.expect_only_pong();
  // Only the accepted envelopes were stored.
  EXPECT_EQ(relay.state().list_pending_envelopes(carol.peer_id()).value().size(), 2U);
  EXPECT_EQ(relay.state().list_pending_envelopes(bob.id()).value().size(), 1U);
}

// A send past even the message limit is read past, not kept: the sender
// hears why, and its next envelope goes as if nothing happened.
TEST(RelayWsSend, AMessageTooLargeForTheRelayIsRefusedAloneAndTheSessionGoesOn) {
  TestRelay relay;
  Peer alice(relay);
  Peer bob(relay);
  EXPECT_EQ(alice.client.next_frame_text(), presence_text(bob.id(), true));
  const std::string megabytes(2'000'000, 'A');
  alice.client.send({net::sign_envelope_request(alice.identity,
                                                envelope_between("huge", alice.id(), bob.id(), megabytes))});
  // Names no envelope, unlike the refusal of a payload only slightly too long: the relay skips a
  // message of this size without parsing it and so never learns the id.
  EXPECT_EQ(alice.client.next_frame_text(), error_text("payload too large"));

  const auto after = net::sign_envelope_request(alice.identity, envelope_between("after", alice.id(), bob.id()));
  alice.client.send({after});
  EXPECT_EQ(alice.client.next_frame_text(),
            text_of(Frame::SendResult{.envelope_id = "after", .delivered_live = true, .queued_offline = true}));
  EXPECT_EQ(bob.client.next_frame_text(), text_of(Frame::Envelope{after.envelope}));
  EXPECT_EQ(relay.state().list_pending_envelopes(bob.id()).value().size(), 1U) << "only the envelope that fits";
}

TEST(RelayWsSend, ASendTheDatabaseRefusesIsAnsweredAsNotQueued) {
  TempDir dir;
  const auto path = dir.file("relay.db");
  // Uses a database file instead of the default so that a second connection can reach it. The
  // directory is declared before the relay and therefore outlasts the relay's open database.
  TestRelay relay({std::nullopt, 10s, path});
  Peer alice(relay);
  {
    // Works only once the relay has opened the file, since the trigger needs the table to exist.
    // From then on every insert into it aborts, and the session must report the envelope as
    // neither delivered nor queued instead of ending. The scope closes this connection before the
    // send.
    auto outside = sqlite::Database::open(path).value();
    ASSERT_TRUE(outside.exec("CREATE TRIGGER refuse BEFORE INSERT ON offline_envelopes "
                             "BEGIN SELECT RAISE(ABORT, 'disk is full'); END;"));
  }
  alice.client.send({net::sign_envelope_request(alice.identity, envelope_between("e1", alice.id(), "quor_000000000000000000000007"))});
  EXPECT_EQ(alice.client.next_frame_text(),
            text_of(Frame::SendResult{.envelope_id = "e1", .delivered_live = false, .queued_offline = false}));
  alice.expect_only_pong();
}

// A sender over its share of a recipient's queue hears so for that envelope
// alone; the session goes on and takes the next envelope once there is room.
TEST(RelayWsSend, ASendOverTheSendersShareIsAnsweredAsNotQueuedAndTheSessionGoesOn) {
  RelaySetup setup;
  // With a share of one, "e1" fills it, "e2" is refused, and "e3" fits again once the recipient's
  // acknowledgement has removed "e1".
  setup.queue.max_per_sender_to_recipient = 1;
  TestRelay relay(setup);
  Peer alice(relay);
  const std::string away = "quor_000000000000000000000007";
  auto send = [&](const std::string& id) {
    alice.client.send({net::sign_envelope_request(alice.identity, envelope_between(id, alice.id(), away))});
  };
  send("e1");
  EXPECT_EQ(alice.client.next_frame_text(),
            text_of(Frame::SendResult{.envelope_id = "e1", .delivered_live = false, .queued_offline = true}));
  send("e2");
  EXPECT_EQ(alice.client.next_frame_text(),
            text_of(Frame::SendResult{.envelope_id = "e2", .delivered_live = false, .queued_offline = false}));
  ASSERT_TRUE(relay.state().ack_envelope(away, "e1").has_value());
  send("e3");
  EXPECT_EQ(alice.client.next_frame_text(),
            text_of(Frame::SendResult{.envelope_id = "e3", .delivered_live = false, .queued_offline = true}));
  EXPECT_EQ(relay.state().list_pending_envelopes(away).value().size(), 1U);
}

// A client that writes faster than the database answers waits for a free
// slot; every frame is still answered, in order, and the sessions end.
TEST(RelayWsSend, SendsAndAcknowledgementsPastTheCallLimitWaitAndAreAllAnswered) {
  RelaySetup setup;
  // With a single slot, each send after the first has to wait in the session until the call before
  // it has been answered. The 12 sends are written without reading an answer in between, so the
  // relay's reading really runs ahead of its database.
  setup.max_calls_in_flight = 1;
  TestRelay relay(setup);
  Peer alice(relay);
  Peer bob(relay);
  EXPECT_EQ(alice.client.next_frame_text(), presence_text(bob.id(), true));
  const int count = 12;
  std::vector<net::SendEnvelopeRequest> sent;
  for (int n = 0; n < count; ++n) {
    sent.push_back(net::sign_envelope_request(
        alice.identity, envelope_between("e" + std::to_string(n), alice.id(), bob.id())));
    alice.client.send({sent.back()});
  }
  for (int n = 0; n < count; ++n) {
    const std::string id = "e" + std::to_string(n);
    EXPECT_EQ(alice.client.next_frame_text(),
              text_of(Frame::SendResult{.envelope_id = id, .delivered_live = true, .queued_offline = true}));
    // Alice and bob have separate connections, so reading them in turn asks for order within each
    // stream, not between the two.
    EXPECT_EQ(bob.client.next_frame_text(), text_of(Frame::Envelope{sent[static_cast<std::size_t>(n)].envelope}));
  }
  for (int n = 0; n < count; ++n) {
    bob.client.send({ClientFrame::Ack{.envelope_id = "e" + std::to_string(n)}});
  }
  for (int n = 0; n < count; ++n) {
    EXPECT_EQ(bob.client.next_frame_text(), text_of(Frame::Acked{.envelope_id = "e" + std::to_string(n)}));
  }
  // No wait is needed: "acked" is sent only after the delete has run on the database thread, so
  // with the last one read the queue is already empty.
  EXPECT_TRUE(relay.state().list_pending_envelopes(bob.id()).value().empty());
}

TEST(RelayWsPresence, TypingReachesOnlyOnlinePeers) {
  TestRelay relay;
  Peer alice(relay);
  Peer bob(relay);
  // The newcomer learns who is online from its "authenticated" frame, while those already online
  // learn of it through a presence frame.
  EXPECT_EQ(bob.authenticated.online_peers, std::vector<std::string>{alice.id()});
  EXPECT_EQ(alice.client.next_frame_text(), presence_text(bob.id(), true));

  alice.client.send({ClientFrame::Typing{.to_peer_id = bob.id(), .is_typing = true}});
  EXPECT_EQ(bob.client.next_frame_text(), text_of(Frame::Typing{.from_peer_id = alice.id(), .is_typing = true}));
  // Typing for a peer who is not online is dropped without an answer or an error, so the pong is
  // the next thing alice reads.
  alice.client.send({ClientFrame::Typing{.to_peer_id = "quor_offline", .is_typing = true}});
  alice.expect_only_pong();
  bob.expect_only_pong();

  bob.client.close();
  EXPECT_EQ(alice.client.next_frame_text(), presence_text(bob.id(), false));
  EXPECT_EQ(relay.state().health().online_connections, 1U);
}

// "authenticated" is the first frame after the challenge, though another
// peer comes online while the relay still counts the newcomer's queued
// envelopes (the database is held busy meanwhile).
TEST(RelayWsPresence, AuthenticatedComesBeforeThePresenceOfPeersWhoCameMeanwhile) {
  TestRelay relay;
  Peer alice(relay);
  std::promise<void> held;
  std::promise<void> release;
  // Occupies the relay's database thread until `release` is set. Whatever the sessions post
  // meanwhile queues up behind it, so bob's count cannot complete.
  relay.database().post([&held, released = release.get_future()] {
    held.set_value();
    released.wait();
  });
  // Makes sure the thread is already blocked; otherwise bob's count could be done before carol
  // arrives and the test would show nothing.
  held.get_future().wait();

  const IdentityKeyPair bob = IdentityKeyPair::generate();
  WsClient bob_client(relay.io(), relay.port());
  bob_client.send(auth_frame(bob, bob_client.challenge()));
  // Reaches alice while the count is still blocked, which shows that a peer is registered before
  // its envelopes are counted.
  EXPECT_EQ(alice.client.next_frame_text(), presence_text(bob.peer_id(), true));
  const IdentityKeyPair carol = IdentityKeyPair::generate();
  WsClient carol_client(relay.io(), relay.port());
  carol_client.send(auth_frame(carol, carol_client.challenge()));
  EXPECT_EQ(alice.client.next_frame_text(), presence_text(carol.peer_id(), true));
  release.set_value();

  // Lists alice only, since the other peers are noted when bob registers, before carol came.
  // Carol's presence frame has been waiting in bob's outbox since then and has to follow this one.
  EXPECT_EQ(bob_client.next_frame_text(),
            text_of(Frame::Authenticated{.peer_id = bob.peer_id(), .queued_count = 0, .online_peers = {alice.id()}}));
  EXPECT_EQ(bob_client.next_frame_text(), presence_text(carol.peer_id(), true));
  const auto carol_first = net::read_server_frame(carol_client.next().data);
  ASSERT_TRUE(carol_first.has_value());
  EXPECT_TRUE(std::holds_alternative<Frame::Authenticated>(carol_first->value));
}

TEST(RelayWsPresence, AnOlderSessionEndingLeavesTheNewerOneOnline) {
  TestRelay relay;
  Peer alice(relay);
  const IdentityKeyPair bob = IdentityKeyPair::generate();
  // The list of online peers names alice alone for the newer session too: a peer's own older
  // session is left out.
  auto bob_session = [&] {
    auto client = std::make_unique<WsClient>(relay.io(), relay.port());
    client->send(auth_frame(bob, client->challenge()));
    EXPECT_EQ(client->next_frame_text(),
              text_of(Frame::Authenticated{.peer_id = bob.peer_id(), .queued_count = 0, .online_peers = {alice.id()}}));
    return client;
  };
  auto older = bob_session();
  auto newer = bob_session();
  // Each session of bob announces him, so alice hears it twice, though he was already online the
  // second time.
  EXPECT_EQ(alice.client.next_frame_text(), presence_text(bob.peer_id(), true));
  EXPECT_EQ(alice.client.next_frame_text(), presence_text(bob.peer_id(), true));

  // The replaced session still answers its own frames.
  older->send({ClientFrame::Ping{}});
  EXPECT_EQ(older->next_frame_text(), pong_text());
  older->close();
  ASSERT_TRUE(relay.sessions_ended(1));
  // No offline notice reaches alice, because bob still has his newer session. The notice comes
  // only when that one closes too, at the end of the test.
  alice.expect_only_pong();

  alice.client.send({net::sign_envelope_request(alice.identity, envelope_between("e1", alice.id(), bob.peer_id()))});
  EXPECT_EQ(alice.client.next_frame_text(),
            text_of(Frame::SendResult{.envelope_id = "e1", .delivered_live = true, .queued_offline = true}));
  EXPECT_EQ(newer->next_frame_text(),
            text_of(Frame::Envelope{envelope_between("e1", alice.id(), bob.peer_id())}));

  newer->close();
  EXPECT_EQ(alice.client.next_frame_text(), presence_text(bob.peer_id(), false));
}

TEST(RelayWsSession, FramesAfterAuthenticationThatAskNothingGetNoAnswer) {
  TestRelay relay;
  Peer alice(relay);
  // An authentication frame is accepted only as the first one. Later ones are ignored without a
  // look at their identity or nonce, so neither another peer's keys nor a wrong nonce changes or
  // ends the session.
  alice.client.send(auth_frame(IdentityKeyPair::generate(), "any-nonce"));
  alice.client.send(auth_frame(alice.identity, "any-nonce"));
  alice.client.send_binary("\x00\x01");
  alice.client.send_text("not json");
  alice.client.send_text(R"({"type":"subscribe"})");
  alice.client.send_text(R"({"type":"ack"})");
  // A frame the relay cannot read, or whose type it does not know, gets no error either, so the
  // pong is the first thing alice receives.
  alice.expect_only_pong();
  EXPECT_EQ(relay.state().health().online_connections, 1U);
}

// The messenger's own relay client against this relay: its session is
// accepted with the token, gets the queued envelope, acknowledges it, and
// can send envelopes and typing.
TEST(RelayWsSession, TheRelayClientSessionWorksAgainstIt) {
  TestRelay relay(RelaySetup::with_token("s3cret"));
  net::testing::SessionHarness client;
  ASSERT_TRUE(relay.state().enqueue_and_deliver(envelope_between("queued", "quor_sender", client.identity.peer_id())));
  Peer bob(relay, "s3cret");

  const std::string url = "ws://127.0.0.1:" + std::to_string(relay.port()) + "/v1/ws";
  // The token is passed with spaces around it, which this relay would refuse as they stand, so the
  // session being accepted also shows that the client trims them.
  client.start([&] {
    return net::run_single_ws_session(url, std::string(" s3cret "), "quorvane-relay", client.io(),
                                      net::testing::fast_config());
  });
  auto connected = client.next_event();
  ASSERT_TRUE(connected);
  const auto* accepted = std::get_if<net::RelayConnectionEvent::Connected>(&connected->value);
  ASSERT_NE(accepted, nullptr);
  EXPECT_EQ(accepted->online_peers, std::vector<std::string>{bob.id()});
  auto incoming = client.next_event();
  ASSERT_TRUE(incoming);
  const auto* delivered = std::get_if<net::RelayConnectionEvent::IncomingEnvelope>(&incoming->value);
  ASSERT_NE(delivered, nullptr);
  EXPECT_EQ(delivered->envelope.id, "queued");
  // Not followed by a read on this side; the queue is polled below until the envelope is gone.
  client.outbound_tx.send({net::RelayWsOutbound::Acknowledge{.envelope_id = "queued"}});

  EXPECT_EQ(bob.client.next_frame_text(), presence_text(client.identity.peer_id(), true));
  // The acknowledgement is applied on the relay's database thread, beside
  // the session's reading: a typing indicator sent after it may be
  // forwarded first.
  EXPECT_TRUE(quorvane::testing::eventually(
      [&] { return relay.state().list_pending_envelopes(client.identity.peer_id()).value().empty(); }));
  client.outbound_tx.send({net::RelayWsOutbound::Typing{.to_peer_id = bob.id(), .is_typing = true}});
  EXPECT_EQ(bob.client.next_frame_text(),
            text_of(Frame::Typing{.from_peer_id = client.identity.peer_id(), .is_typing = true}));

  // The envelope is handed over without a signature, while the relay passes on only sends whose
  // signature holds, so its arrival at bob also shows that the client session signs what it sends.
  client.outbound_tx.send(
      {net::RelayWsOutbound::LiveEnvelope{envelope_between("live", client.identity.peer_id(), bob.id())}});
  EXPECT_EQ(bob.client.next_frame_text(),
            text_of(Frame::Envelope{envelope_between("live", client.identity.peer_id(), bob.id())}));

  // Ends the client's session from its own side; bob then hears that it went offline, so the relay
  // has taken it off the online map.
  client.shutdown_tx.send(true);
  ASSERT_TRUE(client.result_within(kLimit));
  EXPECT_EQ(bob.client.next_frame_text(), presence_text(client.identity.peer_id(), false));
}

}  // namespace
}  // namespace quorvane::relay
