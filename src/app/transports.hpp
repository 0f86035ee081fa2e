#pragma once
// Starting the profile's client transports from its current settings: the
// LAN node, the main relay's live connection, one connection per workspace
// server, the bundle registrations and the loops that consume what they
// deliver.

#include <boost/asio/awaitable.hpp>

#include "app/app_state.hpp"
#include "app/page_events.hpp"

namespace quorvane::app {

// Stops every client transport, then builds them again when the vault is
// unlocked. Never fails; emits "quorvane://network-changed" when it ran.
// The loops it starts keep a copy of `events`.
boost::asio::awaitable<void> sync_transports(AppState& state, const PageEvents& events);

}  // namespace quorvane::app
