#pragma once
// How the profiles on one run time end: nothing of theirs may still run once
// they go away.

#include <chrono>
#include <span>

#include "app/app_state.hpp"
#include "net/thread_pool.hpp"

namespace quorvane::app {

// Cancels the profiles' network tasks and stops their device transfer,
// client transports and in-app relay; lets `pool` run out of work (each wait
// bounded by `grace`, which only matters for a task that ignores its
// cancellation) and joins it; then stops again whatever a task started
// meanwhile, while the run time it lives on still exists. Commands in flight
// are the caller's to cancel first.
void shut_down_on(net::ThreadPool& pool, std::span<AppState* const> profiles, std::chrono::milliseconds grace);

}  // namespace quorvane::app
