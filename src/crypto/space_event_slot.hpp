#pragma once
// The workspace event a `space_event` message carries: the workspace group
// protocol's own wire event, nested as an object.

#include "crypto/group/wire_event.hpp"

namespace quorvane::crypto {

using CarriedSpaceEvent = group::SpaceWireEvent;

}  // namespace quorvane::crypto
