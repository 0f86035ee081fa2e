#pragma once
// A value behind a mutex of its own that remembers a holder's failure: when
// a guard is destroyed while an exception unwinds through its holder, the
// value may be half changed, so the lock is poisoned for the rest of the
// process and every later `lock()` reports that instead of the value.

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace quorvane::app {

template <class T>
class Guarded {
 public:
  // Exclusive access to the value while it lives.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          unwinding_at_entry_(other.unwinding_at_entry_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > unwinding_at_entry_) {
        owner_->poisoned_.store(true);
      }
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Guarded;
    Guard(Guarded& owner, std::unique_lock<std::mutex> lock)
        : owner_(&owner), lock_(std::move(lock)), unwinding_at_entry_(std::uncaught_exceptions()) {}

    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int unwinding_at_entry_;
  };

  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Waits for the lock. None when it is poisoned; the lock is then released
  // at once and the value stays untouched.
  std::optional<Guard> lock() {
    std::unique_lock held(mutex_);
    if (poisoned_.load()) {
      return std::nullopt;
    }
    return Guard(*this, std::move(held));
  }

  bool poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace quorvane::app
