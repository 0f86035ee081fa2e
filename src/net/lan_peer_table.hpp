#pragma once
// The table of LAN peers heard through verified beacons, shared by the beacon
// receiver (which records) and the node's handle (which lists and prunes).
// Only a fresh beacon, newer than the last one taken from the same peer, is
// taken: a captured beacon replayed later, from wherever, cannot move a
// peer's endpoint.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "net/lan_bodies.hpp"

namespace quorvane::net {

class LanPeerTable {
 public:
  // A peer is listed while now − last_seen_ms ≤ this; a beacon is fresh while
  // its own time stamp is at most this far from the receiver's clock.
  static constexpr std::int64_t kFreshnessWindowMs = 20'000;

  // `clock` gives reception times and must outlive the table.
  explicit LanPeerTable(const Clock& clock = system_clock()) : clock_(clock) {}
  LanPeerTable(const LanPeerTable&) = delete;
  LanPeerTable& operator=(const LanPeerTable&) = delete;

  // Records a beacon that already passed `verify_lan_beacon`, heard from
  // `source_ip`: the peer's entry is replaced whole, its endpoint
  // "http://{source_ip}:{http_port}" (IPv6 in brackets), last seen now.
  // Returns false, changing nothing, for a beacon that is not fresh or not
  // newer than the last one taken from that peer.
  bool record(const LanBeacon& beacon, std::string_view source_ip);

  // Removes peers not seen for more than the window and returns copies of
  // the others sorted by the bytes of `display_name` (equal names in no
  // particular order).
  std::vector<LanPeerInfo> discovered_peers();

 private:
  const Clock& clock_;
  std::mutex mutex_;
  std::map<std::string, LanPeerInfo, std::less<>> peers_;
  // The time stamp of the newest beacon taken from each peer. Kept past the
  // peer's own entry while a replay of that beacon could still look fresh.
  std::map<std::string, std::int64_t, std::less<>> newest_beacon_ms_;
};

// "http://{ip}:{port}", with an IPv6 address in square brackets.
std::string lan_endpoint_url(std::string_view ip, std::uint16_t port);

}  // namespace quorvane::net
