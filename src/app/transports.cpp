#include "app/transports.hpp"

namespace quorvane::app {

// Placeholder until the transports are wired: only the stop happens.
boost::asio::awaitable<void> sync_transports(AppState& state, const PageEvents&) {
  state.stop_client_transports();
  co_return;
}

}  // namespace quorvane::app
