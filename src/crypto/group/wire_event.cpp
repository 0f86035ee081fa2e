/*
 * Turns a wire event into compact JSON through the shared codec.
 */
#include "crypto/group/wire_event.hpp"

namespace quorvane::crypto::group {

std::string to_compact_json(const SpaceWireEvent& event) { return json::to_compact(event); }

}  // namespace quorvane::crypto::group
