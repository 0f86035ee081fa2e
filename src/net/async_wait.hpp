#pragma once
// Waiting on the run time for the queues and watch values of common/ and
// for deadlines, and waiting on the first of several such sources. Every
// wait here can be cancelled (awaitable operators, cancellation slots) and
// never consumes anything: a loop asks which source is ready, then takes
// from that source itself, so a lost race can never lose an item.

#include <chrono>
#include <cstddef>
#include <functional>
#include <random>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace quorvane::net {

// Completes once the source is ready. `arm(wake)` returns false when the
// source is ready already; otherwise it keeps `wake` and calls it once, from
// any thread, when the source becomes ready. `disarm` drops a kept `wake`.
boost::asio::awaitable<void> wait_until_ready(std::function<bool(std::function<void()>)> arm,
                                              std::function<void()> disarm);

// The same for anything with `on_ready` and `cancel_wait` (UnboundedReceiver,
// WatchReceiver). The source must outlive the wait.
template <class Source>
boost::asio::awaitable<void> wait_until_ready(Source& source) {
  return wait_until_ready([&source](std::function<void()> wake) { return source.on_ready(std::move(wake)); },
                          [&source] { source.cancel_wait(); });
}

// One thing a loop can wait for.
struct WaitSource {
  std::function<bool()> ready;                         // it can be served now
  std::function<boost::asio::awaitable<void>()> wait;  // completes when it may have become ready
};

// A queue as a source: ready while it holds an item or is closed.
template <class Queue>
WaitSource ready_source(Queue& queue) {
  return WaitSource{[&queue] { return queue.ready(); }, [&queue] { return wait_until_ready(queue); }};
}

// A watch value as a source: ready while a change is unseen or its sender is gone.
template <class Watch>
WaitSource change_source(Watch& watch) {
  return WaitSource{[&watch] { return watch.has_changed(); }, [&watch] { return wait_until_ready(watch); }};
}

// A source that is ready once `deadline` has passed.
WaitSource deadline_source(std::chrono::steady_clock::time_point deadline);

// Waits until at least one of `sources` (not empty) is ready and returns the
// index of one of them, chosen at random among those ready at that moment,
// so that no source can hold the others off.
boost::asio::awaitable<std::size_t> wait_first(const std::vector<WaitSource>& sources, std::minstd_rand& random);

// Waits for `delay` on the caller's executor.
boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration delay);

}  // namespace quorvane::net
