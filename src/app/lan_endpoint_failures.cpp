/*
 * Keeps the time of the latest failure per normalized endpoint, so spellings that normalize alike
 * share one entry. An entry too old no longer counts when queried, but is removed only by the next
 * failed() or by reached().
 */
#include "app/lan_endpoint_failures.hpp"

#include <algorithm>

#include "net/lan_client.hpp"

namespace quorvane::app {

void LanEndpointFailures::failed(std::string_view endpoint) {
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  std::erase_if(failed_at_, [&](const auto& entry) { return now - entry.second > memory_; });
  // Room is made before the insert, so the map holds at most 256 entries.
  if (failed_at_.size() >= kMaxRemembered) {
    failed_at_.erase(std::ranges::min_element(failed_at_, {}, [](const auto& entry) { return entry.second; }));
  }
  failed_at_.insert_or_assign(net::normalize_lan_endpoint(endpoint), now);
}

void LanEndpointFailures::reached(std::string_view endpoint) {
  std::lock_guard lock(mutex_);
  if (auto found = failed_at_.find(net::normalize_lan_endpoint(endpoint)); found != failed_at_.end()) {
    failed_at_.erase(found);
  }
}

bool LanEndpointFailures::failed_lately(std::string_view endpoint) const {
  // The earliest time point admits every remembered failure, leaving only the age check.
  return failed_since(endpoint, Clock::time_point::min());
}

bool LanEndpointFailures::failed_since(std::string_view endpoint, Clock::time_point since) const {
  std::lock_guard lock(mutex_);
  const auto found = failed_at_.find(net::normalize_lan_endpoint(endpoint));
  return found != failed_at_.end() && found->second >= since && Clock::now() - found->second <= memory_;
}

}  // namespace quorvane::app
