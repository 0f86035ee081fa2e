#include "net/memory_release.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quorvane::net {

void release_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace quorvane::net
