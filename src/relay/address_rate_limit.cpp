#include "relay/address_rate_limit.hpp"

#include <algorithm>

namespace quorvane::relay {

double AddressRateLimit::refilled(const Bucket& bucket, std::int64_t now) const {
  const double elapsed_s = static_cast<double>(std::max<std::int64_t>(0, now - bucket.refilled_at_ms)) / 1000.0;
  return std::min(limit_.burst, bucket.tokens + elapsed_s * limit_.per_second);
}

void AddressRateLimit::forget_idle(std::int64_t now) {
  std::erase_if(buckets_, [&](const auto& entry) { return refilled(entry.second, now) >= limit_.burst; });
}

bool AddressRateLimit::try_acquire(std::string_view address) {
  const std::int64_t now = clock_.now_ms();
  const std::scoped_lock lock(mutex_);
  auto found = buckets_.find(std::string(address));
  if (found == buckets_.end()) {
    if (buckets_.size() >= limit_.max_addresses) {
      forget_idle(now);
      if (buckets_.size() >= limit_.max_addresses) {
        return false;
      }
    }
    found = buckets_.emplace(std::string(address), Bucket{limit_.burst, now}).first;
  }
  Bucket& bucket = found->second;
  bucket.tokens = refilled(bucket, now);
  bucket.refilled_at_ms = now;
  if (bucket.tokens < 1.0) {
    return false;
  }
  bucket.tokens -= 1.0;
  return true;
}

std::size_t AddressRateLimit::tracked_addresses() const {
  const std::scoped_lock lock(mutex_);
  return buckets_.size();
}

}  // namespace quorvane::relay
