/*
 * Implements a bounded queue between the threads that put frames and the one writer that takes
 * them. put weighs a frame, queues it or closes the outbox on overflow, and wakes a waiting
 * writer; the writer drains with try_receive and, when nothing is left, leaves a callback with
 * on_ready. One mutex guards frames, byte count, flags and waiter, and callbacks run only after it
 * is released.
 */
#include "relay/session_outbox.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

namespace quorvane::relay {
namespace {

// Keys, quotes and punctuation of the largest frame's JSON.
constexpr std::size_t kFrameOverhead = 160;

}  // namespace

// put adds this weight and try_receive subtracts it, so it must depend on the frame's contents
// alone. An envelope with id e, peers quor_a and quor_b and 10,000 payload characters weighs 160 +
// 1 + 6 + 6 + 10,000 = 10,173.
std::size_t frame_weight(const net::RelayWsServerFrame& frame) {
  using Frame = net::RelayWsServerFrame;
  return kFrameOverhead + std::visit(
                              [](const auto& value) -> std::size_t {
                                using T = std::decay_t<decltype(value)>;
                                if constexpr (std::is_same_v<T, Frame::Envelope>) {
                                  const auto& e = value.envelope;
                                  return e.id.size() + e.from_peer_id.size() + e.to_peer_id.size() +
                                         e.payload_b64.size();
                                } else if constexpr (std::is_same_v<T, Frame::Authenticated>) {
                                  std::size_t total = value.peer_id.size();
                                  // Two quotes and a comma for each id in the list.
                                  for (const auto& peer : value.online_peers) total += peer.size() + 3;
                                  return total;
                                } else if constexpr (std::is_same_v<T, Frame::SendResult> ||
                                                     std::is_same_v<T, Frame::Acked>) {
                                  return value.envelope_id.size();
                                } else if constexpr (std::is_same_v<T, Frame::Presence>) {
                                  return value.peer_id.size();
                                } else if constexpr (std::is_same_v<T, Frame::Typing>) {
                                  return value.from_peer_id.size();
                                } else if constexpr (std::is_same_v<T, Frame::Error>) {
                                  return value.message.size();
                                } else if constexpr (std::is_same_v<T, Frame::Challenge>) {
                                  return value.nonce_b64.size();
                                } else {
                                  return 0;
                                }
                              },
                              frame.value);
}

SessionOutbox::Put SessionOutbox::put(net::RelayWsServerFrame frame) {
  const std::size_t weight = frame_weight(frame);
  std::function<void()> wake;
  std::deque<net::RelayWsServerFrame> dropped;  // freed outside the lock
  Put outcome = Put::Queued;
  {
    const std::scoped_lock lock(mutex_);
    if (closed_) {
      return Put::Closed;
    }
    // A frame that lands exactly on a bound is still accepted.
    if (frames_.size() + 1 > limits_.max_frames || bytes_ + weight > limits_.max_bytes) {
      closed_ = true;
      overflowed_ = true;
      dropped.swap(frames_);
      bytes_ = 0;
      outcome = Put::Overflow;
    } else {
      frames_.push_back(std::move(frame));
      bytes_ += weight;
    }
    // Taken on overflow too, so a waiting writer learns of the close. It is called after the lock
    // is gone, since a callback that calls back into the outbox would otherwise deadlock on the
    // mutex.
    wake = take_waiter_locked();
  }
  if (wake) {
    wake();
  }
  return outcome;
}

std::optional<net::RelayWsServerFrame> SessionOutbox::try_receive() {
  const std::scoped_lock lock(mutex_);
  // closed_ is not checked: frames queued before a plain close can still be taken.
  if (frames_.empty()) {
    return std::nullopt;
  }
  std::optional<net::RelayWsServerFrame> frame(std::move(frames_.front()));
  frames_.pop_front();
  bytes_ -= std::min(bytes_, frame_weight(*frame));
  return frame;
}

void SessionOutbox::close(bool overflow) {
  std::function<void()> wake;
  {
    const std::scoped_lock lock(mutex_);
    closed_ = true;
    overflowed_ = overflowed_ || overflow;
    wake = take_waiter_locked();
  }
  if (wake) {
    wake();
  }
}

bool SessionOutbox::is_closed() const {
  const std::scoped_lock lock(mutex_);
  return closed_;
}

bool SessionOutbox::overflowed() const {
  const std::scoped_lock lock(mutex_);
  return overflowed_;
}

std::size_t SessionOutbox::queued_bytes() const {
  const std::scoped_lock lock(mutex_);
  return bytes_;
}

std::size_t SessionOutbox::queued_frames() const {
  const std::scoped_lock lock(mutex_);
  return frames_.size();
}

bool SessionOutbox::ready() const {
  const std::scoped_lock lock(mutex_);
  return closed_ || !frames_.empty();
}

bool SessionOutbox::on_ready(std::function<void()> wake) {
  const std::scoped_lock lock(mutex_);
  // Checking and storing under one lock leaves no gap in which a put could go unnoticed. On false
  // the callback is not kept and the caller can go on at once.
  if (closed_ || !frames_.empty()) {
    return false;
  }
  waiter_ = std::move(wake);
  return true;
}

void SessionOutbox::cancel_wait() {
  // Declared before the lock, so it is destroyed after the unlock, along with whatever the
  // callback captured.
  std::function<void()> dropped;
  const std::scoped_lock lock(mutex_);
  dropped = take_waiter_locked();
}

}  // namespace quorvane::relay
