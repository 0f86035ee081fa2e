#pragma once
// Envelopes a relay or LAN peer delivered again (a lost acknowledgement, a
// polling session that reports what it could not acknowledge on every
// poll, a sender whose relay's answer was lost). The same envelope, byte for
// byte, is answered with its receipt at most once, so repeats can never
// multiply receipts; an envelope the sender sealed afresh (its file's last
// announcement, a new session) counts as another. Bounded: the oldest is
// forgotten first, which costs at most one more receipt for it.

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>

#include "crypto/envelope.hpp"

namespace quorvane::app {

class RepeatedDeliveries {
 public:
  static constexpr std::size_t kMaxRemembered = 4096;

  // True the first time this envelope is seen here: its repeat is answered.
  bool first_repeat(const crypto::WireEnvelope& envelope) {
    std::string key = envelope.id;
    key += '/';
    key += std::to_string(std::hash<std::string>{}(envelope.payload_b64));
    std::lock_guard lock(mutex_);
    if (!answered_.insert(key).second) {
      return false;
    }
    order_.push_back(std::move(key));
    if (order_.size() > kMaxRemembered) {
      answered_.erase(order_.front());
      order_.pop_front();
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::unordered_set<std::string> answered_;
  std::deque<std::string> order_;
};

}  // namespace quorvane::app
