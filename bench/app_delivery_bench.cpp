// End-to-end delivery between two programs' cores on loopback: from Ann's
// send call (encrypting and storing the message, then handing it to a road)
// to Bob's "quorvane://message" event (stored in his vault). Messages per
// second and the latency percentiles are reported as counters.
//
//   build/default/bench/app_delivery_bench [--benchmark_filter=BM_CatchUpAfterAWeekendAway]

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/embedded_relay.hpp"
#include "app/running_application.hpp"
#include "common/json/codec.hpp"
#include "net/lan_client.hpp"
#include "relay/relay_server.hpp"
#include "store/outgoing_messages.hpp"
#include "bench_program.hpp"
#include "loopback_settings.hpp"

namespace {

using namespace quorvane;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kMessages = 1'000;
// The relay keeps what Bob has not acknowledged and may refuse a sender
// more than 250 unacknowledged envelopes to one recipient, so Ann keeps at
// most this many in flight: the rate measured is the one the road sustains.
constexpr std::size_t kRelayWindow = 200;
// The LAN node keeps at most 64 envelopes waiting to be stored and answers
// 429 beyond; Ann keeps fewer than that unstored, and as many requests open.
constexpr std::size_t kLanWindow = 48;

// Bob's page: the time each message text arrived.
class ArrivalClock final : public app::EventEmitter {
 public:
  void emit(std::string_view name, std::string payload) noexcept override {
    if (name != app::event::kMessage) return;
    const auto now = Clock::now();
    auto message = json::from_text<store::StoredMessage>(payload);
    if (!message) return;
    std::lock_guard lock(mutex_);
    arrived_.emplace(message->text, now);
    changed_.notify_all();
  }
  bool wait_for(std::size_t count, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return arrived_.size() >= count; });
  }
  std::map<std::string, Clock::time_point> arrivals() {
    std::lock_guard lock(mutex_);
    return arrived_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Clock::time_point> arrived_;
};

// Ann's page: counts how often her network status changed (each lost
// and each regained relay session changes it).
class NetworkChanges final : public app::EventEmitter {
 public:
  void emit(std::string_view name, std::string) noexcept override {
    if (name == app::event::kNetworkChanged) ++count_;
  }
  int count() const { return count_.load(); }

 private:
  std::atomic<int> count_{0};
};

// A program that also seals texts itself, to put them on a road directly.
struct Core : bench::BenchProgram {
  using BenchProgram::BenchProgram;

  crypto::WireEnvelope encrypt(const std::string& to, const std::string& text) {
    auto vault = state().vault->lock();
    return store::encrypt_outgoing_dm_rich(**vault, to, text, std::nullopt, std::nullopt, "relay")->envelope.value();
  }
};

void report(benchmark::State& state, const std::map<std::string, Clock::time_point>& sent,
            const std::map<std::string, Clock::time_point>& arrived) {
  std::vector<double> latencies_ms;
  Clock::time_point first = Clock::time_point::max();
  Clock::time_point last = Clock::time_point::min();
  for (const auto& [text, at] : sent) {
    auto found = arrived.find(text);
    if (found == arrived.end()) continue;
    latencies_ms.push_back(std::chrono::duration<double, std::milli>(found->second - at).count());
    first = std::min(first, at);
    last = std::max(last, found->second);
  }
  std::sort(latencies_ms.begin(), latencies_ms.end());
  if (latencies_ms.empty()) {
    state.SkipWithError("nothing arrived");
    return;
  }
  const auto at = [&](double q) { return latencies_ms[static_cast<std::size_t>(q * (latencies_ms.size() - 1))]; };
  state.counters["delivered"] = static_cast<double>(latencies_ms.size());
  state.counters["msgs_per_s"] = latencies_ms.size() / std::chrono::duration<double>(last - first).count();
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  // A stall shows as one long pause between two arrivals.
  std::vector<Clock::time_point> times;
  for (const auto& [text, at_time] : arrived) times.push_back(at_time);
  std::sort(times.begin(), times.end());
  double longest_pause_ms = 0;
  for (std::size_t i = 1; i < times.size(); ++i) {
    longest_pause_ms = std::max(longest_pause_ms, std::chrono::duration<double, std::milli>(times[i] - times[i - 1]).count());
  }
  state.counters["longest_pause_ms"] = longest_pause_ms;
}

// Starts the in-app relay of `host` on 127.0.0.1; answers its address.
std::string start_relay_in(Core& host) {
  auto urls = app::start_embedded_relay_server(host.state(), host.app().executor(), 0, std::nullopt,
                                               app::EmbeddedRelaySettings{.bind_host = "127.0.0.1"});
  if (!urls) throw std::runtime_error("the in-app relay did not start: " + urls.error());
  return urls->loopback_url;
}

// Ann hands every message to her live relay connection as fast as she can
// encrypt it; Bob's live connection takes them from the in-app relay.
void BM_ThroughTheInAppRelay(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto arrivals = std::make_shared<ArrivalClock>();
    Core host("host", std::make_shared<NetworkChanges>());
    const std::string relay_url = start_relay_in(host);
    auto ann_network = std::make_shared<NetworkChanges>();
    Core ann("ann", ann_network);
    Core bob("bob", arrivals);
    for (Core* core : {&ann, &bob}) core->use_relay(relay_url);
    ann.knows(bob);
    bob.knows(ann);
    ann.sync();
    bob.sync();
    while (!ann.state().is_relay_ws_connected() || !bob.state().is_relay_ws_connected()) {
      std::this_thread::sleep_for(1ms);
    }
    state.ResumeTiming();

    std::map<std::string, Clock::time_point> sent;
    for (std::size_t i = 0; i < kMessages; ++i) {
      if (i >= kRelayWindow) arrivals->wait_for(i - kRelayWindow + 1, 10s);
      const std::string text = "m" + std::to_string(i);
      sent.emplace(text, Clock::now());
      ann.state().send_live_ws_envelope(ann.encrypt(bob.id(), text));
    }
    arrivals->wait_for(kMessages, 60s);
    state.PauseTiming();
    report(state, sent, arrivals->arrivals());
    // Above 2 (one run, one connect): Ann's session was lost and regained.
    state.counters["ann_network_changes"] = ann_network->count();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ThroughTheInAppRelay)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Bob was away while Ann, Cat and Dan each wrote him 200 messages, all
// waiting at the in-app relay: the time from his program starting its roads
// until the last of the 600 is stored and shown.
void BM_CatchUpAfterAWeekendAway(benchmark::State& state) {
  constexpr int kPerFriend = 200;
  for (auto _ : state) {
    state.PauseTiming();
    auto arrivals = std::make_shared<ArrivalClock>();
    Core host("host", std::make_shared<NetworkChanges>());
    const std::string relay_url = start_relay_in(host);
    relay::BlindRelayState relay_state = (**host.state().embedded_relay.lock())->state();
    Core bob("bob", arrivals);
    bob.use_relay(relay_url);
    std::vector<std::unique_ptr<Core>> friends;
    for (const char* name : {"ann", "cat", "dan"}) {
      auto& sender = friends.emplace_back(std::make_unique<Core>(name, std::make_shared<NetworkChanges>()));
      sender->use_relay(relay_url);
      sender->knows(bob);
      bob.knows(*sender);
      sender->sync();
    }
    for (const auto& sender : friends) {
      while (!sender->state().is_relay_ws_connected()) std::this_thread::sleep_for(1ms);
      for (int n = 0; n < kPerFriend; ++n) {
        sender->state().send_live_ws_envelope(sender->encrypt(bob.id(), sender->id() + " " + std::to_string(n)));
      }
    }
    const std::uint64_t total = friends.size() * kPerFriend;
    const auto queued_by = Clock::now() + 60s;
    while (relay_state.count_pending_envelopes(bob.id()).value_or(0) < total && Clock::now() < queued_by) {
      std::this_thread::sleep_for(1ms);
    }
    state.ResumeTiming();

    const auto started = Clock::now();
    bob.sync();
    const bool whole = arrivals->wait_for(total, 120s);
    const auto took = Clock::now() - started;
    state.PauseTiming();
    state.counters["delivered"] = static_cast<double>(arrivals->arrivals().size());
    state.counters["catch_up_ms"] = std::chrono::duration<double, std::milli>(took).count();
    if (!whole) state.SkipWithError("not every message arrived");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CatchUpAfterAWeekendAway)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Ann posts every message to Bob's LAN node, one request after another.
void BM_OverTheLan(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto arrivals = std::make_shared<ArrivalClock>();
    Core ann("ann", std::make_shared<NetworkChanges>());
    Core bob("bob", arrivals);
    ann.knows(bob);
    bob.knows(ann);
    bob.sync();
    std::uint16_t port = 0;
    if (auto node = bob.state().lan_node.lock(); node && **node) port = (**node)->http_port;
    const std::string endpoint = "http://127.0.0.1:" + std::to_string(port);
    const auto identity = (*ann.state().vault->lock())->require_unlocked().value()->identity;
    state.ResumeTiming();

    std::map<std::string, Clock::time_point> sent;
    std::deque<std::future<net::NetResult<void>>> in_flight;
    std::size_t refused = 0;
    std::string first_refusal;
    const auto settle = [&] {
      auto answer = in_flight.front().get();
      in_flight.pop_front();
      if (!answer && refused++ == 0) first_refusal = answer.error().to_string();
    };
    for (std::size_t i = 0; i < kMessages; ++i) {
      if (in_flight.size() >= kLanWindow) settle();
      if (i >= kLanWindow) arrivals->wait_for(i - kLanWindow + 1, 10s);
      const std::string text = "m" + std::to_string(i);
      sent.emplace(text, Clock::now());
      in_flight.push_back(boost::asio::co_spawn(
          ann.app().executor(), net::send_direct_lan_envelope(endpoint, identity, ann.encrypt(bob.id(), text)),
          boost::asio::use_future));
    }
    while (!in_flight.empty()) settle();
    arrivals->wait_for(kMessages - refused, 60s);
    state.PauseTiming();
    report(state, sent, arrivals->arrivals());
    state.counters["refused"] = static_cast<double>(refused);
    if (refused > 0) state.SetLabel("first refusal: " + first_refusal);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OverTheLan)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
