#pragma once
// Gives the heap's free pages back to the system. The allocator keeps what
// a flood of connections freed (their buffers and bodies) for reuse, so the
// process would stay at its peak size long after the flood ends.

namespace quorvane::net {

// Costs a walk over the heap: call it when much was freed, not per request.
void release_free_memory();

}  // namespace quorvane::net
