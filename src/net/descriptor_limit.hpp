#pragma once
// The file descriptors this process may open. Servers size their places from
// what is free, so that a bound of theirs bites before the system's does:
// an accept that fails for want of a descriptor tells the client nothing.

#include <cstddef>

namespace quorvane::net {

// Raises the soft limit on open descriptors to the hard one, as servers do:
// the soft limit is often far lower (1,024 on a desktop) only for the sake
// of old programs that use select(). Call once, at the program's start.
// Leaves the limit as it is when the system refuses.
void raise_descriptor_limit();

// The soft limit less the descriptors open now; zero when none are free.
std::size_t free_descriptors();

}  // namespace quorvane::net
