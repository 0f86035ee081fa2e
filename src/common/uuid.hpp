#pragma once
// Random UUIDs (version 4, variant 10xx) for message and attachment ids.

#include <string>

#include "common/random.hpp"

namespace quorvane::uuid {

// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" in lowercase, y one of 8, 9, a, b.
std::string v4(RandomSource& random = system_random());

// The same 32 lowercase hex digits without the dashes.
std::string v4_simple(RandomSource& random = system_random());

}  // namespace quorvane::uuid
