#include "net/memory_release.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quorvane::net {

void map_large_blocks_apart() {
#if defined(__GLIBC__)
  // A fixed threshold (the allocator's own starting value) also stops it
  // from raising the threshold each time a mapped block is freed.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace quorvane::net
