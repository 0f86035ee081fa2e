#include "relay/database_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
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

// Jobs waiting together run in one batch: one begin, one commit, and every
// answer only after the commit; a failed commit answers its error instead.
TEST(DatabaseCall, WaitingJobsShareOneCommitAndAnswerAfterIt) {
  struct Log {
    std::mutex mutex;
    std::vector<std::string> events;
    void add(std::string event) {
      const std::scoped_lock lock(mutex);
      events.push_back(std::move(event));
    }
  };
  for (const bool commit_fails : {false, true}) {
    auto log = std::make_shared<Log>();
    std::promise<void> hold;
    auto held = hold.get_future().share();
    std::promise<void> entered;
    boost::asio::io_context context;
    std::vector<std::future<sqlite::Result<int>>> answers;
    {
      WriteBatching batching{
          .begin = [log] { log->add("begin"); return sqlite::Result<void>{}; },
          .commit = [log, commit_fails]() -> sqlite::Result<void> {
            log->add("commit");
            if (commit_fails) return std::unexpected(sqlite::SqliteError{.code = SQLITE_IOERR, .message = "disk I/O error"});
            return {};
          },
          .max_jobs = 16};
      DatabaseThread database(std::move(batching));
      database.post([held, &entered] {
        entered.set_value();
        held.wait();  // the others gather behind this one
      });
      entered.get_future().wait();
      for (int i = 0; i < 3; ++i) {
        // Parameters, not captures: the coroutine outlives this lambda.
        auto task = [](DatabaseThread& thread, std::shared_ptr<Log> events,
                       int index) -> boost::asio::awaitable<sqlite::Result<int>> {
          auto job = [events, index] {
            events->add("run " + std::to_string(index));
            return sqlite::Result<int>(index);
          };
          auto answer = co_await on_database(thread, std::move(job));
          events->add("answered " + std::to_string(index));
          co_return answer;
        };
        answers.push_back(boost::asio::co_spawn(context, task(database, log, i), boost::asio::use_future));
      }
      context.poll();  // the three jobs are posted
      hold.set_value();
    }
    context.run();
    const std::vector<std::string> expected = {"begin",    "commit",     "begin",      "run 0",      "run 1",
                                               "run 2",    "commit",     "answered 0", "answered 1", "answered 2"};
    EXPECT_EQ(log->events, expected);
    for (int i = 0; i < 3; ++i) {
      const auto answer = answers[static_cast<std::size_t>(i)].get();
      EXPECT_EQ(answer.has_value(), !commit_fails);
    }
  }
}

}  // namespace
}  // namespace quorvane::relay
