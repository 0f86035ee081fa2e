#include "relay/database_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "relay/database_call.hpp"

namespace quorvane::relay {
namespace {

TEST(DatabaseThread, RunsJobsOneAtATimeInPostingOrderAndDrainsOnDestruction) {
  std::vector<int> order;  // touched by the database thread only, read after it ended
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  {
    DatabaseThread thread;
    for (int i = 0; i < 200; ++i) {
      thread.post([&, i] {
        if (running.fetch_add(1) != 0) overlapped = true;
        order.push_back(i);
        running.fetch_sub(1);
      });
    }
  }
  ASSERT_EQ(order.size(), 200U);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  }
  EXPECT_FALSE(overlapped);
}

TEST(DatabaseThread, AThrowingJobDoesNotStopTheOthers) {
  std::promise<int> answered;
  {
    DatabaseThread thread;
    thread.post([] { throw std::runtime_error("disk"); });
    thread.post([&] { answered.set_value(7); });
  }
  EXPECT_EQ(answered.get_future().get(), 7);
}

TEST(DatabaseCall, RunsOffTheCallersThreadAndResumesOnIt) {
  boost::asio::io_context context;
  DatabaseThread database;
  const auto caller = std::this_thread::get_id();
  auto task = [&]() -> boost::asio::awaitable<bool> {
    auto job = [] { return std::this_thread::get_id(); };
    const auto ran_on = co_await on_database(database, std::move(job));
    co_return ran_on != caller && std::this_thread::get_id() == caller;
  };
  auto result = boost::asio::co_spawn(context, task(), boost::asio::use_future);
  context.run();
  EXPECT_TRUE(result.get());
}

}  // namespace
}  // namespace quorvane::relay
