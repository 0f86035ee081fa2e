#include "net/async_wait.hpp"

#include <cassert>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvane::net {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// One pending wait. The wake-up may come from any thread and may race with a
// cancellation; whichever takes the handler first completes it, on the
// handler's own executor.
template <class Handler, class Executor, class WorkExecutor>
struct PendingWait : std::enable_shared_from_this<PendingWait<Handler, Executor, WorkExecutor>> {
  PendingWait(Handler h, Executor ex, WorkExecutor w, std::function<void()> d)
      : handler(std::move(h)), executor(std::move(ex)), work(std::move(w)), disarm(std::move(d)) {}

  std::mutex mutex;
  std::optional<Handler> handler;
  Executor executor;
  std::optional<WorkExecutor> work;  // keeps the run time busy while we wait
  std::function<void()> disarm;

  void complete(error_code ec) {
    std::optional<Handler> taken;
    std::optional<WorkExecutor> work_taken;
    {
      std::lock_guard lock(mutex);
      if (!handler) {
        return;
      }
      taken.emplace(std::move(*handler));
      handler.reset();
      work_taken = std::move(work);
      work.reset();
    }
    asio::post(executor, [h = std::move(*taken), w = std::move(work_taken), ec]() mutable {
      asio::get_associated_cancellation_slot(h).clear();
      std::move(h)(ec);
    });
  }

  bool pending() {
    std::lock_guard lock(mutex);
    return handler.has_value();
  }
};

template <class Handler>
void start_wait(Handler handler, const asio::any_io_executor& fallback,
                const std::function<bool(std::function<void()>)>& arm, std::function<void()> disarm) {
  auto executor = asio::get_associated_executor(handler, fallback);
  auto work = asio::prefer(executor, asio::execution::outstanding_work.tracked);
  auto slot = asio::get_associated_cancellation_slot(handler);
  using Wait = PendingWait<Handler, decltype(executor), decltype(work)>;
  auto wait = std::make_shared<Wait>(std::move(handler), std::move(executor), std::move(work), std::move(disarm));
  if (slot.is_connected()) {
    slot.assign([wait](asio::cancellation_type) {
      if (wait->pending()) {
        wait->disarm();
        wait->complete(asio::error::operation_aborted);
      }
    });
  }
  if (!arm([wait] { wait->complete(error_code{}); })) {
    wait->complete(error_code{});
  }
}

}  // namespace

asio::awaitable<void> wait_until_ready(std::function<bool(std::function<void()>)> arm, std::function<void()> disarm) {
  const auto fallback = co_await asio::this_coro::executor;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
      [&](auto handler) { start_wait(std::move(handler), fallback, arm, disarm); }, asio::use_awaitable);
}

WaitSource deadline_source(std::chrono::steady_clock::time_point deadline) {
  return WaitSource{[deadline] { return std::chrono::steady_clock::now() >= deadline; },
                    [deadline]() -> asio::awaitable<void> {
                      asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
                      co_await timer.async_wait(asio::use_awaitable);
                    }};
}

namespace {

// One race of `wait_first`, run on a strand of its own: the group's launch,
// the waits, their cancellations and the group's completion must not overlap
// on a run time of several threads, or one frees what another still uses (the
// group reads its range after starting waits that may already have finished).
asio::awaitable<void> race(const std::vector<WaitSource>& sources) {
  const auto strand = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(strand, sources.front().wait(), asio::deferred));
  std::vector<Op> waits;
  waits.reserve(sources.size());
  for (const auto& source : sources) {
    waits.push_back(asio::co_spawn(strand, source.wait(), asio::deferred));
  }
  // The first wait to finish cancels the others.
  co_await asio::experimental::make_parallel_group(std::move(waits))
      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
}

}  // namespace

asio::awaitable<std::size_t> wait_first(const std::vector<WaitSource>& sources, std::minstd_rand& random) {
  assert(!sources.empty());
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    std::vector<std::size_t> ready;
    for (std::size_t i = 0; i < sources.size(); ++i) {
      if (sources[i].ready()) {
        ready.push_back(i);
      }
    }
    if (!ready.empty()) {
      std::uniform_int_distribution<std::size_t> pick(0, ready.size() - 1);
      co_return ready[pick(random)];
    }
    // Readiness is asked anew once a source may have become ready.
    co_await asio::co_spawn(asio::make_strand(executor), race(sources), asio::use_awaitable);
  }
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace quorvane::net
