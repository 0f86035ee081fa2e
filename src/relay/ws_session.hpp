#pragma once
// A client's live session with the in-app relay on "/v1/ws": challenge,
// signed authentication, registration as online, replay of the queued
// envelopes, then envelopes, typing, acknowledgements and pings both ways
// until the socket ends, a write stalls or the client falls too far behind.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "net/relay_frames.hpp"
#include "net/server_websocket.hpp"
#include "relay/database_thread.hpp"
#include "relay/relay_state.hpp"
#include "relay/session_outbox.hpp"

namespace quorvane::relay {

struct WsSessionOptions {
  // How long the client has, once the challenge is written, to send its
  // authentication; silence that long ends the session without an answer.
  std::chrono::milliseconds auth_window{10'000};
  // Where the session's database work runs (share the relay's one). None:
  // the session starts a database thread of its own.
  std::shared_ptr<DatabaseThread> database;
  // Frames waiting for a client that reads too slowly are bounded; past the
  // bound the session closes (its envelopes stay queued for the next one).
  OutboxLimits outbox{};
  // One frame that takes longer than this to write closes the session.
  std::chrono::milliseconds write_timeout{30'000};
  // Queued envelopes are replayed this many at a time, each page once the
  // previous one is written, so a long backlog is never in memory whole.
  std::size_t replay_page_size = 16;
  // Sends and acknowledgements whose database work may run at once; the
  // session reads no further frame while this many are pending.
  std::size_t max_calls_in_flight = 64;
};

// Runs one session on an accepted socket until the socket ends; never throws.
// Must run on the socket's executor. On its way out it takes the peer off
// the online map (unless a newer session of that peer replaced it) and drops
// the frames it had not written yet.
boost::asio::awaitable<void> handle_ws_connection(net::ServerWebSocket socket, BlindRelayState state,
                                                  WsSessionOptions options = {});

// Writes one frame as one compact JSON text message and waits until it is
// flushed; false when the socket refused it.
boost::asio::awaitable<bool> send_ws_frame(net::ServerWebSocket& socket, const net::RelayWsServerFrame& frame);

}  // namespace quorvane::relay
