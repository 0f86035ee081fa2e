/*
 * Checks in which order jobs run, commit, flush and answer, and on which thread. Promises hold a
 * job or a flush at a known point while the test looks at what has or has not happened yet. Where
 * a database lives in an inner scope, leaving it drains the queues and joins the threads, so the
 * results can be read afterwards. The coroutine tests drive an io_context by hand on the test's
 * own thread, so an answer arrives only when the test lets the context run.
 */
#include "relay/database_thread.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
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

using namespace std::chrono_literals;

TEST(DatabaseThread, RunsJobsOneAtATimeInPostingOrderAndDrainsOnDestruction) {
  std::vector<int> order;  // touched by the database thread only, read after it ended
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  {
    DatabaseThread thread;
    for (int i = 0; i < 200; ++i) {
      thread.post([&, i] {
        // fetch_add answers the value before the addition, so anything but 0 means that another
        // job is between its add and its sub.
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

// Ended while others still hold it (the relay's sessions): the call under
// way is answered before `end` returns, so its answer reaches a run time
// that still exists; a call made afterwards runs on its caller's thread.
TEST(DatabaseThread, EndingAnswersTheCallUnderWayAndLaterCallsRunAlone) {
  boost::asio::io_context context;
  auto database = std::make_shared<DatabaseThread>();
  std::promise<void> started;
  std::promise<void> release;
  auto task = [&]() -> boost::asio::awaitable<int> {
    auto job = [&, waiting = release.get_future().share()] {
      started.set_value();
      waiting.wait();
      return 7;
    };
    co_return co_await on_database(*database, std::move(job));
  };
  auto answer = boost::asio::co_spawn(context, task(), boost::asio::use_future);
  // Nothing of the coroutine runs until the context does; this takes it up to the co_await and
  // returns, as the job is still held.
  context.poll();  // the call is posted
  started.get_future().wait();
  // end joins the database thread, which is stuck in the held job, so it needs another thread
  // while this one stays free to release the job.
  auto ended = std::async(std::launch::async, [&] { database->end(); });
  EXPECT_EQ(ended.wait_for(20ms), std::future_status::timeout) << "the call under way is answered first";
  release.set_value();
  ended.get();
  EXPECT_GT(context.poll(), 0u) << "the answer was handed to the run time before the end";
  EXPECT_EQ(answer.get(), 7);

  std::thread::id ran_on;
  // post runs the job before it returns, on this thread, so a plain local can take the id without
  // a lock.
  database->post([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  // Finds the threads already joined and returns at once, as the destructor's own call will later.
  database->end();
}

// The exception is swallowed around the first job alone. Leaving the scope drains both jobs, so
// the second one's answer is ready when it is asked for.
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
    // Two separate checks: the job ran on another thread, and the code after the co_await is back
    // on the thread that runs the context.
    co_return ran_on != caller && std::this_thread::get_id() == caller;
  };
  auto result = boost::asio::co_spawn(context, task(), boost::asio::use_future);
  context.run();
  EXPECT_TRUE(result.get());
}

// Jobs waiting together run in one batch: one begin, one commit, and every
// answer only after the commit; a failed commit answers its error instead.
TEST(DatabaseCall, WaitingJobsShareOneCommitAndAnswerAfterIt) {
  // Written by the database thread and by the thread that runs the context, hence the mutex.
  struct Log {
    std::mutex mutex;
    std::vector<std::string> events;
    void add(std::string event) {
      const std::scoped_lock lock(mutex);
      events.push_back(std::move(event));
    }
  };
  // Both rounds expect the same events: a failed commit changes what is answered, not when.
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
          .commit = [log, commit_fails]() -> sqlite::Result<bool> {
            log->add("commit");
            if (commit_fails) return std::unexpected(sqlite::SqliteError{.code = SQLITE_IOERR, .message = "disk I/O error"});
            return true;
          },
          .flush = {},
          .max_jobs = 16};
      DatabaseThread database(std::move(batching));
      database.post([held, &entered] {
        entered.set_value();
        held.wait();  // the others gather behind this one
      });
      // Once this returns, the database thread has taken the blocking job as a batch of its own.
      // The three jobs posted next cannot join it and gather for the second batch, where max_jobs
      // 16 has room for all of them.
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
    // The database has ended by now, and its answers wait in the context. The coroutines resume
    // here without touching the database again.
    context.run();
    // The first begin and commit belong to the blocking job, which logs nothing itself.
    const std::vector<std::string> expected = {"begin",    "commit",     "begin",      "run 0",      "run 1",
                                               "run 2",    "commit",     "answered 0", "answered 1", "answered 2"};
    EXPECT_EQ(log->events, expected);
    for (int i = 0; i < 3; ++i) {
      const auto answer = answers[static_cast<std::size_t>(i)].get();
      // Each job produced its index, but after a failed commit AwaitedJob puts the commit's error
      // in its place.
      EXPECT_EQ(answer.has_value(), !commit_fails);
    }
  }
}

// With a flush, a batch that wrote is finished only after a flush that
// began after its commit, while the database thread goes on with the next
// batch; jobs are still finished in posting order, and a failed flush fails
// the batches that wrote, not the ones that only read.
TEST(DatabaseThread, BatchesThatWroteAreFinishedAfterAFlushWhileTheNextBatchRuns) {
  struct Log {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;
    void add(std::string event) {
      {
        const std::scoped_lock lock(mutex);
        events.push_back(std::move(event));
      }
      // Notified after the lock is released, so that a woken waiter does not run straight into a
      // held mutex.
      changed.notify_all();
    }
    bool has(const std::string& event) {
      const std::scoped_lock lock(mutex);
      return std::ranges::find(events, event) != events.end();
    }
    // Bounded, so that a missing event fails with its name instead of hanging. The ASSERT leaves
    // only this function; the test itself goes on.
    void wait_for(const std::string& event) {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return std::ranges::find(events, event) != events.end(); }))
          << event;
    }
  };
  // Logs each of its three steps under its label. A writer also sets the batch's flag, which the
  // commit below reports as a change.
  struct Recorded final : DatabaseThread::Job {
    Recorded(std::shared_ptr<Log> events, std::shared_ptr<std::atomic<bool>> wrote, std::string name, bool writes)
        : log(std::move(events)), batch_wrote(std::move(wrote)), label(std::move(name)), writer(writes) {}
    void run() override {
      if (writer) *batch_wrote = true;
      log->add("run " + label);
    }
    void committed(const sqlite::Result<void>&) override { log->add("committed " + label); }
    void finish(const sqlite::Result<void>& durable) override {
      log->add("finish " + label + (durable ? " ok" : " failed"));
    }
    std::shared_ptr<Log> log;
    std::shared_ptr<std::atomic<bool>> batch_wrote;
    std::string label;
    bool writer;
  };

  for (const bool first_flush_fails : {false, true}) {
    auto log = std::make_shared<Log>();
    auto wrote = std::make_shared<std::atomic<bool>>(false);
    std::promise<void> gate;
    auto opened = gate.get_future().share();
    auto flushes = std::make_shared<std::atomic<int>>(0);
    {
      // Batching without a real database: begin clears the flag, a writer sets it and commit
      // reports it. With max_jobs 1 each job is a batch of its own, so the flag speaks for exactly
      // one job.
      WriteBatching batching{
          .begin = [wrote] { *wrote = false; return sqlite::Result<void>{}; },
          .commit = [wrote]() -> sqlite::Result<bool> { return wrote->load(); },
          .flush = [log, opened, flushes, first_flush_fails]() -> sqlite::Result<void> {
            const int n = ++*flushes;
            log->add("flush " + std::to_string(n));
            // Flush 1 waits here until the gate opens; flush 2 starts after flush 1 has returned
            // and finds the gate open.
            opened.wait_for(10s);
            if (n == 1 && first_flush_fails) {
              return std::unexpected(sqlite::SqliteError{.code = SQLITE_IOERR_FSYNC, .message = "disk I/O error"});
            }
            return {};
          },
          .max_jobs = 1};
      DatabaseThread database(std::move(batching));
      auto post = [&](std::string name, bool writes) {
        database.post_job(std::make_unique<Recorded>(log, wrote, std::move(name), writes));
      };
      post("read alone", false);
      log->wait_for("finish read alone ok");  // nothing waited before it: no flush
      EXPECT_EQ(flushes->load(), 0);

      post("write 1", true);
      // Flush 1 has now taken write 1 alone, so what is posted next cannot be covered by it and
      // has to queue behind it.
      log->wait_for("flush 1");
      post("read 2", false);
      post("write 3", true);
      log->wait_for("committed write 3");  // the flush holds no one up
      EXPECT_FALSE(log->has("finish write 1 ok") || log->has("finish write 1 failed"));
      // The read needs no flush, but finishing it now would let it overtake write 1. It was handed
      // over before write 3 ran, so it is already waiting here.
      EXPECT_FALSE(log->has("finish read 2 ok"));
      gate.set_value();
    }
    std::vector<std::string> finished;
    // Both threads were joined when the scope closed, so the events are read without the lock.
    for (const auto& event : log->events) {
      if (event.starts_with("finish")) finished.push_back(event);
    }
    // With a failed first flush only write 1 fails: read 2 carries its own commit's outcome, and
    // write 3 that of the second flush.
    const std::vector<std::string> expected = {"finish read alone ok",
                                               first_flush_fails ? "finish write 1 failed" : "finish write 1 ok",
                                               "finish read 2 ok", "finish write 3 ok"};
    EXPECT_EQ(finished, expected);
    // Whether read 2 and write 3 are taken together or one after the other, only write 3 calls for
    // a flush, which makes two with the first.
    EXPECT_EQ(flushes->load(), 2);  // write 3 committed after the first flush began
  }
}

// While a flush is held up, a read answers once its batch is committed; a
// write's answer waits for the flush.
TEST(DatabaseCall, AReadAnswersWithoutWaitingForTheFlush) {
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  auto flush_started = std::make_shared<std::promise<void>>();
  auto writes = std::make_shared<std::atomic<bool>>(false);
  boost::asio::io_context context;
  WriteBatching batching{.begin = [writes] { *writes = false; return sqlite::Result<void>{}; },
                         .commit = [writes]() -> sqlite::Result<bool> { return writes->load(); },
                         .flush = [opened, flush_started]() -> sqlite::Result<void> {
                           // A promise can be set only once. That is enough here, since the single
                           // write is the only batch that needs a flush.
                           flush_started->set_value();
                           opened.wait_for(10s);  // bounded, should the test fail before opening it
                           return {};
                         },
                         .max_jobs = 1};
  // Declared after the context and so destroyed before it: answers posted while the queues drain
  // still find their executor.
  DatabaseThread database(std::move(batching));
  auto write = [writes] {
    *writes = true;
    return sqlite::Result<int>(1);
  };
  auto read = [] { return sqlite::Result<int>(2); };
  auto written = boost::asio::co_spawn(context, on_database(database, std::move(write)), boost::asio::use_future);
  // Without this turn of the context the write would never be posted, and the wait below would not
  // end.
  context.poll();
  flush_started->get_future().wait();
  // The read's batch still queues behind the held flush, but its answer is sent from committed, on
  // the database thread, and not from finish.
  auto was_read = boost::asio::co_spawn(context, read_on_database(database, std::move(read)), boost::asio::use_future);
  // Waiting on the future alone would get nowhere, since its value is set by a coroutine that
  // needs this thread to run the context. So the context runs in slices of at most 10 ms until the
  // value is there or 10 s have passed.
  auto answered = [&context](const auto& future) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (future.wait_for(0ms) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
      context.run_one_for(10ms);
    }
    return future.wait_for(0ms) == std::future_status::ready;
  };
  ASSERT_TRUE(answered(was_read));
  EXPECT_EQ(was_read.get().value_or(0), 2);
  // Lets an answer that came too early be delivered, so that the next check does not pass merely
  // because the context was idle.
  context.poll();
  EXPECT_NE(written.wait_for(0ms), std::future_status::ready);
  gate.set_value();
  ASSERT_TRUE(answered(written));
  EXPECT_EQ(written.get().value_or(0), 1);
}

}  // namespace
}  // namespace quorvane::relay
