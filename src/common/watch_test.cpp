/*
 * Pins down how the watch tracks changes: a publish counts even with an equal value, reading
 * leaves it pending, and a lost sender counts as a change for good. Waiters are plain counters
 * except in the last test, where a second thread publishes and a condition variable carries the
 * wake-up back.
 */
#include "common/watch.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace quorvane {
namespace {

TEST(Watch, InitialValueIsNotAChange) {
  auto [tx, rx] = make_watch(false);
  EXPECT_FALSE(rx.current());
  EXPECT_FALSE(rx.has_changed());
  EXPECT_FALSE(rx.sender_gone());
}

TEST(Watch, ReadingDoesNotMarkAChangeAsSeen) {
  auto [tx, rx] = make_watch(false);
  ASSERT_TRUE(tx.send(true));
  EXPECT_TRUE(rx.current());
  EXPECT_TRUE(rx.has_changed()) << "reading the value leaves the change pending";
  rx.mark_seen();
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(rx.current());
}

TEST(Watch, PublishingTheSameValueIsAChange) {
  auto [tx, rx] = make_watch(false);
  ASSERT_TRUE(tx.send(false));
  EXPECT_TRUE(rx.has_changed());
  EXPECT_FALSE(rx.current());
}

TEST(Watch, AGoneSenderStaysChangedAfterBeingSeen) {
  auto [tx, rx] = make_watch(false);
  int calls = 0;
  ASSERT_TRUE(rx.on_ready([&] { ++calls; }));
  { auto gone = std::move(tx); }
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(rx.sender_gone());
  rx.mark_seen();
  EXPECT_TRUE(rx.has_changed()) << "so that a waiting loop ends instead of hanging";
  EXPECT_FALSE(rx.on_ready([&] { ++calls; }));
  EXPECT_FALSE(rx.current()) << "the value stays what it was";
}

TEST(Watch, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = make_watch(0);
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.receiver_gone());
  EXPECT_FALSE(tx.send(1));
}

TEST(Watch, WaiterIsCalledOnceAndCanBeCancelled) {
  auto [tx, rx] = make_watch(0);
  int calls = 0;
  ASSERT_TRUE(rx.on_ready([&] { ++calls; }));
  tx.send(1);
  tx.send(2);
  EXPECT_EQ(calls, 1);
  // Needed before arming again: two changes are still unseen, and `on_ready` would refuse the
  // waiter.
  rx.mark_seen();
  ASSERT_TRUE(rx.on_ready([&] { ++calls; }));
  rx.cancel_wait();
  tx.send(3);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(rx.current(), 3);
}

TEST(Watch, ChangeFromAnotherThreadWakesTheReader) {
  auto [tx, rx] = make_watch(false);
  std::mutex m;
  std::condition_variable cv;
  bool woken = false;
  // Armed before the writer thread starts, so the change cannot come first and make `on_ready`
  // return false.
  ASSERT_TRUE(rx.on_ready([&] {
    std::lock_guard lock(m);
    woken = true;
    cv.notify_one();
  }));
  std::thread writer([&tx] { tx.send(true); });
  {
    std::unique_lock lock(m);
    // The predicate covers a writer that finishes before this wait begins; the flag is already set
    // then and no notification is needed.
    cv.wait(lock, [&] { return woken; });
  }
  writer.join();
  EXPECT_TRUE(rx.current());
}

}  // namespace
}  // namespace quorvane
