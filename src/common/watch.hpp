#pragma once
// A watch-style value shared by one writer and one reader: the reader sees
// the current value and learns of every change. Reading the value does not
// mark it as seen; only `mark_seen` does, so a change published at any time
// is noticed by the next wait. Like the unbounded queue, the reader waits
// through `on_ready` (see net/async_wait.hpp); no run time is needed here.
//
// When the writer goes away the reader counts as changed from then on, and
// stays so: a loop that waits for changes must treat `sender_gone` as its
// end (for a stop signal, as a stop), or it would never wait again.

#include <cassert>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace quorvane {

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  bool receiver_alive = true;
  std::function<void()> waiter;

  std::function<void()> take_waiter() { return std::exchange(waiter, nullptr); }
};

}  // namespace detail

template <class T>
class WatchReceiver;

// The writing side; there is exactly one.
template <class T>
class WatchSender {
 public:
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~WatchSender() {
    if (!state_) {
      return;
    }
    std::function<void()> wake;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
      wake = state_->take_waiter();
    }
    if (wake) {
      wake();
    }
  }

  // Publishes `value` as a change, even when it equals the current one.
  // Returns false, publishing nothing, when the receiver is gone (or this
  // sender was moved from).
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
      state_->value = std::move(value);
      ++state_->version;
      wake = state_->take_waiter();
    }
    if (wake) {
      wake();
    }
    return true;
  }

  bool receiver_gone() const {
    if (!state_) {
      return true;
    }
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);

  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::WatchState<T>> state_;
};

// The reading side; there is exactly one, lent by reference to whoever waits.
template <class T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver&) = delete;
  WatchReceiver& operator=(const WatchReceiver&) = delete;
  WatchReceiver(WatchReceiver&&) noexcept = default;
  WatchReceiver& operator=(WatchReceiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(seen_version_, other.seen_version_);
    return *this;
  }
  ~WatchReceiver() {
    if (!state_) {
      return;
    }
    std::function<void()> dropped;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    dropped = state_->take_waiter();
  }

  // The current value; does not mark it as seen.
  T current() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // True when a change has not been marked as seen, or the sender is gone.
  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return changed_locked();
  }

  // Marks every change published so far as seen.
  void mark_seen() {
    std::lock_guard lock(state_->mutex);
    seen_version_ = state_->version;
  }

  bool sender_gone() const {
    std::lock_guard lock(state_->mutex);
    return !state_->sender_alive;
  }

  // Arms `wake` to be called once, from the thread that publishes the next
  // change or drops the sender. Returns false without keeping `wake` when
  // `has_changed` is true already. One waiter at a time.
  bool on_ready(std::function<void()> wake) {
    std::lock_guard lock(state_->mutex);
    if (changed_locked()) {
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
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);

  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}

  bool changed_locked() const { return state_->version != seen_version_ || !state_->sender_alive; }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_version_ = 0;
};

// A new watch holding `initial`, not counted as a change.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(state), WatchReceiver<T>(state)};
}

}  // namespace quorvane
