/*
 * Accepts a peer id by exact length and prefix first, then by testing each remaining character
 * against 0-9 and a-f.
 */
#include "net/peer_id.hpp"

#include <algorithm>

namespace quorvane::net {

bool is_peer_id_form(std::string_view text) noexcept {
  if (text.size() != kPeerIdLength || !text.starts_with(kPeerIdPrefix)) {
    return false;
  }
  const auto digits = text.substr(kPeerIdPrefix.size());
  return std::all_of(digits.begin(), digits.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace quorvane::net
