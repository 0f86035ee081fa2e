#pragma once
// Awaiting a database job from a coroutine: the job runs on the relay's
// database thread and the coroutine resumes on its own executor with the
// result. For the relay's network sources only (it brings in Asio).

#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay/database_thread.hpp"

namespace quorvane::relay {

// Runs `job()` on `thread` and answers its result. `job` must not throw and
// must not capture anything whose last owner could be the coroutine. Pass a
// named job (`co_await on_database(thread, std::move(job))`): g++ 12
// destroys a lambda temporary written inside the co_await expression wrongly.
template <class Job>
boost::asio::awaitable<std::invoke_result_t<Job&>> on_database(DatabaseThread& thread, Job job) {
  using Result = std::invoke_result_t<Job&>;
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(Result)>(
      [&thread](auto handler, Job work) {
        thread.post([handler = std::move(handler), work = std::move(work)]() mutable {
          Result result = work();
          auto executor = boost::asio::get_associated_executor(handler);
          boost::asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
      },
      boost::asio::use_awaitable, std::move(job));
}

}  // namespace quorvane::relay
