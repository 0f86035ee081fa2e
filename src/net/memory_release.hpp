#pragma once
// Gives the heap's memory back to the system after a flood of connections.
// The allocator keeps what a flood freed (its buffers and bodies) for reuse,
// and by default it soon starts serving large blocks from its heaps too,
// where a freed one is seldom handed back; the process would then stay at
// its peak size long after the flood ends.

namespace quorvane::net {

// Large blocks (request bodies, for one) are mapped one by one and unmapped
// as soon as they are freed. Call once, at the program's start.
void map_large_blocks_apart();

// Hands back the heap's free pages. Costs a walk over the heap: call it when
// much was freed, not per request.
void release_free_memory();

}  // namespace quorvane::net
