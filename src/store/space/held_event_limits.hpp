#pragma once
// How much of the workspace events that came before their commit a vault
// keeps (see space_held_events.hpp). A member's room is sized so that an
// honest member never meets it; what a sender who is no member may park is
// small and shared by every such sender, so made-up identities never take
// room from the members.

#include <cstddef>
#include <cstdint>

namespace quorvane::store::space {

struct HeldEventLimits {
  // One member's events in one workspace, and their sealed bytes.
  std::size_t member_events = 4096;
  std::size_t member_bytes = 32 * 1024 * 1024;
  // The sealed bytes of every member's events in one workspace together.
  std::size_t space_bytes = 128 * 1024 * 1024;
  // One sender who is no member, across every workspace.
  std::size_t stranger_events = 16;
  std::size_t stranger_bytes = 256 * 1024;
  // Every such sender together, across every workspace.
  std::size_t strangers_events = 1024;
  std::size_t strangers_bytes = 4 * 1024 * 1024;
  // How long an event of a sender who is no member waits for the commit
  // that would make its sender one.
  std::int64_t stranger_wait_ms = 7LL * 24 * 60 * 60 * 1000;
};

}  // namespace quorvane::store::space
