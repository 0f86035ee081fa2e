/*
 * Keeps one entry per peer id behind a mutex and judges each beacon against the local clock. The
 * early question and the recording share one test, so a beacon is judged again once verified, when
 * the table may have changed. Entries leave in two steps: they lose their listing by reception
 * time, and are erased once the beacon's own stamp has left the window too. The private helpers
 * take no lock themselves.
 */
#include "net/lan_peer_table.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace quorvane::net {

namespace {

// |a − b| without overflow: time stamps come from peers and may be anything.
std::uint64_t distance(std::int64_t a, std::int64_t b) {
  // Unsigned subtraction wraps, so this holds where the signed one would overflow: INT64_MAX and
  // INT64_MIN give 2^64 − 1.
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

bool LanPeerTable::is_fresh(std::int64_t timestamp_ms, std::int64_t now) const {
  return distance(now, timestamp_ms) <= static_cast<std::uint64_t>(kFreshnessWindowMs);
}

bool LanPeerTable::is_listed(const Entry& entry, std::int64_t now) const {
  // The mark is sticky: once `prune` has cleared it, only a new beacon sets it again, even if the
  // clock goes back.
  return entry.listed && now - entry.info.last_seen_ms <= kFreshnessWindowMs;
}

void LanPeerTable::prune(std::int64_t now) {
  for (auto& [id, entry] : peers_) {
    entry.listed = is_listed(entry, now);
  }
  // A beacon at or before the newest mark would fail the freshness check anyway.
  std::erase_if(peers_, [now](const auto& item) {
    // A beacon heard at T but stamped T + 20,000 is listed until T + 20,000 and remembered until T
    // + 40,000.
    return !item.second.listed && now - item.second.newest_beacon_ms > kFreshnessWindowMs;
  });
}

bool LanPeerTable::push_out_a_stranger() {
  auto stalest = peers_.end();
  for (auto it = peers_.begin(); it != peers_.end(); ++it) {
    if (preferred_.contains(it->first)) continue;
    // The comparison is strict, so among equals the first in id order goes.
    if (stalest == peers_.end() || it->second.info.last_seen_ms < stalest->second.info.last_seen_ms) stalest = it;
  }
  if (stalest == peers_.end()) return false;
  peers_.erase(stalest);
  return true;
}

bool LanPeerTable::takes(std::string_view peer_id, std::int64_t timestamp_ms, std::int64_t now, bool make_room) {
  if (!is_fresh(timestamp_ms, now)) return false;
  // A known peer needs no free place, so a full table does not hold up its newer beacons.
  if (auto known = peers_.find(peer_id); known != peers_.end()) {
    return timestamp_ms > known->second.newest_beacon_ms;
  }
  prune(now);
  if (peers_.size() < max_peers_) return true;
  // Without `make_room` no stranger is pushed out, so asking costs nobody a place.
  return preferred_.contains(peer_id) && (!make_room || push_out_a_stranger());
}

bool LanPeerTable::admits(std::string_view peer_id, std::int64_t timestamp_ms) {
  const std::int64_t now = clock_.now_ms();
  std::lock_guard lock(mutex_);
  return takes(peer_id, timestamp_ms, now, /*make_room=*/false);
}

bool LanPeerTable::record(const LanBeacon& beacon, std::string_view source_ip) {
  const std::int64_t now = clock_.now_ms();
  std::lock_guard lock(mutex_);
  if (!takes(beacon.peer_id, beacon.timestamp_ms, now, /*make_room=*/true)) return false;
  peers_.insert_or_assign(
      beacon.peer_id,
      Entry{.info = LanPeerInfo{beacon.peer_id, beacon.display_name, lan_endpoint_url(source_ip, beacon.http_port), now},
            .newest_beacon_ms = beacon.timestamp_ms,
            .listed = true});
  return true;
}

void LanPeerTable::prefer(std::string peer_id) {
  std::lock_guard lock(mutex_);
  preferred_.insert(std::move(peer_id));
}

std::optional<LanPeerInfo> LanPeerTable::find(std::string_view peer_id) {
  const std::int64_t now = clock_.now_ms();
  std::lock_guard lock(mutex_);
  const auto found = peers_.find(peer_id);
  if (found == peers_.end() || !is_listed(found->second, now)) return std::nullopt;
  return found->second.info;
}

std::vector<LanPeerInfo> LanPeerTable::discovered_peers(std::size_t at_most) {
  const std::int64_t now = clock_.now_ms();
  std::lock_guard lock(mutex_);
  prune(now);
  // These point into map nodes, so they hold only while the lock is kept and nothing is erased.
  std::vector<const LanPeerInfo*> listed;
  listed.reserve(peers_.size());
  for (const auto& [id, entry] : peers_) {
    if (entry.listed) listed.push_back(&entry.info);
  }
  if (listed.size() > at_most) {
    // Moves the most recently seen to the front without sorting them all; the cut has to come
    // before the sort by name.
    std::nth_element(listed.begin(), listed.begin() + static_cast<std::ptrdiff_t>(at_most), listed.end(),
                     [](const LanPeerInfo* a, const LanPeerInfo* b) { return a->last_seen_ms > b->last_seen_ms; });
    listed.resize(at_most);
  }
  // std::string compares its chars as unsigned bytes.
  std::stable_sort(listed.begin(), listed.end(),
                   [](const LanPeerInfo* a, const LanPeerInfo* b) { return a->display_name < b->display_name; });
  std::vector<LanPeerInfo> out;
  out.reserve(listed.size());
  for (const LanPeerInfo* info : listed) out.push_back(*info);
  return out;
}

std::size_t LanPeerTable::size() {
  std::lock_guard lock(mutex_);
  return peers_.size();
}

}  // namespace quorvane::net
