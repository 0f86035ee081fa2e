#pragma once
// Awaiting a database job from a coroutine: the job runs on the relay's
// database thread and the coroutine resumes on its own executor with the
// result, once the write batch holding the job is committed and on disk. A
// job that answers a sqlite::Result answers the commit's error instead when
// the commit failed, since its changes were rolled back with the batch. For
// the relay's network sources only (it brings in Asio).

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/sqlite.hpp"
#include "relay/database_thread.hpp"

namespace quorvane::relay {

namespace detail {

template <class T>
struct IsSqliteResult : std::false_type {};
template <class T>
struct IsSqliteResult<sqlite::Result<T>> : std::true_type {};

template <class Work, class Handler>
class AwaitedJob final : public DatabaseThread::Job {
 public:
  using Result = std::invoke_result_t<Work&>;
  AwaitedJob(Work work, Handler handler, bool answer_at_commit)
      : work_(std::move(work)), handler_(std::move(handler)), answer_at_commit_(answer_at_commit) {}

  void run() override { result_.emplace(work_()); }

  void committed(const sqlite::Result<void>& committed) override {
    if (answer_at_commit_) answer(committed);
  }

  void finish(const sqlite::Result<void>& durable) override {
    if (!answer_at_commit_) answer(durable);
  }

 private:
  void answer(const sqlite::Result<void>& batch) {
    if (!result_) {
      return;  // the work threw; the caller is abandoned like before
    }
    if constexpr (IsSqliteResult<Result>::value) {
      if (!batch && *result_) {
        result_.emplace(std::unexpected(batch.error()));
      }
    }
    auto executor = boost::asio::get_associated_executor(handler_);
    boost::asio::post(executor, [handler = std::move(handler_), result = std::move(*result_)]() mutable {
      std::move(handler)(std::move(result));
    });
  }

  Work work_;
  Handler handler_;
  bool answer_at_commit_;
  std::optional<Result> result_;
};

template <class Job>
boost::asio::awaitable<std::invoke_result_t<Job&>> await_on_database(DatabaseThread& thread, Job job,
                                                                    bool answer_at_commit) {
  using Result = std::invoke_result_t<Job&>;
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(Result)>(
      [&thread, answer_at_commit](auto handler, Job work) {
        using Handler = decltype(handler);
        thread.post_job(
            std::make_unique<AwaitedJob<Job, Handler>>(std::move(work), std::move(handler), answer_at_commit));
      },
      boost::asio::use_awaitable, std::move(job));
}

}  // namespace detail

// Runs `job()` on `thread` and answers its result once it is durable. `job`
// must not throw and must not capture anything whose last owner could be
// the coroutine. Pass a named job (`co_await on_database(thread,
// std::move(job))`): g++ 12 destroys a lambda temporary written inside the
// co_await expression wrongly.
template <class Job>
boost::asio::awaitable<std::invoke_result_t<Job&>> on_database(DatabaseThread& thread, Job job) {
  return detail::await_on_database(thread, std::move(job), /*answer_at_commit=*/false);
}

// The same for a job that only reads: it answers once its batch is
// committed, without waiting for earlier writes to reach the disk.
template <class Job>
boost::asio::awaitable<std::invoke_result_t<Job&>> read_on_database(DatabaseThread& thread, Job job) {
  return detail::await_on_database(thread, std::move(job), /*answer_at_commit=*/true);
}

}  // namespace quorvane::relay
