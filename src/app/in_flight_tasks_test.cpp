#include "app/in_flight_tasks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/thread_pool.hpp"

namespace quorvane::app {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Counts the tasks whose frames are gone, however they ended.
class EndedTasks {
 public:
  void one_ended() {
    std::lock_guard lock(mutex_);
    ++ended_;
    changed_.notify_all();
  }
  bool reach(int count, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return ended_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int ended_ = 0;
};

asio::awaitable<void> first_step() { co_return; }

// Takes a step of its own first (a cancelled coroutine refuses every step),
// then waits far longer than any test: only a cancellation ends it.
asio::awaitable<void> waits_for_an_hour(std::shared_ptr<EndedTasks> ended) {
  struct Counted {
    std::shared_ptr<EndedTasks> ended;
    ~Counted() { ended->one_ended(); }
  } counted{std::move(ended)};
  co_await first_step();
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  co_await timer.async_wait(asio::use_awaitable);
}

// An exit cancels the tasks while others are still being started: every one
// ends, none is missed, and none is cancelled before its first step in a way
// that ends the process.
TEST(InFlightTasks, TasksCancelledWhileTheyAreStartedAllEnd) {
  net::ThreadPool pool(4);
  constexpr int kRounds = 300;
  constexpr int kTasks = 20;
  for (int round = 0; round < kRounds; ++round) {
    InFlightTasks tasks;
    auto ended = std::make_shared<EndedTasks>();
    std::thread canceller([&] {
      std::this_thread::yield();
      tasks.cancel_all();
    });
    for (int i = 0; i < kTasks; ++i) {
      tasks.spawn(pool.executor(), waits_for_an_hour(ended));
    }
    canceller.join();
    ASSERT_TRUE(ended->reach(kTasks, 10s)) << "round " << round;
  }
}

TEST(InFlightTasks, ATaskSpawnedAfterTheExitIsCancelledAtItsFirstWait) {
  net::ThreadPool pool(2);
  InFlightTasks tasks;
  tasks.cancel_all();
  auto ended = std::make_shared<EndedTasks>();
  tasks.spawn(pool.executor(), waits_for_an_hour(ended));
  EXPECT_TRUE(ended->reach(1, 10s));
}

}  // namespace
}  // namespace quorvane::app
