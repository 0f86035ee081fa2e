#pragma once
// The polling session for relays whose health answer names "http-sync": the
// same contract as the WebSocket session, spoken as signed HTTP requests
// (poll, acknowledge, submit, typing).

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "net/relay_connection.hpp"
#include "net/relay_http_client.hpp"

namespace quorvane::net {

// How often the polling session polls: every `poll_delay_active` while
// something happens, slower after 14 and after 28 polls in a row that
// brought no envelope and no typing peer (a change of presence alone counts
// as nothing); one handled outbound item counts as activity.
class PollPace {
 public:
  explicit PollPace(std::uint32_t idle_polls = 0) : idle_polls_(idle_polls) {}
  void after_poll(const PollInboxResponse& answer);
  void after_item() { idle_polls_ = 0; }
  std::uint32_t idle_polls() const { return idle_polls_; }
  std::chrono::milliseconds delay(const RelayTiming& timing) const;

 private:
  std::uint32_t idle_polls_;  // saturates instead of wrapping
};

// Polls at once (a failure ends the session with "http-sync auth failed: "
// and the error; a stop during this first poll ends it with success), reports
// `Connected`, then serves, one at a time, the stop signal, the owner's
// items and the next poll, which falls due a poll delay after the previous
// poll ended however many items are handled meanwhile. Ends with success
// only on a stop; the client's timing gives the delays.
boost::asio::awaitable<SessionResult> run_http_sync_session(const RelayHttpClient& client, std::string service,
                                                            RelaySessionIo io);

}  // namespace quorvane::net
