#pragma once
// The table of LAN peers heard through verified beacons, shared by the beacon
// receiver (which records) and the node's handle (which lists and prunes).
// Only a fresh beacon, newer than the last one taken from the same peer, is
// taken: a captured beacon replayed later, from wherever, cannot move a
// peer's endpoint.
//
// Anyone on the network can mint identities and beacon for each, so the table
// holds at most `max_peers` entries, each bounded by the datagram size. When
// it is full of peers that are still fresh, a newcomer is dropped, so peers
// that keep beaconing keep their place; a preferred peer (a contact) takes
// the place of the stranger heard least recently instead.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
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
  // Far more than a local network holds; about 0.6 MB at most.
  static constexpr std::size_t kMaxPeers = 256;

  // `clock` gives reception times and must outlive the table.
  explicit LanPeerTable(const Clock& clock = system_clock(), std::size_t max_peers = kMaxPeers)
      : clock_(clock), max_peers_(max_peers) {}
  LanPeerTable(const LanPeerTable&) = delete;
  LanPeerTable& operator=(const LanPeerTable&) = delete;

  // Whether `record` could take a beacon with this peer id and time stamp:
  // fresh, newer than the last one taken from that peer, and with room for
  // it. Cheap, so the receiver asks before it pays for a verification.
  bool admits(std::string_view peer_id, std::int64_t timestamp_ms);

  // Records a beacon that already passed `verify_lan_beacon`, heard from
  // `source_ip`: the peer's entry is replaced whole, its endpoint
  // "http://{source_ip}:{http_port}" (IPv6 in brackets), last seen now.
  // Returns false, changing nothing, for a beacon that `admits` refuses.
  bool record(const LanBeacon& beacon, std::string_view source_ip);

  // Peers whose beacons `record` should prefer when the table is full.
  void prefer(std::string peer_id);

  // The listed peer with this id, if any.
  std::optional<LanPeerInfo> find(std::string_view peer_id);

  // Removes peers not seen for more than the window and returns copies of
  // the `at_most` seen most recently among the others, sorted by the bytes
  // of `display_name` (equal names in no particular order).
  std::vector<LanPeerInfo> discovered_peers(std::size_t at_most = kMaxPeers);

  // Entries held, listed or only remembered against replays.
  std::size_t size();

 private:
  struct Entry {
    LanPeerInfo info;
    // The time stamp of the newest beacon taken from the peer. The entry is
    // kept past its listing while a replay of that beacon could look fresh.
    std::int64_t newest_beacon_ms = 0;
    bool listed = true;
  };

  bool is_fresh(std::int64_t timestamp_ms, std::int64_t now) const;
  bool is_listed(const Entry& entry, std::int64_t now) const;
  void prune(std::int64_t now);
  // With the lock held: whether a beacon of `peer_id` dated `timestamp_ms`
  // may be taken; with `make_room`, a preferred newcomer may push out a
  // stranger to get its place.
  bool takes(std::string_view peer_id, std::int64_t timestamp_ms, std::int64_t now, bool make_room);
  bool push_out_a_stranger();

  const Clock& clock_;
  const std::size_t max_peers_;
  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> peers_;
  std::set<std::string, std::less<>> preferred_;
};

// "http://{ip}:{port}", with an IPv6 address in square brackets.
std::string lan_endpoint_url(std::string_view ip, std::uint16_t port);

}  // namespace quorvane::net
