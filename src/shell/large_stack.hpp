#pragma once
// Runs one piece of work on a thread of its own with a stack of a given size
// and waits for it; for work that needs more stack than a default thread has.

#include <cstddef>
#include <functional>

namespace quorvane::shell {

inline constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// False when the thread cannot be created (the work did not run).
bool run_with_stack(std::size_t stack_bytes, std::function<void()> work);

}  // namespace quorvane::shell
