#pragma once
// The two UDP tasks of a LAN node: the beacon sender announces the node's
// HTTP port in signed beacons, the beacon receiver checks the beacons of
// others and records them in the peer table. Both end silently when their
// socket cannot be opened, and at the node's stop (sockets closed).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/clock.hpp"
#include "crypto/identity.hpp"
#include "net/lan_peer_table.hpp"
#include "net/stop_fanout.hpp"

namespace quorvane::net {

inline constexpr std::uint16_t kDefaultLanDiscoveryPort = 49152;

struct LanDiscoverySettings {
  std::uint16_t port = kDefaultLanDiscoveryPort;  // UDP port beacons go to and are heard on
  // IPv4 addresses each beacon is sent to, in order, on `port`.
  std::vector<std::string> beacon_destinations{"255.255.255.255", "127.0.0.1"};
  std::chrono::milliseconds beacon_period{4'000};  // the first beacon goes out at once
};

// Starts the beacon sender: every period, a beacon signed by `identity` (kept
// by the task and wiped when it ends) with the clock's time, sent from a
// socket on 0.0.0.0 port 0 to each destination; send errors are ignored.
// `clock` must outlive the task.
void spawn_beacon_sender(const boost::asio::any_io_executor& executor, crypto::IdentityKeyPair identity,
                         std::string display_name, std::uint16_t http_port, const LanDiscoverySettings& settings,
                         const Clock& clock, StopFanout& stop);

// Starts the beacon receiver on 0.0.0.0 at the discovery port (no address
// reuse, so a second node on the same machine hears nothing). Each datagram
// (at most 2,048 bytes read) that reads as a beacon, is not the node's own
// and verifies goes into `peers`; anything else is dropped.
void spawn_beacon_receiver(const boost::asio::any_io_executor& executor, std::string own_peer_id,
                           std::shared_ptr<LanPeerTable> peers, std::uint16_t port, StopFanout& stop);

// What the receiver does with one datagram from `source_ip`: a beacon that
// reads, is not the node's own, would be taken by `peers` and verifies is
// recorded (true); anything else is dropped. The table is asked before the
// signature is checked, so a beacon it would not take costs no verification.
bool take_beacon_datagram(std::string_view bytes, std::string_view source_ip, std::string_view own_peer_id,
                          LanPeerTable& peers);

}  // namespace quorvane::net
