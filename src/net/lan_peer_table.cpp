#include "net/lan_peer_table.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace quorvane::net {

namespace {

// |a − b| without overflow: time stamps come from peers and may be anything.
std::uint64_t distance(std::int64_t a, std::int64_t b) {
  const auto ua = static_cast<std::uint64_t>(a);
  const auto ub = static_cast<std::uint64_t>(b);
  return a >= b ? ua - ub : ub - ua;
}

}  // namespace

std::string lan_endpoint_url(std::string_view ip, std::uint16_t port) {
  if (ip.find(':') != std::string_view::npos) {
    return fmt::format("http://[{}]:{}", ip, port);
  }
  return fmt::format("http://{}:{}", ip, port);
}

bool LanPeerTable::record(const LanBeacon& beacon, std::string_view source_ip) {
  const std::int64_t now = clock_.now_ms();
  if (distance(now, beacon.timestamp_ms) > static_cast<std::uint64_t>(kFreshnessWindowMs)) {
    return false;
  }
  std::lock_guard lock(mutex_);
  auto newest = newest_beacon_ms_.find(beacon.peer_id);
  if (newest != newest_beacon_ms_.end() && beacon.timestamp_ms <= newest->second) {
    return false;
  }
  newest_beacon_ms_.insert_or_assign(beacon.peer_id, beacon.timestamp_ms);
  peers_.insert_or_assign(beacon.peer_id, LanPeerInfo{beacon.peer_id, beacon.display_name,
                                                      lan_endpoint_url(source_ip, beacon.http_port), now});
  return true;
}

std::vector<LanPeerInfo> LanPeerTable::discovered_peers() {
  const std::int64_t now = clock_.now_ms();
  std::lock_guard lock(mutex_);
  std::erase_if(peers_, [now](const auto& entry) { return now - entry.second.last_seen_ms > kFreshnessWindowMs; });
  // A beacon at or before this mark would fail the freshness check anyway.
  std::erase_if(newest_beacon_ms_, [now](const auto& entry) { return now - entry.second > kFreshnessWindowMs; });
  std::vector<LanPeerInfo> out;
  out.reserve(peers_.size());
  for (const auto& [id, info] : peers_) {
    out.push_back(info);
  }
  // std::string compares its chars as unsigned bytes.
  std::stable_sort(out.begin(), out.end(),
                   [](const LanPeerInfo& a, const LanPeerInfo& b) { return a.display_name < b.display_name; });
  return out;
}

}  // namespace quorvane::net
