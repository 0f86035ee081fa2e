#pragma once
// The frames waiting to be written to one WebSocket session, bounded in
// frames and in bytes. Producers (other sessions, HTTP handlers) never wait:
// a frame that would pass a bound is refused and the outbox closes, so the
// session that fell behind ends instead of growing without limit. Its
// envelopes stay in the database and are replayed to its next session.
// Thread-safe; one consumer (the session's writer).

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "net/relay_frames.hpp"

namespace quorvane::relay {

struct OutboxLimits {
  // About 32 envelopes of the largest payload; a client that leaves more
  // unread is lagging and is disconnected.
  std::size_t max_bytes = 8 * 1024 * 1024;
  std::size_t max_frames = 4'096;
};

// Roughly the size of the frame's JSON text; what the outbox counts.
std::size_t frame_weight(const net::RelayWsServerFrame& frame);

class SessionOutbox {
 public:
  enum class Put { Queued, Closed, Overflow };

  explicit SessionOutbox(OutboxLimits limits = {}) : limits_(limits) {}
  SessionOutbox(const SessionOutbox&) = delete;
  SessionOutbox& operator=(const SessionOutbox&) = delete;

  // Appends the frame unless the outbox is closed or the frame would pass a
  // bound; an overflow drops every queued frame and closes the outbox.
  Put put(net::RelayWsServerFrame frame);

  // The oldest frame, or none when empty.
  std::optional<net::RelayWsServerFrame> try_receive();

  // No further frames are taken; the writer sees it at once. `overflow`
  // records that the session fell behind. Idempotent.
  void close(bool overflow = false);
  bool is_closed() const;
  bool overflowed() const;

  std::size_t queued_bytes() const;
  std::size_t queued_frames() const;

  // For net::wait_until_ready: ready while a frame waits or once closed.
  bool ready() const;
  bool on_ready(std::function<void()> wake);
  void cancel_wait();

 private:
  std::function<void()> take_waiter_locked() { return std::exchange(waiter_, nullptr); }

  const OutboxLimits limits_;
  mutable std::mutex mutex_;
  std::deque<net::RelayWsServerFrame> frames_;  // guarded by mutex_
  std::size_t bytes_ = 0;                       // guarded by mutex_
  bool closed_ = false;                         // guarded by mutex_
  bool overflowed_ = false;                     // guarded by mutex_
  std::function<void()> waiter_;                // guarded by mutex_
};

}  // namespace quorvane::relay
