// Load and fault harness for the in-app relay: a relay on 127.0.0.1 with a
// temporary database, driven by real WebSocket and HTTP clients. Each case
// runs once, is bounded in count and time, checks what the relay promised,
// and reports its figures as counters. QUORVANE_RELAY_LOAD_SCALE=N divides
// every count by N (the sanitizer build runs it small).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "common/base64.hpp"
#include "common/unbounded_queue.hpp"
#include "common/json/codec.hpp"
#include "crypto/bundle.hpp"
#include "crypto/identity.hpp"
#include "net/descriptor_limit.hpp"
#include "net/descriptor_limit_testkit.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "net/lan_node.hpp"
#include "net/memory_release.hpp"
#include "net/relay_frames.hpp"
#include "net/request_signing.hpp"
#include "net/thread_pool.hpp"
#include "relay/relay_server.hpp"

namespace quorvane::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Frame = net::RelayWsServerFrame;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// No case may run longer than this, however slow the machine.
constexpr auto kCaseLimit = 120s;

int scaled(int full) {
  const char* divisor_text = std::getenv("QUORVANE_RELAY_LOAD_SCALE");
  const int divisor = divisor_text ? std::max(1, std::atoi(divisor_text)) : 1;
  return std::max(1, full / divisor);
}

using Runtime = net::ThreadPool;

// A relay on a free loopback port with a database in a fresh directory.
class LoopbackRelay {
 public:
  explicit LoopbackRelay(RelayServerOptions options = {})
      : directory_(std::filesystem::temp_directory_path() /
                   ("quorvane_relay_load_" + std::to_string(std::random_device{}()))),
        relay_runtime_(std::max(2u, std::thread::hardware_concurrency() / 2)) {
    std::filesystem::create_directories(directory_);
    auto started = start_relay_server(relay_runtime_.context().get_executor(), "127.0.0.1:0",
                                      directory_ / "relay.db", std::nullopt, std::move(options));
    if (!started) throw std::runtime_error("relay did not start: " + started.error().to_string());
    handle_.emplace(std::move(*started));
  }
  // The relay's sessions and database jobs end before its run time goes.
  ~LoopbackRelay() {
    handle_->stop();
    handle_.reset();
    relay_runtime_.ran_out_within(kCaseLimit);
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
  LoopbackRelay(const LoopbackRelay&) = delete;
  LoopbackRelay& operator=(const LoopbackRelay&) = delete;

  std::uint16_t port() const { return handle_->port(); }
  BlindRelayState state() const { return handle_->state(); }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port()) + std::string(path); }

 private:
  std::filesystem::path directory_;
  Runtime relay_runtime_;
  std::optional<RunningRelayHandle> handle_;
};

crypto::WireEnvelope make_envelope(std::string id, const std::string& from, const std::string& to,
                                   std::size_t payload_bytes = 180) {
  crypto::WireEnvelope envelope;
  envelope.id = std::move(id);
  envelope.from_peer_id = from;
  envelope.to_peer_id = to;
  envelope.sent_at_ms = 1'700'000'000'000;
  // A typical short message's size unless told; the relay never reads it.
  const std::vector<std::uint8_t> payload(payload_bytes, 0x5a);
  envelope.payload_b64 = base64::encode(payload);
  return envelope;
}

// One client's WebSocket to the relay. Every operation runs on the client's strand.
class WsPeer : public std::enable_shared_from_this<WsPeer> {
 public:
  WsPeer(asio::io_context& io, crypto::IdentityKeyPair identity)
      : identity_(std::move(identity)), peer_id_(identity_.peer_id()), strand_(asio::make_strand(io)), ws_(strand_) {}

  const std::string& peer_id() const { return peer_id_; }
  const crypto::IdentityKeyPair& identity() const { return identity_; }
  // The relay took the upgrade: an `open` that failed after it was cut in
  // its handshake, not refused.
  bool upgraded() const { return upgraded_; }
  const asio::strand<asio::io_context::executor_type>& strand() const { return strand_; }

  // Connects (from the loopback address `from`, or the system's choice),
  // answers the challenge and waits for "authenticated"; its queued count,
  // or none when any step failed. Keeps the client alive until it ends,
  // though its caller may have stopped waiting.
  asio::awaitable<std::optional<std::uint64_t>> open(std::uint16_t port, std::string from = {}) {
    const auto self = shared_from_this();
    const tcp::endpoint relay(asio::ip::make_address("127.0.0.1"), port);
    if (!from.empty()) {
      auto& socket = beast::get_lowest_layer(ws_).socket();
      boost::system::error_code error;
      socket.open(tcp::v4(), error);
      if (!error) socket.bind({asio::ip::make_address(from), 0}, error);
      if (error) co_return std::nullopt;
    }
    if (auto [ec] = co_await beast::get_lowest_layer(ws_).async_connect(relay, use_tuple); ec) co_return std::nullopt;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ignored);
    if (auto [ec] = co_await ws_.async_handshake("127.0.0.1", "/v1/ws", use_tuple); ec) co_return std::nullopt;
    upgraded_ = true;
    auto challenge = co_await next();
    auto* nonce = challenge ? std::get_if<Frame::Challenge>(&challenge->value) : nullptr;
    if (!nonce) co_return std::nullopt;
    net::RelayWsClientFrame auth{net::RelayWsClientFrame::Auth{
        .peer_id = peer_id_,
        .ik_sign_pub_b64 = base64::encode_url(identity_.ik_sign_pub()),
        .ik_dh_pub_b64 = base64::encode_url(identity_.ik_dh_pub()),
        .signature_b64 = net::sign_ws_auth(identity_, nonce->nonce_b64),
        .server_token = std::nullopt}};
    if (!co_await send(auth)) co_return std::nullopt;
    auto answer = co_await next();
    auto* accepted = answer ? std::get_if<Frame::Authenticated>(&answer->value) : nullptr;
    if (!accepted) co_return std::nullopt;
    co_return accepted->queued_count;
  }

  // Writes one frame and waits for it. Not to be mixed with `post`.
  asio::awaitable<bool> send(const net::RelayWsClientFrame& frame) {
    const std::string text = net::write_client_frame(frame);
    auto [ec, size] = co_await ws_.async_write(asio::buffer(text), use_tuple);
    co_return !ec;
  }

  // Queues one frame for writing, in order, with a single writer; callable
  // from tasks on the strand only. Failed writes end the writer silently.
  void post(const net::RelayWsClientFrame& frame) { post_text(net::write_client_frame(frame)); }

  // The same for a frame already written as JSON text.
  void post_text(std::string text) {
    outbox_.push_back(std::move(text));
    if (writing_) return;
    writing_ = true;
    asio::co_spawn(strand_, drain_outbox(shared_from_this()), asio::detached);
  }

  // The next frame; none when the connection ended or sent something unreadable.
  asio::awaitable<std::optional<Frame>> next() {
    read_buffer_.clear();
    auto [ec, size] = co_await ws_.async_read(read_buffer_, use_tuple);
    if (ec) co_return std::nullopt;
    auto frame = net::read_server_frame(beast::buffers_to_string(read_buffer_.data()));
    if (!frame) co_return std::nullopt;
    co_return std::move(*frame);
  }

  void close() {
    asio::dispatch(strand_, [self = shared_from_this()] { beast::get_lowest_layer(self->ws_).close(); });
  }

  // Reads and drops frames until the connection ends; true when the relay
  // ended it before `until`.
  asio::awaitable<bool> ended_by_relay_before(Clock::time_point until) {
    beast::get_lowest_layer(ws_).expires_at(until);
    beast::flat_buffer sink;
    while (true) {
      sink.clear();
      auto [ec, size] = co_await ws_.async_read(sink, use_tuple);
      if (ec) co_return ec != beast::error::timeout;
    }
  }

 private:
  // Holds the peer: the benchmark may drop its own hold while a write is out.
  asio::awaitable<void> drain_outbox(std::shared_ptr<WsPeer> /*self*/) {
    while (!outbox_.empty()) {
      const std::string text = std::move(outbox_.front());
      outbox_.pop_front();
      auto [ec, size] = co_await ws_.async_write(asio::buffer(text), use_tuple);
      if (ec) break;
    }
    writing_ = false;
  }

  crypto::IdentityKeyPair identity_;
  std::string peer_id_;
  asio::strand<asio::io_context::executor_type> strand_;
  beast::websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer read_buffer_;  // kept between reads; one read at a time
  std::deque<std::string> outbox_;  // touched on the strand only
  bool writing_ = false;            // touched on the strand only
  bool upgraded_ = false;           // touched on the strand only
};

// Waits on the calling thread for a task on the run time, at most until `deadline`.
template <class T>
std::optional<T> wait_for(asio::io_context& io, asio::awaitable<T> task, Clock::time_point deadline) {
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  if (future.wait_until(deadline) != std::future_status::ready) return std::nullopt;
  return future.get();
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
  return values[index];
}

// CPU time this process (relay and clients together) has used so far, in ms.
double process_cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// What the exchange saw, shared by every client task.
class ExchangeLog {
 public:
  explicit ExchangeLog(std::size_t expected) : expected_(expected) {}

  void sent(const std::string& id) {
    const std::scoped_lock lock(mutex_);
    sent_at_.emplace(id, Clock::now());
  }
  void received(const std::string& id) {
    const std::scoped_lock lock(mutex_);
    auto it = sent_at_.find(id);
    if (it == sent_at_.end() || !received_.insert(id).second) return;
    latencies_ms_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - it->second).count());
    if (received_.size() == expected_) all_received_.notify_all();
  }
  bool wait_all(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return all_received_.wait_until(lock, deadline, [&] { return received_.size() == expected_; });
  }
  std::vector<double> latencies() const {
    const std::scoped_lock lock(mutex_);
    return latencies_ms_;
  }
  std::set<std::string> missing() const {
    const std::scoped_lock lock(mutex_);
    std::set<std::string> out;
    for (const auto& [id, at] : sent_at_) {
      if (!received_.contains(id)) out.insert(id);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable all_received_;
  std::size_t expected_;
  std::map<std::string, Clock::time_point> sent_at_;
  std::set<std::string> received_;
  std::vector<double> latencies_ms_;
};

// Reads a client's frames until its connection ends: acknowledges and logs
// every envelope.
asio::awaitable<void> read_and_acknowledge(std::shared_ptr<WsPeer> peer, std::shared_ptr<ExchangeLog> log) {
  while (auto frame = co_await peer->next()) {
    if (auto* envelope = std::get_if<Frame::Envelope>(&frame->value)) {
      log->received(envelope->envelope.id);
      peer->post({net::RelayWsClientFrame::Ack{.envelope_id = envelope->envelope.id}});
    }
  }
}

// 200 clients authenticate and each sends 20 envelopes to others.
void BM_WebSocketExchange(benchmark::State& state) {
  const int clients = scaled(200);
  const int per_client = 20;
  LoopbackRelay relay;
  Runtime client_runtime(4);
  auto& io = client_runtime.context();

  std::vector<std::shared_ptr<WsPeer>> peers;
  for (int i = 0; i < clients; ++i) {
    peers.push_back(std::make_shared<WsPeer>(io, crypto::IdentityKeyPair::generate()));
  }
  const auto deadline = Clock::now() + kCaseLimit;
  for (auto& peer : peers) {
    auto opened = wait_for(io, asio::co_spawn(peer->strand(), peer->open(relay.port()), asio::use_awaitable), deadline);
    if (!opened || !*opened) {
      state.SkipWithError("a client could not authenticate");
      return;
    }
  }

  const auto total = static_cast<std::size_t>(clients) * per_client;
  auto log = std::make_shared<ExchangeLog>(total);
  for (auto& peer : peers) {
    asio::co_spawn(peer->strand(), read_and_acknowledge(peer, log), asio::detached);
  }

  // Envelopes are signed and written as frame text before the clock starts;
  // that is the client's cost, not the relay's.
  struct Outgoing {
    std::string envelope_id;
    std::string text;
  };
  std::vector<std::vector<Outgoing>> outgoing(peers.size());
  std::mt19937 pick(7);
  for (std::size_t i = 0; i < peers.size(); ++i) {
    for (int n = 0; n < per_client; ++n) {
      std::size_t to = pick() % peers.size();
      if (to == i) to = (to + 1) % peers.size();
      auto envelope = make_envelope("x-" + std::to_string(i) + "-" + std::to_string(n), peers[i]->peer_id(),
                                    peers[to]->peer_id());
      std::string id = envelope.id;
      const net::RelayWsClientFrame frame{net::sign_envelope_request(peers[i]->identity(), std::move(envelope))};
      outgoing[i].push_back({std::move(id), net::write_client_frame(frame)});
    }
  }

  for (auto _ : state) {
    const double cpu_before_ms = process_cpu_ms();
    const auto started = Clock::now();
    for (std::size_t i = 0; i < peers.size(); ++i) {
      asio::dispatch(peers[i]->strand(), [peer = peers[i], frames = std::move(outgoing[i]), log]() mutable {
        for (auto& frame : frames) {
          log->sent(frame.envelope_id);
          peer->post_text(std::move(frame.text));
        }
      });
    }
    const bool complete = log->wait_all(Clock::now() + kCaseLimit);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const double cpu_ms = process_cpu_ms() - cpu_before_ms;
    state.SetIterationTime(seconds);

    // Whatever did not arrive must still be waiting in the recipient's queue.
    std::size_t lost = 0;
    if (!complete) {
      auto relay_state = relay.state();
      for (const auto& id : log->missing()) {
        bool queued = false;
        for (const auto& peer : peers) {
          auto pending = relay_state.list_pending_envelopes(peer->peer_id());
          if (pending && std::any_of(pending->begin(), pending->end(), [&](const auto& e) { return e.id == id; })) {
            queued = true;
            break;
          }
        }
        if (!queued) ++lost;
      }
    }
    const auto latencies = log->latencies();
    state.counters["envelopes_per_s"] = static_cast<double>(latencies.size()) / seconds;
    state.counters["p50_ms"] = percentile(latencies, 0.50);
    state.counters["p99_ms"] = percentile(latencies, 0.99);
    state.counters["delivered"] = static_cast<double>(latencies.size());
    state.counters["still_queued"] = static_cast<double>(total - latencies.size() - lost);
    // Less sensitive to other load on the machine than the rate.
    state.counters["cpu_us_per_envelope"] = cpu_ms * 1e3 / static_cast<double>(total);
    if (lost > 0) state.SkipWithError("an envelope was neither delivered nor queued");
  }
  for (auto& peer : peers) peer->close();
}
BENCHMARK(BM_WebSocketExchange)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// 600 envelopes to a peer that is offline with room for 500: the first 500
// are kept, the rest refused, and the kept ones are replayed in the order
// they were sent when it connects.
// One sender is allowed the whole queue here: the case is about the
// recipient's room, not about fairness between senders.
RelayServerOptions one_sender_may_fill_a_queue(std::int64_t room) {
  RelayServerOptions options;
  options.state.queue.max_per_recipient = room;
  options.state.queue.max_per_sender_to_recipient = 1'000'000;
  options.state.queue.max_per_stranger_to_recipient = 1'000'000;
  options.state.queue.max_from_strangers_per_recipient = 1'000'000;
  return options;
}

void BM_OfflineQueueReplay(benchmark::State& state) {
  // Always past the room, so refusing at a full queue is exercised.
  const int kept = 500;
  const int sent = kept + scaled(100);
  LoopbackRelay relay(one_sender_may_fill_a_queue(kept));
  Runtime client_runtime(2);
  auto& io = client_runtime.context();
  auto sender = std::make_shared<WsPeer>(io, crypto::IdentityKeyPair::generate());
  auto offline = std::make_shared<WsPeer>(io, crypto::IdentityKeyPair::generate());
  const auto deadline = Clock::now() + kCaseLimit;
  if (!wait_for(io, asio::co_spawn(sender->strand(), sender->open(relay.port()), asio::use_awaitable), deadline)
           .value_or(std::nullopt)) {
    state.SkipWithError("the sender could not authenticate");
    return;
  }

  for (auto _ : state) {
    auto send_all = [](std::shared_ptr<WsPeer> from, std::string to, int count) -> asio::awaitable<int> {
      int answered = 0;
      for (int n = 0; n < count; ++n) {
        // Named, not a temporary inside the co_await: g++ 12 would destroy it twice.
        const net::RelayWsClientFrame frame{
            net::sign_envelope_request(from->identity(), make_envelope("q-" + std::to_string(n), from->peer_id(), to))};
        if (!co_await from->send(frame)) co_return answered;
        // One at a time, so the queue order is the send order.
        while (auto answer = co_await from->next()) {
          if (auto* result = std::get_if<net::SendEnvelopeResponse>(&answer->value)) {
            if (result->queued_offline) ++answered;
            break;
          }
        }
      }
      co_return answered;
    };
    const auto started = Clock::now();
    const int queued = wait_for(io, asio::co_spawn(sender->strand(), send_all(sender, offline->peer_id(), sent),
                                                   asio::use_awaitable),
                                deadline)
                           .value_or(0);
    auto replay = [](std::shared_ptr<WsPeer> peer, std::uint16_t port, int expected) -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> ids;
      auto count = co_await peer->open(port);
      if (!count || *count != static_cast<std::uint64_t>(expected)) co_return ids;
      while (ids.size() < static_cast<std::size_t>(expected)) {
        auto frame = co_await peer->next();
        if (!frame) break;
        if (auto* envelope = std::get_if<Frame::Envelope>(&frame->value)) ids.push_back(envelope->envelope.id);
      }
      co_return ids;
    };
    auto ids = wait_for(io, asio::co_spawn(offline->strand(), replay(offline, relay.port(), kept), asio::use_awaitable),
                        deadline)
                   .value_or(std::vector<std::string>{});
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());

    bool in_order = ids.size() == static_cast<std::size_t>(kept);
    for (std::size_t i = 0; in_order && i < ids.size(); ++i) {
      in_order = ids[i] == "q-" + std::to_string(i);
    }
    state.counters["queued"] = queued;
    state.counters["replayed"] = static_cast<double>(ids.size());
    if (queued != kept) state.SkipWithError("the offline peer's queue did not take exactly its room");
    if (!in_order) state.SkipWithError("the replay was not the first envelopes in send order");
  }
  sender->close();
  offline->close();
}
BENCHMARK(BM_OfflineQueueReplay)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

net::HttpClient loopback_client() {
  net::HttpClientSettings settings;
  settings.total_timeout = 30s;
  return net::HttpClient::create(std::move(settings)).value();
}

// Clients opened from each of a list of addresses: those in, and how the
// others failed.
struct Arrivals {
  std::vector<std::shared_ptr<WsPeer>> in;
  int refused = 0;           // the upgrade was refused, or no answer by the deadline
  int cut_in_handshake = 0;  // upgraded, then ended before "authenticated"
};

// Opens a client from each of `from` (a loopback address, or empty for the
// system's choice), all at once, each given until `deadline`.
Arrivals open_each_from(asio::io_context& io, std::uint16_t port, const std::vector<std::string>& from,
                        Clock::time_point deadline) {
  std::vector<std::shared_ptr<WsPeer>> peers;
  std::vector<std::future<std::optional<std::uint64_t>>> opening;
  for (const auto& address : from) {
    peers.push_back(std::make_shared<WsPeer>(io, crypto::IdentityKeyPair::generate()));
    opening.push_back(asio::co_spawn(peers.back()->strand(), peers.back()->open(port, address), asio::use_future));
  }
  Arrivals arrivals;
  for (std::size_t i = 0; i < peers.size(); ++i) {
    // The peer is read only once its opening ended.
    const bool ended = opening[i].wait_until(deadline) == std::future_status::ready;
    if (ended && opening[i].get()) {
      arrivals.in.push_back(peers[i]);
    } else if (ended && peers[i]->upgraded()) {
      ++arrivals.cut_in_handshake;
    } else {
      ++arrivals.refused;
    }
  }
  return arrivals;
}

// Opens an authenticated client from each of `from`; empty when one could
// not authenticate by `deadline`.
std::vector<std::shared_ptr<WsPeer>> open_peers_from(asio::io_context& io, std::uint16_t port,
                                                     const std::vector<std::string>& from, Clock::time_point deadline) {
  auto arrivals = open_each_from(io, port, from, deadline);
  if (arrivals.in.size() != from.size()) return {};
  return std::move(arrivals.in);
}

// What one client got from `open_until_taken`.
struct Attempts {
  std::shared_ptr<WsPeer> in;  // none when cut in its handshake or out of time
  int refused = 0;
  bool cut_in_handshake = false;
};

// Opens a client from `from`, back 200 ms after each refusal as the
// program's client is, until it is in, is cut in its handshake, or
// `deadline` passes.
asio::awaitable<Attempts> open_until_taken(asio::io_context& io, std::uint16_t port, std::string from,
                                           Clock::time_point deadline) {
  Attempts attempts;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (Clock::now() < deadline) {
    auto peer = std::make_shared<WsPeer>(io, crypto::IdentityKeyPair::generate());
    if (co_await asio::co_spawn(peer->strand(), peer->open(port, from), asio::use_awaitable)) {
      attempts.in = std::move(peer);
      co_return attempts;
    }
    if (peer->upgraded()) {
      attempts.cut_in_handshake = true;
      co_return attempts;
    }
    ++attempts.refused;
    pause.expires_after(200ms);
    co_await pause.async_wait(use_tuple);
  }
  co_return attempts;
}

// Opens a client from each of `from`, all at once, each as `open_until_taken`.
Arrivals open_each_until_taken(asio::io_context& io, std::uint16_t port, const std::vector<std::string>& from,
                               Clock::time_point deadline) {
  std::vector<std::future<Attempts>> opening;
  for (const auto& address : from) {
    opening.push_back(asio::co_spawn(io, open_until_taken(io, port, address, deadline), asio::use_future));
  }
  Arrivals arrivals;
  for (auto& attempt : opening) {
    // An opening still under way at the deadline counts as refused.
    if (attempt.wait_until(deadline + 1s) != std::future_status::ready) {
      ++arrivals.refused;
      continue;
    }
    const auto got = attempt.get();
    arrivals.refused += got.refused;
    arrivals.cut_in_handshake += got.cut_in_handshake ? 1 : 0;
    if (got.in) arrivals.in.push_back(got.in);
  }
  return arrivals;
}

// Opens `count` authenticated clients; empty when one could not authenticate.
std::vector<std::shared_ptr<WsPeer>> open_peers(asio::io_context& io, std::uint16_t port, int count,
                                                Clock::time_point deadline) {
  return open_peers_from(io, port, std::vector<std::string>(static_cast<std::size_t>(count)), deadline);
}

// `count` loopback addresses of their own, from 127.`block`.0.1 on.
std::vector<std::string> distinct_addresses(int block, int count) {
  std::vector<std::string> addresses;
  for (int i = 0; i < count; ++i) {
    addresses.push_back("127." + std::to_string(block) + "." + std::to_string(i / 250) + "." +
                        std::to_string(1 + i % 250));
  }
  return addresses;
}

// This process's resident memory in MiB (relay and clients together).
double resident_mib() {
  std::ifstream statm("/proc/self/statm");
  long total_pages = 0;
  long resident_pages = 0;
  statm >> total_pages >> resident_pages;
  return static_cast<double>(resident_pages) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Samples the resident memory every 20 ms on a thread of its own until destroyed.
class PeakMemory {
 public:
  PeakMemory() : thread_([this] {
    while (!stop_.load()) {
      const double now = resident_mib();
      double seen = peak_.load();
      while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(20ms);
    }
  }) {}
  ~PeakMemory() {
    stop_ = true;
    thread_.join();
  }
  PeakMemory(const PeakMemory&) = delete;
  PeakMemory& operator=(const PeakMemory&) = delete;
  double peak_mib() const { return peak_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<double> peak_{0};
  std::thread thread_;
};

// Asks "/health" every 10 ms while `running`; answers each one's latency in
// ms, or -1 for a failed answer.
asio::awaitable<std::vector<double>> probe_health(std::string url, const std::atomic<bool>& running) {
  auto client = loopback_client();
  std::vector<double> latencies;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (running.load()) {
    net::ClientRequest request;
    request.url = url;
    const auto asked = Clock::now();
    auto answer = co_await client.send(std::move(request));
    latencies.push_back(answer && answer->status == 200
                            ? std::chrono::duration<double, std::milli>(Clock::now() - asked).count()
                            : -1.0);
    pause.expires_after(10ms);
    co_await pause.async_wait(use_tuple);
  }
  co_return latencies;
}

// Pre-signed envelopes from each client to random others, `count` each.
std::vector<std::vector<net::RelayWsClientFrame>> sign_traffic(const std::vector<std::shared_ptr<WsPeer>>& peers,
                                                               int count, const std::string& prefix) {
  std::vector<std::vector<net::RelayWsClientFrame>> outgoing(peers.size());
  std::mt19937 pick(11);
  for (std::size_t i = 0; i < peers.size(); ++i) {
    for (int n = 0; n < count; ++n) {
      std::size_t to = pick() % peers.size();
      if (to == i) to = (to + 1) % peers.size();
      auto envelope = make_envelope(prefix + std::to_string(i) + "-" + std::to_string(n), peers[i]->peer_id(),
                                    peers[to]->peer_id());
      outgoing[i].push_back({net::sign_envelope_request(peers[i]->identity(), std::move(envelope))});
    }
  }
  return outgoing;
}

// Sends one client's frames at a steady pace, starting at `start`.
asio::awaitable<void> send_paced(std::shared_ptr<WsPeer> peer, std::vector<net::RelayWsClientFrame> frames,
                                 Clock::time_point start, Clock::duration period, std::shared_ptr<ExchangeLog> log) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (std::size_t n = 0; n < frames.size(); ++n) {
    timer.expires_at(start + period * static_cast<long>(n));
    co_await timer.async_wait(use_tuple);
    log->sent(std::get<net::SendEnvelopeRequest>(frames[n].value).envelope.id);
    peer->post(frames[n]);
  }
}

// Honest clients sending at a steady rate, each envelope's delivery timed.
struct PacedTraffic {
  int clients;
  int per_client_per_second;
  std::chrono::seconds duration;
};

struct PacedOutcome {
  bool complete = false;
  std::size_t sent = 0;
  std::vector<double> latencies;
};

// Runs the traffic to the end and waits (bounded) for every envelope.
PacedOutcome run_paced(const std::vector<std::shared_ptr<WsPeer>>& peers, const PacedTraffic& traffic,
                       const std::string& prefix) {
  const int per_client = traffic.per_client_per_second * static_cast<int>(traffic.duration.count());
  auto outgoing = sign_traffic(peers, per_client, prefix);
  auto log = std::make_shared<ExchangeLog>(peers.size() * static_cast<std::size_t>(per_client));
  for (auto& peer : peers) {
    asio::co_spawn(peer->strand(), read_and_acknowledge(peer, log), asio::detached);
  }
  const auto period = std::chrono::duration_cast<Clock::duration>(1s) / traffic.per_client_per_second;
  const auto start = Clock::now() + 50ms;
  for (std::size_t i = 0; i < peers.size(); ++i) {
    // Spread the clients over one period so the load is even.
    const auto offset = period * static_cast<long>(i) / static_cast<long>(peers.size());
    asio::co_spawn(peers[i]->strand(), send_paced(peers[i], std::move(outgoing[i]), start + offset, period, log),
                   asio::detached);
  }
  PacedOutcome outcome;
  outcome.complete = log->wait_all(start + traffic.duration + kCaseLimit);
  outcome.sent = peers.size() * static_cast<std::size_t>(per_client);
  outcome.latencies = log->latencies();
  return outcome;
}

std::chrono::seconds scaled_seconds(int full) {
  const char* divisor_text = std::getenv("QUORVANE_RELAY_LOAD_SCALE");
  return std::chrono::seconds(divisor_text && std::atoi(divisor_text) > 1 ? 1 : full);
}

// 200 clients offering 5,000 envelopes per second in all for 5 seconds:
// the latency of each envelope at a steady load the relay can carry.
void BM_PacedExchange(benchmark::State& state) {
  LoopbackRelay relay;
  Runtime client_runtime(4);
  const auto peers = open_peers(client_runtime.context(), relay.port(), scaled(200), Clock::now() + kCaseLimit);
  if (peers.empty()) {
    state.SkipWithError("a client could not authenticate");
    return;
  }
  for (auto _ : state) {
    std::atomic<bool> probing{true};
    auto health = asio::co_spawn(client_runtime.context(), probe_health(relay.url("/health"), probing),
                                 asio::use_future);
    const auto started = Clock::now();
    const PacedOutcome outcome = run_paced(peers, {static_cast<int>(peers.size()), 25, scaled_seconds(5)}, "p-");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    probing = false;
    const auto health_ms = health.get();
    state.counters["offered_per_s"] = static_cast<double>(outcome.sent) / static_cast<double>(scaled_seconds(5).count());
    state.counters["delivered"] = static_cast<double>(outcome.latencies.size());
    state.counters["p50_ms"] = percentile(outcome.latencies, 0.50);
    state.counters["p99_ms"] = percentile(outcome.latencies, 0.99);
    state.counters["max_ms"] = percentile(outcome.latencies, 1.0);
    state.counters["health_p99_ms"] = percentile(health_ms, 0.99);
    if (!outcome.complete) state.SkipWithError("an envelope was not delivered");
    if (std::count(health_ms.begin(), health_ms.end(), -1.0) > 0) state.SkipWithError("/health failed");
  }
  for (auto& peer : peers) peer->close();
}
BENCHMARK(BM_PacedExchange)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Opens a connection and trickles an unfinished request head, one byte a
// second, until `running` ends.
asio::awaitable<void> slow_loris(std::uint16_t port, const std::atomic<bool>& running) {
  tcp::socket socket(co_await asio::this_coro::executor);
  if (auto [ec] = co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, use_tuple); ec) {
    co_return;
  }
  const std::string head = "GET /health HTTP/1.1\r\nHost: x\r\nX-Slow: ";
  if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(head), use_tuple); ec) co_return;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (running.load()) {
    pause.expires_after(1s);
    co_await pause.async_wait(use_tuple);
    if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer("a", 1), use_tuple); ec) co_return;
  }
}

// Holds a connection from the loopback address `from` with an unfinished
// request head, and opens another a second after the relay closes it, until
// `running` ends; answers how many it opened.
asio::awaitable<int> hold_head(std::string from, std::uint16_t port, const std::atomic<bool>& running) {
  const auto executor = co_await asio::this_coro::executor;
  const std::string head = "GET /health HTTP/1.1\r\nHost: x\r\n";
  asio::steady_timer pause(executor);
  int opened = 0;
  while (running.load()) {
    tcp::socket socket(executor);
    boost::system::error_code error;
    socket.open(tcp::v4(), error);
    if (!error) socket.bind({asio::ip::make_address(from), 0}, error);
    if (error) co_return opened;
    if (auto [ec] = co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, use_tuple); !ec) {
      ++opened;
      if (auto [write_error, n] = co_await asio::async_write(socket, asio::buffer(head), use_tuple); !write_error) {
        char byte = 0;
        co_await socket.async_read_some(asio::buffer(&byte, 1), use_tuple);  // until the relay closes it
      }
    }
    pause.expires_after(1s);
    co_await pause.async_wait(use_tuple);
  }
  co_return opened;
}

// Asks for challenges as fast as answers come, with peer ids near the body
// limit; answers counted by status.
asio::awaitable<std::map<unsigned, int>> challenge_flood(std::string url, const std::atomic<bool>& running) {
  auto client = loopback_client();
  const std::string body = R"({"peer_id":")" + std::string(300'000, 'q') + R"("})";
  std::map<unsigned, int> statuses;
  while (running.load()) {
    net::ClientRequest request;
    request.verb = net::HttpVerb::Post;
    request.url = url;
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = body;
    auto answer = co_await client.send(std::move(request));
    ++statuses[answer ? answer->status : 0];
  }
  co_return statuses;
}

// Sends the largest envelopes, one at a time, to peers that never read,
// until `running` ends; answers how many were queued.
asio::awaitable<int> flood_non_readers(std::shared_ptr<WsPeer> sender, std::vector<std::string> victims,
                                       const std::atomic<bool>& running) {
  const std::string payload(262'144, 'A');
  int queued = 0;
  // Bounded, so the case does not fill the disk: about 40 MB per flooder.
  for (int n = 0; n < 150 && running.load(); ++n) {
    crypto::WireEnvelope envelope = make_envelope("big-" + std::to_string(n), sender->peer_id(),
                                                  victims[static_cast<std::size_t>(n) % victims.size()]);
    envelope.payload_b64 = payload;
    const net::RelayWsClientFrame frame{net::sign_envelope_request(sender->identity(), std::move(envelope))};
    if (!co_await sender->send(frame)) co_return queued;
    while (auto answer = co_await sender->next()) {
      if (auto* result = std::get_if<net::SendEnvelopeResponse>(&answer->value)) {
        queued += result->queued_offline ? 1 : 0;
        break;
      }
      if (std::holds_alternative<Frame::Error>(answer->value)) break;  // over its share: refused
    }
  }
  co_return queued;
}

// Honest paced traffic beside a hostile mix: peers that authenticate and
// never read while the largest envelopes are pushed at them, a flood of
// challenge requests with huge peer ids, slow-loris connections, and half
// again as many unfinished request heads as the relay holds connections,
// from many loopback addresses. The honest envelopes must all arrive,
// /health must stay quick, and memory must stay bounded.
void BM_HostileMix(benchmark::State& state) {
  LoopbackRelay relay;
  Runtime client_runtime(4);
  auto& io = client_runtime.context();
  const auto deadline = Clock::now() + kCaseLimit;
  const auto honest = open_peers(io, relay.port(), scaled(100), deadline);
  const auto non_readers = open_peers(io, relay.port(), 3, deadline);
  const auto flooders = open_peers(io, relay.port(), 2, deadline);
  if (honest.empty() || non_readers.empty() || flooders.empty()) {
    state.SkipWithError("a client could not authenticate");
    return;
  }
  std::vector<std::string> victims;
  for (const auto& peer : non_readers) victims.push_back(peer->peer_id());

  for (auto _ : state) {
    PeakMemory memory;
    const double rss_before = resident_mib();
    std::atomic<bool> hostile{true};
    std::atomic<bool> probing{true};
    auto health = asio::co_spawn(io, probe_health(relay.url("/health"), probing), asio::use_future);
    std::vector<std::future<int>> floods;
    for (const auto& flooder : flooders) {
      floods.push_back(
          asio::co_spawn(flooder->strand(), flood_non_readers(flooder, victims, hostile), asio::use_future));
    }
    std::vector<std::future<std::map<unsigned, int>>> challenges;
    for (int i = 0; i < 4; ++i) {
      challenges.push_back(asio::co_spawn(io, challenge_flood(relay.url("/v1/challenge"), hostile), asio::use_future));
    }
    std::vector<std::future<void>> lorises;
    for (int i = 0; i < scaled(200); ++i) {
      lorises.push_back(asio::co_spawn(io, slow_loris(relay.port(), hostile), asio::use_future));
    }
    // 200 from each address, under the bound per address: only the total binds.
    std::vector<std::future<int>> held_heads;
    const int holders = static_cast<int>(net::default_max_connections() * 3 / 2);
    for (int i = 0; i < holders; ++i) {
      const auto from = "127.0.0." + std::to_string(2 + i / 200);
      held_heads.push_back(asio::co_spawn(io, hold_head(from, relay.port(), hostile), asio::use_future));
    }

    const auto started = Clock::now();
    const PacedOutcome outcome = run_paced(honest, {static_cast<int>(honest.size()), 10, scaled_seconds(5)}, "h-");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    hostile = false;
    probing = false;
    int queued_for_non_readers = 0;
    for (auto& flood : floods) queued_for_non_readers += flood.get();
    std::map<unsigned, int> challenge_statuses;
    for (auto& flood : challenges) {
      for (const auto& [status, count] : flood.get()) challenge_statuses[status] += count;
    }
    for (auto& loris : lorises) loris.wait_for(5s);
    int heads_opened = 0;
    for (auto& held : held_heads) heads_opened += held.get();
    const auto health_ms = health.get();

    state.counters["rss_before_mib"] = rss_before;
    state.counters["rss_peak_mib"] = memory.peak_mib();
    state.counters["honest_delivered"] = static_cast<double>(outcome.latencies.size());
    state.counters["honest_p99_ms"] = percentile(outcome.latencies, 0.99);
    state.counters["health_p99_ms"] = percentile(health_ms, 0.99);
    state.counters["queued_for_non_readers"] = queued_for_non_readers;
    state.counters["challenges_429"] = challenge_statuses[429];
    state.counters["challenges_400"] = challenge_statuses[400];
    state.counters["challenges_200"] = challenge_statuses[200];
    state.counters["held_heads"] = holders;
    state.counters["held_heads_opened"] = heads_opened;
    if (!outcome.complete) state.SkipWithError("an honest envelope was not delivered");
    if (std::count(health_ms.begin(), health_ms.end(), -1.0) > 0) state.SkipWithError("/health failed");
  }
  for (auto& peer : honest) peer->close();
  for (auto& peer : non_readers) peer->close();
  for (auto& peer : flooders) peer->close();
}
BENCHMARK(BM_HostileMix)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Ways to hold the server's memory or places without proving anything: a
// chunk-size line that never ends, a head that announces a body which never
// comes, a WebSocket that never authenticates but starts a large frame, half
// a request head, and a LAN delivery whose body stops one byte short.
enum class Hostility { EndlessChunkLine, StalledBody, SilentSession, HalfHead, HeldLanBody };

// A LAN delivery of the largest body the node takes, all but its last byte.
const std::string& held_lan_body() {
  static const std::string text =
      "POST /lan/envelope HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(net::kLanBodyLimitBytes) + "\r\n\r\n" + std::string(net::kLanBodyLimitBytes - 1, ' ');
  return text;
}

// What one hostile task saw: connections opened, and how many of them the
// relay ended before the case did.
struct HostileCount {
  int opened = 0;
  int ended_by_relay = 0;
};

// Sends the hostile part of one connection; true when the relay ended it
// before `until`.
asio::awaitable<bool> play(Hostility kind, beast::tcp_stream& stream) {
  // Not copied: a thousand held bodies would otherwise be the harness's own memory.
  std::string_view start;
  switch (kind) {
    case Hostility::EndlessChunkLine:
      start = "POST /v1/envelopes HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
              "Transfer-Encoding: chunked\r\n\r\n10;x=";
      break;
    case Hostility::StalledBody:
      start = "POST /v1/envelopes HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 60000\r\n\r\n";
      break;
    case Hostility::SilentSession:
      start = "GET /v1/ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
      break;
    case Hostility::HalfHead:
      start = "GET /health HTTP/1.1\r\nHost: x\r\n";
      break;
    case Hostility::HeldLanBody:
      start = held_lan_body();
      break;
  }
  if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(start), use_tuple); ec) co_return true;
  if (kind == Hostility::EndlessChunkLine) {
    // Up to 64 MiB of one extension; a bounded server refuses long before.
    const std::string piece(64 * 1024, 'e');
    for (int i = 0; i < 1024; ++i) {
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(piece), use_tuple);
      if (ec) co_return ec != beast::error::timeout;
    }
  }
  if (kind == Hostility::SilentSession) {
    beast::flat_buffer answer;
    if (auto [ec, n] = co_await stream.async_read_some(answer.prepare(4096), use_tuple); ec) {
      co_return ec != beast::error::timeout;
    }
    // A masked text frame that announces 300,000 bytes, and the first 16 KiB of them.
    std::string frame = {'\x81', '\xff', 0, 0, 0, 0, 0, '\x04', '\x93', '\xe0', 1, 2, 3, 4};
    frame += std::string(16 * 1024, 'a');
    if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(frame), use_tuple); ec) {
      co_return ec != beast::error::timeout;
    }
  }
  std::vector<char> sink(64 * 1024);
  while (true) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
    if (ec) co_return ec != beast::error::timeout;
  }
}

// Keeps one hostile connection of `kind` open from the loopback address
// `from` until `until`, opening the next as soon as the relay ends one.
asio::awaitable<HostileCount> keep_hostile(Hostility kind, std::string from, std::uint16_t port,
                                           Clock::time_point until) {
  const auto executor = co_await asio::this_coro::executor;
  HostileCount count;
  asio::steady_timer pause(executor);
  while (Clock::now() < until) {
    beast::tcp_stream stream(executor);
    boost::system::error_code error;
    stream.socket().open(tcp::v4(), error);
    if (!error) stream.socket().bind({asio::ip::make_address(from), 0}, error);
    if (error) co_return count;
    stream.expires_at(until);
    if (auto [ec] = co_await stream.async_connect(tcp::endpoint{asio::ip::make_address("127.0.0.1"), port}, use_tuple);
        !ec) {
      ++count.opened;
      if (co_await play(kind, stream)) ++count.ended_by_relay;
    }
    // Not a busy loop when the relay refuses at once.
    pause.expires_after(20ms);
    co_await pause.async_wait(use_tuple);
  }
  co_return count;
}

// What honest newcomers asking on fresh connections got.
struct FreshOutcome {
  int answered = 0;  // 200
  int refused = 0;   // anything else, or no answer
  std::vector<double> latencies_ms;
};

// GETs `url` on a new connection every `every` until `until`: how an honest
// newcomer (a page reloading, a LAN peer delivering) fares.
asio::awaitable<FreshOutcome> fresh_requests(std::string url, Clock::time_point until,
                                             Clock::duration every = 20ms) {
  FreshOutcome outcome;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (Clock::now() < until) {
    auto client = loopback_client();
    net::ClientRequest request;
    request.url = url;
    const auto asked = Clock::now();
    auto answer = co_await client.send(std::move(request));
    ++(answer && answer->status == 200 ? outcome.answered : outcome.refused);
    outcome.latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
    pause.expires_after(every);
    co_await pause.async_wait(use_tuple);
  }
  co_return outcome;
}

// The hostile cases' size: in full, the place-bound a 1,024-descriptor limit
// gives (256); reduced (as CI runs it), the fewest places a server has (64),
// so that clients and server together stay well within 1,024 descriptors.
struct HostileSize {
  int places;
  int honest;     // paced honest clients
  int newcomers;  // honest clients that authenticate during the attack
  std::chrono::seconds phase;
};

HostileSize hostile_size() {
  if (scaled(10) < 10) return {.places = 64, .honest = 5, .newcomers = 4, .phase = 2s};
  return {.places = 256, .honest = 50, .newcomers = 10, .phase = 5s};
}

// Launches `count` tasks that keep a hostile connection of `kind` open until
// `until`, from `from(i)`, each on a strand of its own (a stream's timer and
// its reads must not run at once).
template <class From>
void launch_hostile(std::vector<std::pair<Hostility, std::future<HostileCount>>>& tasks, asio::io_context& io,
                    Hostility kind, int count, From from, std::uint16_t port, Clock::time_point until) {
  for (int i = 0; i < count; ++i) {
    tasks.emplace_back(kind, asio::co_spawn(asio::make_strand(io), keep_hostile(kind, from(i), port, until),
                                            asio::use_future));
  }
}

// Waits for every hostile task; what each kind saw.
std::map<Hostility, HostileCount> tally(std::vector<std::pair<Hostility, std::future<HostileCount>>>& tasks) {
  std::map<Hostility, HostileCount> seen;
  for (auto& [kind, task] : tasks) {
    const auto count = task.get();
    seen[kind].opened += count.opened;
    seen[kind].ended_by_relay += count.ended_by_relay;
  }
  return seen;
}

// Honest paced traffic, honest newcomers and fresh /health requests beside
// endless chunk-size lines, stalled bodies and silent WebSocket sessions, and
// three times as many hostile connections as the relay has places, from many
// loopback addresses. Reports the peak memory, the memory once the hostile
// connections are gone, and what the honest clients got.
void BM_HostileBodiesAndSessions(benchmark::State& state) {
  const auto size = hostile_size();
  RelayServerOptions options;
  // Each honest client on an address of its own; the hostile ones come 100 to an address.
  options.connections = {.max_connections = static_cast<std::size_t>(size.places),
                         .address_share = std::nullopt};
  LoopbackRelay relay(std::move(options));
  Runtime client_runtime(4);
  auto& io = client_runtime.context();
  const auto honest = open_peers_from(io, relay.port(), distinct_addresses(10, size.honest), Clock::now() + kCaseLimit);
  if (honest.empty()) {
    state.SkipWithError("a client could not authenticate");
    return;
  }
  for (auto _ : state) {
    PeakMemory memory;
    const double rss_before = resident_mib();
    const auto until = Clock::now() + size.phase + 1s;
    std::vector<std::pair<Hostility, std::future<HostileCount>>> hostile;
    const int per_kind = size.places * 3 / 2;
    const auto hundred_to_an_address = [](int first_host) {
      return [first_host](int i) { return "127.0.0." + std::to_string(first_host + i / 100); };
    };
    launch_hostile(hostile, io, Hostility::EndlessChunkLine, 4, hundred_to_an_address(2), relay.port(), until);
    launch_hostile(hostile, io, Hostility::StalledBody, per_kind, hundred_to_an_address(10), relay.port(), until);
    launch_hostile(hostile, io, Hostility::SilentSession, per_kind, hundred_to_an_address(20), relay.port(), until);
    auto health = asio::co_spawn(io, fresh_requests(relay.url("/health"), until), asio::use_future);

    const auto started = Clock::now();
    // Newcomers authenticate while the hostile connections hold on, each
    // back after a refusal: while the attackers' new handshakes are spared
    // the relay may have no place to give at once, but cuts none for it.
    const auto arrivals =
        open_each_until_taken(io, relay.port(), distinct_addresses(11, size.newcomers), Clock::now() + size.phase);
    const auto& newcomers = arrivals.in;
    const PacedOutcome outcome = run_paced(honest, {static_cast<int>(honest.size()), 10, size.phase}, "b-");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());

    auto seen = tally(hostile);
    const auto fresh = health.get();
    const double rss_peak = memory.peak_mib();
    // The relay lets go of what the hostile connections held.
    std::this_thread::sleep_for(1s);
    state.counters["rss_before_mib"] = rss_before;
    state.counters["rss_peak_mib"] = rss_peak;
    state.counters["rss_after_mib"] = resident_mib();
    state.counters["honest_delivered"] = static_cast<double>(outcome.latencies.size());
    state.counters["honest_p99_ms"] = percentile(outcome.latencies, 0.99);
    state.counters["newcomers_in"] = static_cast<double>(newcomers.size());
    state.counters["newcomer_refusals"] = arrivals.refused;
    state.counters["fresh_health_200"] = fresh.answered;
    state.counters["fresh_health_refused"] = fresh.refused;
    state.counters["chunk_lines_ended"] = seen[Hostility::EndlessChunkLine].ended_by_relay;
    state.counters["stalled_bodies_opened"] = seen[Hostility::StalledBody].opened;
    state.counters["stalled_bodies_ended"] = seen[Hostility::StalledBody].ended_by_relay;
    state.counters["silent_sessions_opened"] = seen[Hostility::SilentSession].opened;
    state.counters["silent_sessions_ended"] = seen[Hostility::SilentSession].ended_by_relay;
    if (!outcome.complete) state.SkipWithError("an honest envelope was not delivered");
    if (arrivals.cut_in_handshake > 0) state.SkipWithError("an honest newcomer was cut in its handshake");
    if (newcomers.size() != static_cast<std::size_t>(size.newcomers)) {
      state.SkipWithError("an honest newcomer could not authenticate");
    }
    if (fresh.refused > fresh.answered / 10) state.SkipWithError("fresh /health requests were refused");
    for (auto& peer : newcomers) peer->close();
  }
  for (auto& peer : honest) peer->close();
}
BENCHMARK(BM_HostileBodiesAndSessions)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// What became of one client's sessions.
struct SessionCount {
  int opened = 0;
  int refused = 0;          // the relay answered the upgrade with 503
  int cut_in_handshake = 0;  // upgraded, then ended before "authenticated"
  int ended_by_relay = 0;   // authenticated, then closed to make room
  int held_at_end = 0;      // a session open when the case ended

  SessionCount& operator+=(const SessionCount& other) {
    opened += other.opened;
    refused += other.refused;
    cut_in_handshake += other.cut_in_handshake;
    ended_by_relay += other.ended_by_relay;
    held_at_end += other.held_at_end;
    return *this;
  }
};

// Who keeps a session open in `keep_session`.
enum class Keeper {
  Attacker,  // a freshly made identity for every session: all an attacker needs to become trusted
  User,      // one identity, back 200 ms after a refusal or a cut, as the program's client is
};

// Keeps a session open from `from` until `until`, opening another as soon
// as the relay refuses or ends one.
asio::awaitable<SessionCount> keep_session(asio::io_context& io, Keeper keeper, std::string from,
                                           std::uint16_t port, Clock::time_point until) {
  SessionCount count;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  auto identity = crypto::IdentityKeyPair::generate();
  while (Clock::now() < until) {
    auto peer = std::make_shared<WsPeer>(io, keeper == Keeper::Attacker ? crypto::IdentityKeyPair::generate() : identity);
    const auto opened = co_await asio::co_spawn(peer->strand(), peer->open(port, from), asio::use_awaitable);
    if (!opened) {
      ++(peer->upgraded() ? count.cut_in_handshake : count.refused);
    } else {
      ++count.opened;
      if (co_await asio::co_spawn(peer->strand(), peer->ended_by_relay_before(until), asio::use_awaitable)) {
        ++count.ended_by_relay;
      } else {
        ++count.held_at_end;
      }
    }
    pause.expires_after(opened && keeper == Keeper::Attacker ? 20ms : 200ms);
    co_await pause.async_wait(use_tuple);
  }
  co_return count;
}

// Launches `count` tasks of `keep_session` from `from` until `until`.
void launch_sessions(std::vector<std::future<SessionCount>>& tasks, asio::io_context& io, Keeper keeper,
                     const std::string& from, int count, std::uint16_t port, Clock::time_point until) {
  for (int i = 0; i < count; ++i) {
    tasks.push_back(asio::co_spawn(io, keep_session(io, keeper, from, port, until), asio::use_future));
  }
}

SessionCount tally(std::vector<std::future<SessionCount>>& tasks) {
  SessionCount seen;
  for (auto& task : tasks) seen += task.get();
  return seen;
}

// Free identities as trusted sessions: as many as the relay has places from
// one address and, with a second argument of 9, an address's share from
// each of eight more, so that trusted sessions alone overfill the relay.
// Honest clients on addresses of their own keep sending and are never cut.
// Against one address, honest newcomers authenticate and fresh /health
// requests are answered: it gives back what it holds over its share. Against
// nine, every address holds its share once places run out: newcomers get in
// while the first address holds more than its share, and are refused, never
// cut, after.
void BM_HostileTrustedSessions(benchmark::State& state) {
  const int attacking_addresses = static_cast<int>(state.range(0));
  const auto size = hostile_size();
  RelayServerOptions options;
  options.connections = {.max_connections = static_cast<std::size_t>(size.places), .address_share = std::nullopt};
  const auto share = static_cast<int>(options.connections.share());
  LoopbackRelay relay(std::move(options));
  Runtime client_runtime(4);
  auto& io = client_runtime.context();
  // Newcomers on a thread of their own, as on a machine of their own: the
  // attackers' making of identities must not hold up their handshakes.
  Runtime newcomer_runtime(1);
  const auto honest = open_peers_from(io, relay.port(), distinct_addresses(10, size.honest), Clock::now() + kCaseLimit);
  if (honest.empty()) {
    state.SkipWithError("a client could not authenticate");
    return;
  }
  for (auto _ : state) {
    const auto until = Clock::now() + size.phase + 1s;
    std::vector<std::future<SessionCount>> first_address;
    std::vector<std::future<SessionCount>> others;
    launch_sessions(first_address, io, Keeper::Attacker, "127.0.0.40", size.places, relay.port(), until);
    for (int host = 41; host < 40 + attacking_addresses; ++host) {
      launch_sessions(others, io, Keeper::Attacker, "127.0.0." + std::to_string(host), share, relay.port(), until);
    }
    auto health = asio::co_spawn(io, fresh_requests(relay.url("/health"), until), asio::use_future);

    const auto started = Clock::now();
    // Newcomers authenticate while the honest clients send and read: each
    // attacker session that comes or goes is announced to every client, and
    // one that stops reading for long is let go as lagging.
    auto newcomers_opened = std::async(std::launch::async, [&] {
      return open_each_from(newcomer_runtime.context(), relay.port(), distinct_addresses(11, size.newcomers),
                            Clock::now() + size.phase);
    });
    const PacedOutcome outcome = run_paced(honest, {static_cast<int>(honest.size()), 10, size.phase}, "t-");
    const auto newcomers = newcomers_opened.get();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());

    const auto first = tally(first_address);
    auto seen = tally(others);
    seen += first;
    const auto fresh = health.get();
    state.counters["honest_delivered"] = static_cast<double>(outcome.latencies.size());
    state.counters["honest_p99_ms"] = percentile(outcome.latencies, 0.99);
    state.counters["newcomers_in"] = static_cast<double>(newcomers.in.size());
    state.counters["newcomers_refused"] = newcomers.refused;
    state.counters["newcomers_cut"] = newcomers.cut_in_handshake;
    state.counters["fresh_health_200"] = fresh.answered;
    state.counters["fresh_health_refused"] = fresh.refused;
    state.counters["health_p99_ms"] = percentile(fresh.latencies_ms, 0.99);
    state.counters["attacker_sessions_opened"] = seen.opened;
    state.counters["attacker_sessions_refused"] = seen.refused + seen.cut_in_handshake;
    state.counters["attacker_sessions_ended"] = seen.ended_by_relay;
    state.counters["first_address_held_at_end"] = first.held_at_end;
    if (!outcome.complete) state.SkipWithError("an honest envelope was not delivered");
    if (newcomers.cut_in_handshake > 0) state.SkipWithError("an honest newcomer was cut in its handshake");
    if (attacking_addresses == 1) {
      if (newcomers.in.size() != static_cast<std::size_t>(size.newcomers)) {
        state.SkipWithError("an honest newcomer could not authenticate");
      }
      if (fresh.refused > fresh.answered / 10) state.SkipWithError("fresh /health requests were refused");
    } else {
      // A session the relay cut just before the end may not be seen closed
      // by its client yet on a loaded machine. The relay never holds more
      // than its places, so sessions counted beyond them were cut already;
      // only the first address's are ever cut here.
      const int counted = static_cast<int>(honest.size() + newcomers.in.size()) + seen.held_at_end;
      const int seen_late = std::max(0, counted - size.places);
      if (first.held_at_end - seen_late > share) state.SkipWithError("the first address kept more than its share");
    }
    for (auto& peer : newcomers.in) peer->close();
  }
  for (auto& peer : honest) peer->close();
}
BENCHMARK(BM_HostileTrustedSessions)->Arg(1)->Arg(9)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Honest crowds meet the bounds meant for attackers: they run with the
// hostile cases. Each user keeps a session of its own identity open, back
// 200 ms after a refusal, as the program's client is; none may be cut.
struct CrowdSize {
  int places;
  int crowd;      // users behind one address on an idle relay
  int colleagues; // users behind one address, within its share, on a full relay
  int lone;       // users of an address each beside them, to overfill the relay
  int storm;      // users behind one address reconnecting at once
  std::chrono::seconds phase;
};

CrowdSize crowd_size() {
  if (scaled(10) < 10) return {.places = 64, .crowd = 40, .colleagues = 6, .lone = 62, .storm = 30, .phase = 2s};
  return {.places = 256, .crowd = 100, .colleagues = 30, .lone = 240, .storm = 100, .phase = 5s};
}

RelayServerOptions crowd_relay_options(int places) {
  RelayServerOptions options;
  options.connections = {.max_connections = static_cast<std::size_t>(places), .address_share = std::nullopt};
  return options;
}

// On a full relay a handshake still waiting after its grace may give way to
// a newcomer (what keeps many addresses from holding every place unproven),
// so there only authenticated sessions must never be cut; the handshakes cut
// are reported all the same.
enum class HandshakeCuts { Refused, Reported };

void report_sessions(benchmark::State& state, const SessionCount& seen, HandshakeCuts handshake_cuts) {
  state.counters["sessions_opened"] = seen.opened;
  state.counters["refused"] = seen.refused;
  state.counters["cut_in_handshake"] = seen.cut_in_handshake;
  state.counters["cut"] = seen.ended_by_relay;
  state.counters["held_at_end"] = seen.held_at_end;
  const int counted_handshake_cuts = handshake_cuts == HandshakeCuts::Refused ? seen.cut_in_handshake : 0;
  if (seen.ended_by_relay + counted_handshake_cuts > 0) {
    const auto why = "honest users were cut: " + std::to_string(seen.cut_in_handshake) + " in their handshake, " +
                     std::to_string(seen.ended_by_relay) + " authenticated";
    state.SkipWithError(why.c_str());
  }
}

// Many users behind one address (an office, a carrier-grade NAT, a reverse
// proxy) on a relay with places to spare, far more than an address's share:
// every one is taken in at once and keeps its session.
void BM_HostileHonestCrowdOnAnIdleRelay(benchmark::State& state) {
  const auto size = crowd_size();
  LoopbackRelay relay(crowd_relay_options(size.places));
  Runtime client_runtime(4);
  auto& io = client_runtime.context();
  for (auto _ : state) {
    const auto started = Clock::now();
    std::vector<std::future<SessionCount>> users;
    launch_sessions(users, io, Keeper::User, "127.0.0.50", size.crowd, relay.port(), started + size.phase);
    const auto seen = tally(users);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    state.counters["users"] = size.crowd;
    report_sessions(state, seen, HandshakeCuts::Refused);
    if (seen.refused > 0 || seen.held_at_end != size.crowd) state.SkipWithError("an honest user was refused");
  }
}
BENCHMARK(BM_HostileHonestCrowdOnAnIdleRelay)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// More users than places: colleagues behind one address, within its share,
// and lone users, all at once, each trying again after a refusal. The relay
// is full of them, and the surplus is refused: nobody is cut for another.
void BM_HostileHonestCrowdOnAFullRelay(benchmark::State& state) {
  const auto size = crowd_size();
  LoopbackRelay relay(crowd_relay_options(size.places));
  Runtime client_runtime(4);
  auto& io = client_runtime.context();
  for (auto _ : state) {
    const auto started = Clock::now();
    const auto until = started + size.phase;
    std::vector<std::future<SessionCount>> users;
    launch_sessions(users, io, Keeper::User, "127.0.0.51", size.colleagues, relay.port(), until);
    for (const auto& address : distinct_addresses(12, size.lone)) {
      launch_sessions(users, io, Keeper::User, address, 1, relay.port(), until);
    }
    const auto seen = tally(users);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    state.counters["users"] = size.colleagues + size.lone;
    report_sessions(state, seen, HandshakeCuts::Reported);
    if (seen.held_at_end != size.places) state.SkipWithError("the relay held fewer users than it has places");
  }
}
BENCHMARK(BM_HostileHonestCrowdOnAFullRelay)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Users behind one address, far more than its share, all reconnecting at
// once, three times over, before the relay has seen their old sessions go
// (a network blip at an office): every handshake ends in "authenticated".
void BM_HostileHonestReconnectStorm(benchmark::State& state) {
  const auto size = crowd_size();
  LoopbackRelay relay(crowd_relay_options(size.places));
  Runtime client_runtime(4);
  auto& io = client_runtime.context();
  const std::vector<std::string> office(static_cast<std::size_t>(size.storm), "127.0.0.52");
  for (auto _ : state) {
    const auto started = Clock::now();
    Arrivals total;
    for (int round = 0; round < 3; ++round) {
      auto arrivals = open_each_from(io, relay.port(), office, Clock::now() + kCaseLimit);
      for (auto& peer : arrivals.in) peer->close();
      total.refused += arrivals.refused;
      total.cut_in_handshake += arrivals.cut_in_handshake;
      total.in.insert(total.in.end(), arrivals.in.begin(), arrivals.in.end());
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    state.counters["users"] = size.storm;
    state.counters["authenticated"] = static_cast<double>(total.in.size());
    state.counters["refused"] = total.refused;
    state.counters["cut_in_handshake"] = total.cut_in_handshake;
    if (total.cut_in_handshake > 0) state.SkipWithError("a handshake was cut");
    if (total.refused > 0) state.SkipWithError("an honest user was refused");
  }
}
BENCHMARK(BM_HostileHonestReconnectStorm)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Sends one envelope over HTTP at `bytes_per_second`, in pieces every 50 ms,
// and reads the answer: its status (0 when the connection was cut).
asio::awaitable<unsigned> post_slowly(std::uint16_t port, std::string body, std::size_t bytes_per_second) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_after(kCaseLimit);
  if (auto [ec] = co_await stream.async_connect({asio::ip::make_address("127.0.0.1"), port}, use_tuple); ec) {
    co_return 0;
  }
  const std::string head = "POST /v1/envelopes HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(head), use_tuple); ec) co_return 0;
  const std::size_t piece = std::max<std::size_t>(1, bytes_per_second / 20);
  asio::steady_timer pace(co_await asio::this_coro::executor);
  const auto start = Clock::now();
  for (std::size_t sent = 0, n = 0; sent < body.size(); sent += piece, ++n) {
    pace.expires_at(start + 50ms * static_cast<long>(n));
    co_await pace.async_wait(use_tuple);
    const auto part = std::string_view(body).substr(sent, piece);
    if (auto [ec, written] = co_await asio::async_write(stream, asio::buffer(part), use_tuple); ec) co_return 0;
  }
  beast::flat_buffer buffer;
  beast::http::response<beast::http::string_body> answer;
  if (auto [ec, n] = co_await beast::http::async_read(stream, buffer, answer, use_tuple); ec) co_return 0;
  co_return answer.result_int();
}

// An honest envelope of 150 KB sent at 20 KB/s over HTTP while more
// connections than the relay has places, each from an address of its own,
// send half a request head and open another as soon as one is closed. The
// upload must finish and be accepted.
void BM_HostileSlowUpload(benchmark::State& state) {
  const auto size = hostile_size();
  RelayServerOptions options;
  options.connections = {.max_connections = static_cast<std::size_t>(size.places), .address_share = std::nullopt};
  LoopbackRelay relay(std::move(options));
  Runtime client_runtime(4);
  auto& io = client_runtime.context();
  const std::size_t rate = 20'000;
  const std::size_t payload = size.places < 256 ? 30'000 : 110'000;  // 40 KB or 150 KB as signed JSON
  const auto sender = crypto::IdentityKeyPair::generate();
  const auto body = json::to_compact(net::sign_envelope_request(
      sender, make_envelope("slow-1", sender.peer_id(), crypto::IdentityKeyPair::generate().peer_id(), payload)));
  for (auto _ : state) {
    const auto until = Clock::now() + std::chrono::seconds(body.size() / rate + 3);
    std::vector<std::pair<Hostility, std::future<HostileCount>>> hostile;
    const auto addresses = distinct_addresses(20, size.places * 5 / 4);
    launch_hostile(hostile, io, Hostility::HalfHead, static_cast<int>(addresses.size()),
                   [&](int i) { return addresses[static_cast<std::size_t>(i)]; }, relay.port(), until);
    const auto started = Clock::now();
    auto upload = asio::co_spawn(asio::make_strand(io), post_slowly(relay.port(), body, rate), asio::use_future);
    const bool finished = upload.wait_until(started + kCaseLimit) == std::future_status::ready;
    const unsigned status = finished ? upload.get() : 0;
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    auto seen = tally(hostile);
    state.counters["upload_bytes"] = static_cast<double>(body.size());
    state.counters["upload_status"] = status;
    state.counters["half_heads"] = static_cast<double>(addresses.size());
    state.counters["half_heads_opened"] = seen[Hostility::HalfHead].opened;
    state.counters["half_heads_ended"] = seen[Hostility::HalfHead].ended_by_relay;
    if (status != 200) state.SkipWithError("the honest upload was not accepted");
  }
}
BENCHMARK(BM_HostileSlowUpload)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The LAN node started as the application starts it, from a task on a
// strand, beside connections that each send all but the last byte of the
// largest delivery it takes and hold on, from as many addresses as the
// second argument says: in full, four short of its places at a limit of
// 4,096 descriptors (the first argument), or 4,000 in its 4,096 places at
// 20,000. Fresh bundle requests must be answered, and memory should come
// back once the holders are gone.
void BM_HostileLanHeldBodies(benchmark::State& state) {
  const bool full = scaled(10) == 10;
  const net::testing::SoftDescriptorLimit limit(full ? std::optional<rlim_t>(state.range(0)) : std::nullopt);
  const int holders = full ? std::min(static_cast<int>(net::default_max_connections()) - 4, 4'000) : 60;
  const int per_address = (holders + static_cast<int>(state.range(1)) - 1) / static_cast<int>(state.range(1));
  Runtime node_runtime(2);
  Runtime client_runtime(4);
  auto& io = client_runtime.context();
  // The honest peer asks from a thread of its own, as from a machine of its
  // own: the holders' work must not hold up its requests before they leave.
  Runtime asker_runtime(1);
  const auto identity = crypto::IdentityKeyPair::generate();
  const auto bundle = crypto::PreKeyBundle::build(identity, "Lan", identity.generate_signed_prekey(1), std::nullopt,
                                                  std::nullopt);
  auto [envelope_tx, envelope_rx] = make_unbounded_queue<crypto::WireEnvelope>();
  net::LanNodeOptions options;
  options.discovery_port = 0;
  options.beacon_destinations = {};
  options.http_bind_address = "127.0.0.1:0";
  auto node = net::start_lan_p2p_node(asio::make_strand(node_runtime.executor()), identity, "Lan",
                                      [bundle] { return std::optional(bundle); }, std::move(envelope_tx), options);
  if (!node) {
    state.SkipWithError("the LAN node did not start");
    return;
  }
  const auto port = node->http_port;
  const auto bundle_url = "http://127.0.0.1:" + std::to_string(port) + "/lan/bundle";
  for (auto _ : state) {
    const double rss_before = resident_mib();
    double rss_peak = 0;
    const auto phase = full ? 10s : 2s;
    const auto until = Clock::now() + phase;
    const auto started = Clock::now();
    FreshOutcome fresh;
    {
      PeakMemory memory;
      std::vector<std::pair<Hostility, std::future<HostileCount>>> hostile;
      launch_hostile(hostile, io, Hostility::HeldLanBody, holders,
                     [per_address](int i) { return "127.0.0." + std::to_string(2 + i / per_address); }, port, until);
      auto asks = asio::co_spawn(asker_runtime.context(), fresh_requests(bundle_url, until, 50ms), asio::use_future);
      fresh = asks.get();
      tally(hostile);
      rss_peak = memory.peak_mib();
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    // The node lets go of what the holders sent it.
    std::this_thread::sleep_for(1s);
    state.counters["holders"] = holders;
    state.counters["holders_per_address"] = per_address;
    state.counters["rss_before_mib"] = rss_before;
    state.counters["rss_peak_mib"] = rss_peak;
    state.counters["rss_after_mib"] = resident_mib();
    state.counters["bundle_200"] = fresh.answered;
    state.counters["bundle_refused"] = fresh.refused;
    state.counters["bundle_p50_ms"] = percentile(fresh.latencies_ms, 0.5);
    state.counters["bundle_max_ms"] = percentile(fresh.latencies_ms, 1.0);
    if (fresh.answered == 0 || fresh.refused > 0) state.SkipWithError("a fresh bundle request was not answered");
  }
  node->shutdown_tx.send(true);
  node_runtime.ran_out_within(kCaseLimit);
}
BENCHMARK(BM_HostileLanHeldBodies)
    ->Args({4'096, 51})
    ->Args({20'000, 4})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// 50 concurrent fetches of one bundle with 20 one-time pre-keys: 20 of them
// carry a key, each key exactly once.
void BM_ConcurrentBundleFetch(benchmark::State& state) {
  const int fetchers = scaled(50);
  const int keys = std::min(20, fetchers);
  LoopbackRelay relay;
  Runtime client_runtime(4);
  auto& io = client_runtime.context();

  const auto identity = crypto::IdentityKeyPair::generate();
  const auto signed_prekey = identity.generate_signed_prekey(1);
  std::vector<crypto::PublicOneTimePreKey> one_time_keys;
  for (int id = 1; id <= keys; ++id) {
    one_time_keys.push_back(crypto::OneTimePreKeyPair::generate(static_cast<std::uint32_t>(id)).to_public());
  }
  auto bundle = crypto::PreKeyBundle::build(identity, "Load", signed_prekey, std::nullopt, std::nullopt);
  if (!relay.state().store_bundle(bundle, one_time_keys, false)) {
    state.SkipWithError("the bundle could not be stored");
    return;
  }

  for (auto _ : state) {
    auto fetch = [](net::HttpClient client, std::string url) -> asio::awaitable<std::optional<std::uint32_t>> {
      net::ClientRequest request;
      request.url = std::move(url);
      auto answer = co_await client.send(std::move(request));
      if (!answer || answer->status != 200) co_return std::optional<std::uint32_t>{UINT32_MAX};
      auto fetched = json::from_text<crypto::PreKeyBundle>(answer->body);
      if (!fetched) co_return std::optional<std::uint32_t>{UINT32_MAX};
      if (!fetched->opk) co_return std::nullopt;
      co_return fetched->opk->id;
    };
    const auto started = Clock::now();
    std::vector<std::future<std::optional<std::uint32_t>>> answers;
    for (int i = 0; i < fetchers; ++i) {
      answers.push_back(asio::co_spawn(io, fetch(loopback_client(), relay.url("/v1/bundles/" + identity.peer_id())),
                                       asio::use_future));
    }
    std::multiset<std::uint32_t> handed_out;
    bool failed = false;
    for (auto& answer : answers) {
      if (answer.wait_until(started + kCaseLimit) != std::future_status::ready) {
        failed = true;
        continue;
      }
      auto key = answer.get();
      if (key == UINT32_MAX) failed = true;
      if (key && *key != UINT32_MAX) handed_out.insert(*key);
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    const std::set<std::uint32_t> distinct(handed_out.begin(), handed_out.end());
    state.counters["keys_handed_out"] = static_cast<double>(handed_out.size());
    if (failed) state.SkipWithError("a fetch failed");
    if (handed_out.size() != static_cast<std::size_t>(keys) || distinct.size() != handed_out.size()) {
      state.SkipWithError("one-time pre-keys were lost or handed out twice");
    }
  }
}
BENCHMARK(BM_ConcurrentBundleFetch)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A flood of HTTP envelope submissions while "/health" is asked over and
// over: every health check must still be answered.
void BM_SendFloodWithHealth(benchmark::State& state) {
  const int workers = 16;
  const int per_worker = scaled(2000) / workers + 1;
  LoopbackRelay relay(one_sender_may_fill_a_queue(workers * per_worker));
  Runtime client_runtime(4);
  auto& io = client_runtime.context();
  const auto sender = crypto::IdentityKeyPair::generate();
  const auto recipient = crypto::IdentityKeyPair::generate().peer_id();

  std::vector<std::vector<std::string>> bodies(workers);
  for (int w = 0; w < workers; ++w) {
    for (int n = 0; n < per_worker; ++n) {
      auto request = net::sign_envelope_request(
          sender, make_envelope("f-" + std::to_string(w) + "-" + std::to_string(n), sender.peer_id(), recipient));
      bodies[w].push_back(json::to_compact(request));
    }
  }

  for (auto _ : state) {
    std::atomic<bool> flooding{true};
    auto flood = [](net::HttpClient client, std::string url, std::vector<std::string> posts) -> asio::awaitable<int> {
      int accepted = 0;
      for (auto& body : posts) {
        net::ClientRequest request;
        request.verb = net::HttpVerb::Post;
        request.url = url;
        request.headers.push_back({"Content-Type", "application/json"});
        request.body = std::move(body);
        auto answer = co_await client.send(std::move(request));
        if (answer && answer->status == 200) ++accepted;
      }
      co_return accepted;
    };
    auto health = [](net::HttpClient client, std::string url,
                     const std::atomic<bool>& running) -> asio::awaitable<std::pair<int, double>> {
      int answered = 0;
      double slowest_ms = 0;
      asio::steady_timer pause(co_await asio::this_coro::executor);
      while (running.load()) {
        net::ClientRequest request;
        request.url = url;
        const auto asked = Clock::now();
        auto answer = co_await client.send(std::move(request));
        if (!answer || answer->status != 200) co_return std::pair{-1, slowest_ms};
        ++answered;
        slowest_ms = std::max(slowest_ms, std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
        pause.expires_after(5ms);
        co_await pause.async_wait(use_tuple);
      }
      co_return std::pair{answered, slowest_ms};
    };

    const auto started = Clock::now();
    auto checks = asio::co_spawn(io, health(loopback_client(), relay.url("/health"), flooding), asio::use_future);
    std::vector<std::future<int>> floods;
    for (int w = 0; w < workers; ++w) {
      floods.push_back(asio::co_spawn(io, flood(loopback_client(), relay.url("/v1/envelopes"), std::move(bodies[w])),
                                      asio::use_future));
    }
    int accepted = 0;
    bool timed_out = false;
    for (auto& f : floods) {
      if (f.wait_until(started + kCaseLimit) != std::future_status::ready) {
        timed_out = true;
        continue;
      }
      accepted += f.get();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    flooding = false;
    if (checks.wait_for(kCaseLimit) != std::future_status::ready) timed_out = true;
    state.SetIterationTime(seconds);
    if (timed_out) {
      state.SkipWithError("the flood did not finish in time");
      continue;
    }
    const auto [answered, slowest_ms] = checks.get();
    state.counters["sends_per_s"] = accepted / seconds;
    state.counters["health_answers"] = answered;
    state.counters["slowest_health_ms"] = slowest_ms;
    if (accepted != workers * per_worker) state.SkipWithError("a send was refused");
    if (answered <= 0) state.SkipWithError("/health stopped answering during the flood");
  }
}
BENCHMARK(BM_SendFloodWithHealth)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Console output as usual, and a failing exit status when any case failed.
class FailureAwareReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.error_occurred) failed_ = true;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  bool failed() const { return failed_; }

 private:
  bool failed_ = false;
};

}  // namespace
}  // namespace quorvane::relay

int main(int argc, char** argv) {
  // As the program does, so memory figures after a flood are the program's.
  quorvane::net::map_large_blocks_apart();
  quorvane::net::raise_descriptor_limit();
  benchmark::Initialize(&argc, argv);
  quorvane::relay::FailureAwareReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.failed() ? 1 : 0;
}
