#include "app/shutdown.hpp"

namespace quorvane::app {

namespace {

void stop_transports(std::span<AppState* const> profiles) {
  for (AppState* state : profiles) {
    state->stop_client_transports();
    state->stop_embedded_relay_server();
  }
}

}  // namespace

void shut_down_on(net::ThreadPool& pool, std::span<AppState* const> profiles, std::chrono::milliseconds grace) {
  for (AppState* state : profiles) {
    state->network_tasks->cancel_all();
    state->stop_device_transfer();
  }
  stop_transports(profiles);
  if (!pool.ran_out_within(grace)) {
    // A task still running at the first stop may have started a relay or
    // transports since, and its server keeps the run time busy; stop them
    // again while the run time can still close their sockets and end their
    // sessions, instead of leaving that to the state's end.
    stop_transports(profiles);
    pool.ran_out_within(grace);
  }
  pool.stop_and_join();
  // Whatever is still held goes now, before the run time it lives on.
  stop_transports(profiles);
}

}  // namespace quorvane::app
