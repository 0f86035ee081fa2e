#pragma once
// The LAN discovery beacon (one UDP datagram) and the record of a discovered
// LAN peer. Written and read with the strict JSON rules of relay_bodies.hpp.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "common/json/codec.hpp"

namespace quorvane::net {

// A signed announcement of a LAN node; built by `build_signed_lan_beacon`,
// checked by `verify_lan_beacon`. A receiver reads at most 2,048 bytes of a
// datagram, so a beacon must fit in that.
struct LanBeacon {
  static constexpr std::uint8_t kVersion = 1;
  static constexpr std::size_t kMaxDatagramBytes = 2048;

  std::uint8_t version = kVersion;  // any other value fails the check
  std::string peer_id;
  std::string display_name;
  std::string ik_sign_pub_b64;
  std::string ik_dh_pub_b64;
  std::uint16_t http_port = 0;  // TCP port of the sender's LAN HTTP server
  std::int64_t timestamp_ms = 0;
  std::string signature_b64;

  static constexpr std::string_view json_name = "LanBeacon";
  static constexpr auto json_fields() {
    return std::tuple{json::field("version", &LanBeacon::version),
                      json::field("peer_id", &LanBeacon::peer_id),
                      json::field("display_name", &LanBeacon::display_name),
                      json::field("ik_sign_pub_b64", &LanBeacon::ik_sign_pub_b64),
                      json::field("ik_dh_pub_b64", &LanBeacon::ik_dh_pub_b64),
                      json::field("http_port", &LanBeacon::http_port),
                      json::field("timestamp_ms", &LanBeacon::timestamp_ms),
                      json::field("signature_b64", &LanBeacon::signature_b64)};
  }
};

// A peer whose beacon verified; kept by the LAN node and shown to the page,
// never sent on the network.
struct LanPeerInfo {
  std::string peer_id;
  std::string display_name;
  std::string endpoint_url;  // built by the receiver from the source address and `http_port`
  std::int64_t last_seen_ms = 0;

  static constexpr std::string_view json_name = "LanPeerInfo";
  static constexpr auto json_fields() {
    return std::tuple{json::field("peer_id", &LanPeerInfo::peer_id),
                      json::field("display_name", &LanPeerInfo::display_name),
                      json::field("endpoint_url", &LanPeerInfo::endpoint_url),
                      json::field("last_seen_ms", &LanPeerInfo::last_seen_ms)};
  }
};

}  // namespace quorvane::net
