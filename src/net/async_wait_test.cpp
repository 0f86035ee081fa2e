/*
 * Tests the coroutine waits on real queues, watch values and timers. A wait only reports that a
 * source is ready, so the tests take the item themselves afterwards and can tell a lost item from
 * a late wake-up. Most cases run one coroutine on a single thread under a time limit; the last one
 * shares a run time between four threads to make wake-ups and cancellations collide.
 */
#include "net/async_wait.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "common/unbounded_queue.hpp"
#include "common/watch.hpp"

namespace quorvane::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Runs `body` to completion on a fresh run time; the test fails on an exception.
template <class F>
void run_coroutine(F body) {
  asio::io_context io;
  bool finished = false;
  // `body` must stay alive until the run ends, because a lambda coroutine reaches its captures
  // through the closure object. An exception rethrown here leaves `run_for` and fails the test.
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    finished = true;
    if (e) {
      std::rethrow_exception(e);
    }
  });
  // Returns as soon as no work is left; the full ten seconds pass only when a wait hangs, and
  // `finished` is then still false.
  io.run_for(10s);
  EXPECT_TRUE(finished);
}

TEST(AsyncWait, QueueItemFromAnotherThreadEndsTheWait) {
  auto [tx, rx] = make_unbounded_queue<std::string>();
  std::thread producer;
  run_coroutine([&, &tx = tx, &rx = rx]() -> asio::awaitable<void> {
    // The item may arrive before or after the wait is armed, and the wait must end either way.
    producer = std::thread([&tx] { tx.send("hello"); });
    co_await wait_until_ready(rx);
    EXPECT_EQ(rx.try_receive(), "hello");
  });
  producer.join();
}

TEST(AsyncWait, WatchChangeAndGoneSenderEndTheWait) {
  auto [tx, rx] = make_watch(false);
  run_coroutine([&, &tx = tx, &rx = rx]() -> asio::awaitable<void> {
    tx.send(true);
    co_await wait_until_ready(rx);
    // Without this the change already read would still count as unseen, and the second wait would
    // end without the sender being gone.
    rx.mark_seen();
    EXPECT_TRUE(rx.current());
    { auto gone = std::move(tx); }
    // The sender was moved into the inner block and died at its closing brace, which is the only
    // thing that can end this wait.
    co_await wait_until_ready(rx);
    EXPECT_TRUE(rx.sender_gone());
  });
}

TEST(AsyncWait, CancelledWaitLeavesTheItemInTheQueue) {
  auto [tx, rx] = make_unbounded_queue<int>();
  run_coroutine([&, &tx = tx, &rx = rx]() -> asio::awaitable<void> {
    // The operator cancels the losing wait; index 1 stands for its right-hand side, the timer.
    auto first = co_await (wait_until_ready(rx) || sleep_for(1ms));
    EXPECT_EQ(first.index(), 1u) << "the timer wins while the queue is empty";
    tx.send(5);  // must not wake the cancelled wait
    EXPECT_EQ(rx.try_receive(), 5);
    tx.send(6);
    co_await wait_until_ready(rx);
    EXPECT_EQ(rx.try_receive(), 6);
  });
}

TEST(AsyncWait, WaitFirstReturnsTheSourceThatBecameReady) {
  auto [stop_tx, stop_rx] = make_watch(false);
  auto [tx, rx] = make_unbounded_queue<int>();
  std::minstd_rand random(1);
  run_coroutine([&, &tx = tx, &rx = rx, &stop_rx = stop_rx]() -> asio::awaitable<void> {
    // Too far off to pass during the test. The race returns only once its cancelled waits have
    // ended, so a timer that ignored cancellation would run into the time limit.
    const auto far = std::chrono::steady_clock::now() + 1h;
    const std::vector<WaitSource> sources{change_source(stop_rx), ready_source(rx), deadline_source(far)};
    asio::steady_timer later(co_await asio::this_coro::executor, 2ms);
    later.async_wait([&tx](auto) { tx.send(1); });
    EXPECT_EQ(co_await wait_first(sources, random), 1u);
    EXPECT_EQ(rx.try_receive(), 1);
    // The queue was emptied just above, so only the deadline at index 1 can become ready.
    const std::vector<WaitSource> with_deadline{ready_source(rx),
                                                deadline_source(std::chrono::steady_clock::now() + 2ms)};
    EXPECT_EQ(co_await wait_first(with_deadline, random), 1u);
  });
}

TEST(AsyncWait, WaitFirstPicksAmongReadySourcesAtRandom) {
  auto [tx, rx] = make_unbounded_queue<int>();
  std::minstd_rand random(7);
  int picked_queue = 0;
  run_coroutine([&, &tx = tx, &rx = rx]() -> asio::awaitable<void> {
    tx.send(1);
    // The item is never taken and the deadline has already passed, so both sources are ready in
    // every round.
    const std::vector<WaitSource> sources{ready_source(rx), deadline_source(std::chrono::steady_clock::now())};
    for (int i = 0; i < 200; ++i) {
      picked_queue += (co_await wait_first(sources, random) == 0) ? 1 : 0;
    }
  });
  // An even choice gives about 100 of 200 with a deviation of about 7, so these wide bounds fail
  // only for a clear bias; always taking the first ready source would give 200.
  EXPECT_GT(picked_queue, 20);
  EXPECT_LT(picked_queue, 180);
}

// The waits of a race run on several threads of one run time, and the two
// sources wake at once from threads of their own, round after round, so that
// one wait's cancellation meets the other's completion; the sanitizers catch
// any part of the race that one thread frees while another still uses it.
TEST(AsyncWait, WaitFirstOnAManyThreadedRunTimeTakesEveryItemOnce) {
  constexpr int kRounds = 4000;
  auto [a_tx, a_rx] = make_unbounded_queue<int>();
  auto [b_tx, b_rx] = make_unbounded_queue<int>();
  asio::io_context io;
  std::atomic<int> rounds_taken = 0;
  std::atomic<bool> finished = false;
  asio::co_spawn(
      io,
      [&, &a_rx = a_rx, &b_rx = b_rx]() -> asio::awaitable<void> {
        std::minstd_rand random(3);
        const std::vector<WaitSource> sources{ready_source(a_rx), ready_source(b_rx)};
        int taken = 0;
        while (taken < 2 * kRounds) {
          auto& queue = co_await wait_first(sources, random) == 0 ? a_rx : b_rx;
          // Counts only items really received. Each round has two, one per queue, so the second
          // item makes `rounds_taken` 1 and lets both feeders send round 1.
          if (queue.try_receive() && ++taken % 2 == 0) {
            rounds_taken = taken / 2;
          }
        }
      },
      [&](std::exception_ptr e) {
        finished = true;
        if (e) {
          std::rethrow_exception(e);
        }
      });
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&io] { io.run(); });
  }
  const auto feed = [&](UnboundedSender<int>& tx) {
    for (int round = 0; round < kRounds; ++round) {
      // Round 0 goes out at once; each later round waits until both items of the one before are
      // taken, so the two sends fall close together. Checking `finished` lets the feeders leave if
      // the coroutine ends early.
      while (rounds_taken < round && !finished) {
        std::this_thread::yield();
      }
      tx.send(round);
    }
  };
  threads.emplace_back([&, &a_tx = a_tx] { feed(a_tx); });
  threads.emplace_back([&, &b_tx = b_tx] { feed(b_tx); });
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!finished && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  // After a timeout the feeders may still be waiting for a round that will not come; this must be
  // set before the joins or they would never return.
  finished = true;
  work.reset();
  io.stop();
  for (auto& thread : threads) thread.join();
  // An item lost in a race would leave its round incomplete and stop the feeders, so reaching the
  // full count means all 8000 items were taken.
  EXPECT_EQ(rounds_taken, kRounds);
}

}  // namespace
}  // namespace quorvane::net
