#pragma once
// Test scaffolding for relay sessions and the listener: a run time on its own
// thread, the three queues of a connection, and bounded blocking reads of
// the event queue from the test thread.

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "crypto/identity.hpp"
#include "net/relay_connection.hpp"
#include "net/relay_timing.hpp"
#include "net/thread_pool.hpp"

namespace quorvane::net::testing {

// The next item of `queue`, or nothing when it stays empty for `limit` or closes.
template <class T>
std::optional<T> receive_within(UnboundedReceiver<T>& queue, std::chrono::milliseconds limit) {
  struct Wake {
    std::mutex mutex;
    std::condition_variable cv;
    bool woken = false;
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto item = queue.try_receive()) {
      return item;
    }
    if (queue.closed()) {
      return std::nullopt;
    }
    auto wake = std::make_shared<Wake>();
    if (!queue.on_ready([wake] {
          std::lock_guard lock(wake->mutex);
          wake->woken = true;
          wake->cv.notify_all();
        })) {
      continue;
    }
    std::unique_lock lock(wake->mutex);
    if (!wake->cv.wait_until(lock, deadline, [&] { return wake->woken; })) {
      lock.unlock();
      queue.cancel_wait();
      return queue.try_receive();
    }
  }
}

// Timings scaled down so that tests finish in milliseconds.
inline RelayTiming fast_timing() {
  using namespace std::chrono_literals;
  RelayTiming timing;
  timing.request_timeout = 2s;
  timing.challenge_timeout = 3s;  // tests of the time-out itself shorten it
  timing.ping_interval = 40ms;
  timing.ws_close_timeout = 200ms;
  timing.poll_delay_active = 15ms;
  timing.poll_delay_idle = 30ms;
  timing.poll_delay_long_idle = 60ms;
  timing.backoff_unit = 10ms;
  return timing;
}

inline RelayClientConfig fast_config() {
  RelayClientConfig config;
  config.timing = fast_timing();
  return config;
}

class SessionHarness {
  // The queues come first: the run time, declared after them, goes first
  // and takes any coroutine frame that still refers to them with it.
  std::pair<RelayEventSender, RelayEventReceiver> events_ = make_unbounded_queue<RelayConnectionEvent>();
  std::pair<RelayOutboundSender, RelayOutboundReceiver> outbound_ = make_unbounded_queue<RelayWsOutbound>();
  std::pair<ShutdownSender, ShutdownReceiver> shutdown_ = make_watch(false);

 public:
  crypto::IdentityKeyPair identity = crypto::IdentityKeyPair::generate();
  RelayEventSender& events_tx = events_.first;
  RelayEventReceiver& events_rx = events_.second;
  RelayOutboundSender& outbound_tx = outbound_.first;
  RelayOutboundReceiver& outbound_rx = outbound_.second;
  ShutdownSender& shutdown_tx = shutdown_.first;
  ShutdownReceiver& shutdown_rx = shutdown_.second;

  SessionHarness() = default;
  // Lets every session and listener on the run time end by itself (a
  // coroutine cut off mid-wait would leak its frame), within a bound.
  ~SessionHarness() {
    shutdown_tx.send(true);
    if (!pool_.ran_out_within(std::chrono::seconds(10))) {
      ADD_FAILURE() << "a session or listener did not end";
    }
    pool_.stop_and_join();
  }
  SessionHarness(const SessionHarness&) = delete;
  SessionHarness& operator=(const SessionHarness&) = delete;

  boost::asio::any_io_executor executor() { return pool_.executor(); }

  RelaySessionIo io() { return RelaySessionIo{identity, events_tx, outbound_rx, shutdown_rx}; }

  // Runs `make_session()` (an awaitable<SessionResult>) on a strand.
  template <class MakeSession>
  void start(MakeSession make_session) {
    result_ = boost::asio::co_spawn(boost::asio::make_strand(pool_.context()), make_session(), boost::asio::use_future);
  }

  // The session's result, or nothing when it is still running after `limit`.
  std::optional<SessionResult> result_within(std::chrono::milliseconds limit) {
    if (!finished_within(limit)) {
      return std::nullopt;
    }
    if (!cached_) {
      cached_ = result_.get();
    }
    return cached_;
  }

  std::optional<RelayConnectionEvent> next_event(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return receive_within(events_rx, limit);
  }

 private:
  bool finished_within(std::chrono::milliseconds limit) {
    return cached_ || (result_.valid() && result_.wait_for(limit) == std::future_status::ready);
  }

  ThreadPool pool_{1};
  std::future<SessionResult> result_;
  std::optional<SessionResult> cached_;
};

}  // namespace quorvane::net::testing
