#pragma once
// Per-address request budgets for the routes anyone may call: each address
// has a bucket of `burst` requests that refills at `per_second`. The table of
// addresses is bounded; when it is full of busy addresses a new one is
// refused rather than let the table grow. Thread-safe.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/clock.hpp"

namespace quorvane::relay {

struct RateLimit {
  double per_second = 20.0;
  double burst = 100.0;
  std::size_t max_addresses = 16'384;
};

class AddressRateLimit {
 public:
  // `clock` must outlive the limiter.
  AddressRateLimit(const Clock& clock, RateLimit limit) : clock_(clock), limit_(limit) {}
  AddressRateLimit(const AddressRateLimit&) = delete;
  AddressRateLimit& operator=(const AddressRateLimit&) = delete;

  // Takes one request from the address's budget; false when none is left.
  bool try_acquire(std::string_view address);

  std::size_t tracked_addresses() const;

 private:
  struct Bucket {
    double tokens = 0;
    std::int64_t refilled_at_ms = 0;
  };

  double refilled(const Bucket& bucket, std::int64_t now) const;
  void forget_idle(std::int64_t now);  // drops buckets that refilled completely

  const Clock& clock_;
  const RateLimit limit_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Bucket> buckets_;  // guarded by mutex_
};

}  // namespace quorvane::relay
