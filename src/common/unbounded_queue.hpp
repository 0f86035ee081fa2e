#pragma once
// An unbounded multi-producer, single-consumer queue between threads or tasks.
// Putting never waits; it fails once the receiver is gone, so a producer
// learns that nobody listens any more. The receiver does not block either: an
// async run time waits for it through `on_ready` (see net/async_wait.hpp),
// which keeps this header free of any run time.

#include <cassert>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quorvane {

namespace detail {

template <class T>
struct UnboundedQueueState {
  std::mutex mutex;
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver_alive = true;
  std::function<void()> waiter;  // armed by the receiver while it waits

  // Takes the armed waiter so it can be called after the lock is released.
  std::function<void()> take_waiter() { return std::exchange(waiter, nullptr); }
};

}  // namespace detail

template <class T>
class UnboundedReceiver;

// The producing side; copies are further producers. The queue counts as
// closed for the receiver once every copy is gone.
template <class T>
class UnboundedSender {
 public:
  UnboundedSender(const UnboundedSender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  UnboundedSender(UnboundedSender&& other) noexcept = default;
  UnboundedSender& operator=(UnboundedSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~UnboundedSender() { release(); }

  // Appends `value` at the end; never waits. Returns false, dropping the
  // value, when the receiver is gone.
  bool send(T value) {
    if (!state_) {
      return false;
    }
    std::function<void()> wake;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) {
        return false;
      }
      state_->items.push_back(std::move(value));
      wake = state_->take_waiter();
    }
    if (wake) {
      wake();
    }
    return true;
  }

  // How many items wait for the receiver now; a producer that must not let
  // the queue grow without bound checks this before sending.
  std::size_t queued() const {
    if (!state_) {
      return 0;
    }
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

  // True once the receiver has been dropped.
  bool receiver_gone() const {
    if (!state_) {
      return true;
    }
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<UnboundedSender<U>, UnboundedReceiver<U>> make_unbounded_queue();

  explicit UnboundedSender(std::shared_ptr<detail::UnboundedQueueState<T>> state) : state_(std::move(state)) {}

  void release() noexcept {
    if (!state_) {
      return;
    }
    std::function<void()> wake;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) {
        wake = state_->take_waiter();
      }
    }
    if (wake) {
      wake();
    }
    state_.reset();
  }

  std::shared_ptr<detail::UnboundedQueueState<T>> state_;
};

// The consuming side; there is exactly one. Dropping it drops every item
// still queued and makes later sends fail.
template <class T>
class UnboundedReceiver {
 public:
  UnboundedReceiver(const UnboundedReceiver&) = delete;
  UnboundedReceiver& operator=(const UnboundedReceiver&) = delete;
  UnboundedReceiver(UnboundedReceiver&& other) noexcept = default;
  UnboundedReceiver& operator=(UnboundedReceiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~UnboundedReceiver() {
    if (!state_) {
      return;
    }
    std::deque<T> dropped;
    std::function<void()> waiter;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->items);
      waiter = state_->take_waiter();
    }
  }

  // The oldest item, or nothing when the queue is empty (open or closed).
  std::optional<T> try_receive() {
    std::lock_guard lock(state_->mutex);
    if (state_->items.empty()) {
      return std::nullopt;
    }
    std::optional<T> item(std::move(state_->items.front()));
    state_->items.pop_front();
    return item;
  }

  // True when no sender is left and nothing is queued: no item will ever come.
  bool closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0 && state_->items.empty();
  }

  // True when `try_receive` has an item or the queue is closed.
  bool ready() const {
    std::lock_guard lock(state_->mutex);
    return !state_->items.empty() || state_->senders == 0;
  }

  // Arms `wake` to be called once, from the thread that makes the queue ready
  // (an item or the closure). Returns false without keeping `wake` when the
  // queue is ready already. One waiter at a time.
  bool on_ready(std::function<void()> wake) {
    std::lock_guard lock(state_->mutex);
    if (!state_->items.empty() || state_->senders == 0) {
      return false;
    }
    assert(!state_->waiter && "one waiter at a time");
    state_->waiter = std::move(wake);
    return true;
  }

  // Disarms a waiter armed by `on_ready` that has not been called yet.
  void cancel_wait() {
    std::function<void()> dropped;
    std::lock_guard lock(state_->mutex);
    dropped = state_->take_waiter();
  }

 private:
  template <class U>
  friend std::pair<UnboundedSender<U>, UnboundedReceiver<U>> make_unbounded_queue();

  explicit UnboundedReceiver(std::shared_ptr<detail::UnboundedQueueState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::UnboundedQueueState<T>> state_;
};

// A new open queue with one sender and its receiver.
template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> make_unbounded_queue() {
  auto state = std::make_shared<detail::UnboundedQueueState<T>>();
  return {UnboundedSender<T>(state), UnboundedReceiver<T>(state)};
}

}  // namespace quorvane
