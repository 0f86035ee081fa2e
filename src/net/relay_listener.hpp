#pragma once
// A live relay connection: one listener task per relay that probes the
// relay, runs a WebSocket or polling session with it, and after every
// failure waits (1, 2, 4, 8, then 15 back-off units) and starts again,
// until its owner raises the handle's shutdown flag or drops the handle.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "crypto/envelope.hpp"
#include "crypto/identity.hpp"
#include "net/net_error.hpp"
#include "net/relay_connection.hpp"
#include "net/relay_timing.hpp"

namespace quorvane::net {

// The back-off between probes, in units: 1 at the start and after every
// successful probe, doubled after each wait, never above 15.
class Backoff {
 public:
  static constexpr std::uint32_t kMaxUnits = 15;
  std::uint32_t units() const { return units_; }
  void grow() { units_ = units_ * 2 > kMaxUnits ? kMaxUnits : units_ * 2; }
  void reset() { units_ = 1; }

 private:
  std::uint32_t units_ = 1;
};

// Answers to the envelopes a connection reported. Copies may be kept by
// whoever consumes the events; they never keep the connection alive.
class EnvelopeAnswers {
 public:
  explicit EnvelopeAnswers(RelayOutboundSender outbound) : outbound_(std::move(outbound)) {}
  // Queued like every outbound item; false when the listener has ended
  // (the relay then delivers the envelope again to the next connection).
  bool acknowledge(std::string envelope_id);
  bool release(std::string envelope_id);

 private:
  RelayOutboundSender outbound_;
};

// The owner's side of one connection; exactly one per listener. To stop:
// send true on `shutdown_tx`, then drop the handle (dropping it alone also
// stops the listener).
struct RelayWsHandle {
  ShutdownSender shutdown_tx;
  RelayOutboundSender outbound_tx;

  // Queues the envelope for the next session that is ready to send; never
  // waits. False, dropping it, when the listener has ended.
  bool send_live_envelope(crypto::WireEnvelope envelope);
  // Queues a typing indicator the same way.
  bool send_typing(std::string to_peer_id, bool is_typing);
  // Where the consumer of this connection's events answers them.
  EnvelopeAnswers answers() const { return EnvelopeAnswers(outbound_tx); }
};

// Validates the base URL (`RelayHttpClient::with_token`; its error is
// returned and nothing starts), then starts the listener on a strand of
// `executor` and returns at once. The listener owns the identity (wiped
// when it ends) and reports on `events`; it never ends because nobody reads.
NetResult<RelayWsHandle> spawn_relay_ws_listener(const boost::asio::any_io_executor& executor, std::string base_url,
                                                 std::optional<std::string> token, crypto::IdentityKeyPair identity,
                                                 RelayEventSender events, RelayClientConfig config = {});

}  // namespace quorvane::net
