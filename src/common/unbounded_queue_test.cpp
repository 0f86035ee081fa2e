/*
 * Exercises the unbounded queue through its public calls: item order, closing, failed sends, and
 * the one-shot waiter that stands in for an async run time. The single-threaded tests use a call
 * counter as the waiter, so they can tell exactly which send or drop fired it. The last test runs
 * the full consumer loop against real threads: drain, check for closure, arm, sleep. Handles are
 * dropped on purpose by moving them into a local inside a short block, which ends their life at a
 * known point.
 */
#include "common/unbounded_queue.hpp"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quorvane {
namespace {

TEST(UnboundedQueue, DeliversInOrderFromSeveralSenders) {
  auto [tx, rx] = make_unbounded_queue<int>();
  UnboundedSender<int> second = tx;
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(second.send(2));
  EXPECT_TRUE(tx.send(3));
  std::vector<int> got;
  while (auto item = rx.try_receive()) {
    got.push_back(*item);
  }
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(rx.ready());
  EXPECT_FALSE(rx.closed());
}

TEST(UnboundedQueue, ClosesOnlyWhenEverySenderIsGoneAndItemsAreTaken) {
  auto [tx, rx] = make_unbounded_queue<std::string>();
  // Held through a pointer so that the test picks the moment this sender dies; the count goes from
  // 2 to 1 when `tx` is moved away and to 0 at `reset`.
  auto copy = std::make_unique<UnboundedSender<std::string>>(tx);
  ASSERT_TRUE(copy->send("left behind"));
  { auto gone = std::move(tx); }
  EXPECT_FALSE(rx.closed()) << "a copy is still alive";
  copy.reset();
  EXPECT_FALSE(rx.closed()) << "an item is still queued";
  EXPECT_TRUE(rx.ready());
  EXPECT_EQ(rx.try_receive(), "left behind");
  EXPECT_TRUE(rx.closed());
  EXPECT_TRUE(rx.ready()) << "a closed queue is ready, so a waiter never hangs on it";
  EXPECT_EQ(rx.try_receive(), std::nullopt);
}

TEST(UnboundedQueue, SendFailsAndDropsTheValueOnceTheReceiverIsGone) {
  // Shared pointers make dropping visible: a use count back at 1 shows that the queue holds no
  // copy of the item.
  auto [tx, rx] = make_unbounded_queue<std::shared_ptr<int>>();
  auto queued = std::make_shared<int>(1);
  ASSERT_TRUE(tx.send(queued));
  EXPECT_FALSE(tx.receiver_gone());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.receiver_gone());
  EXPECT_EQ(queued.use_count(), 1) << "items still queued are dropped with the receiver";
  auto late = std::make_shared<int>(2);
  EXPECT_FALSE(tx.send(late));
  EXPECT_EQ(late.use_count(), 1);
}

TEST(UnboundedQueue, WaiterIsArmedOnlyWhenNothingIsReady) {
  auto [tx, rx] = make_unbounded_queue<int>();
  int calls = 0;
  EXPECT_TRUE(rx.on_ready([&] { ++calls; }));
  EXPECT_TRUE(tx.send(7));
  // The first send took the waiter out of the state, so this one finds none to call.
  EXPECT_TRUE(tx.send(8));
  EXPECT_EQ(calls, 1) << "a waiter is called once";
  EXPECT_FALSE(rx.on_ready([&] { ++calls; })) << "items are queued already";
  EXPECT_EQ(calls, 1);
}

TEST(UnboundedQueue, CancelledWaiterIsNeverCalled) {
  auto [tx, rx] = make_unbounded_queue<int>();
  int calls = 0;
  ASSERT_TRUE(rx.on_ready([&] { ++calls; }));
  rx.cancel_wait();
  EXPECT_TRUE(tx.send(1));
  EXPECT_EQ(calls, 0);
}

TEST(UnboundedQueue, DroppingTheLastSenderWakesTheWaiter) {
  auto [tx, rx] = make_unbounded_queue<int>();
  UnboundedSender<int> copy = tx;
  int calls = 0;
  ASSERT_TRUE(rx.on_ready([&] { ++calls; }));
  { auto gone = std::move(tx); }
  // One of two senders is gone, so the queue is still open and the waiter stays armed.
  EXPECT_EQ(calls, 0);
  { auto gone = std::move(copy); }
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(rx.closed());
}

TEST(UnboundedQueue, ProducersOnOtherThreadsWakeTheConsumer) {
  auto [tx, rx] = make_unbounded_queue<int>();
  constexpr int kPerThread = 500;
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    // The init-capture copies the sender, so each thread owns one; the queue can close only after
    // all four copies and `tx` itself are gone.
    producers.emplace_back([sender = tx, t]() mutable {
      for (int i = 0; i < kPerThread; ++i) {
        sender.send(t * kPerThread + i);
      }
    });
  }
  { auto gone = std::move(tx); }
  // Starts at -1 because the first item of thread 0 is 0 and must still compare greater.
  std::vector<int> last_of(4, -1);
  int received = 0;
  std::mutex m;
  std::condition_variable cv;
  bool woken = false;
  for (;;) {
    while (auto item = rx.try_receive()) {
      // Values encode their producer: thread 2 sends 1000 to 1499, so 1203 / 500 gives 2.
      const int thread = *item / kPerThread;
      EXPECT_GT(*item, last_of[thread]) << "each producer's items keep their order";
      last_of[thread] = *item;
      ++received;
    }
    if (rx.closed()) {
      break;
    }
    {
      // Must come before arming: a producer may call the waiter as soon as `on_ready` returns, and
      // clearing the flag after that would lose the wake-up.
      std::lock_guard lock(m);
      woken = false;
    }
    // A false return means an item or the closure arrived since the drain, so the loop goes round
    // again without sleeping.
    if (rx.on_ready([&] {
          std::lock_guard lock(m);
          woken = true;
          cv.notify_one();
        })) {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return woken; });
    }
  }
  for (auto& p : producers) {
    p.join();
  }
  EXPECT_EQ(received, 4 * kPerThread);
}

}  // namespace
}  // namespace quorvane
