/*
 * Writes an action's signed text through its tagged-union JSON codec.
 */
#include "crypto/group/commit_action.hpp"

namespace quorvane::crypto::group {

std::string to_compact_json(const SpaceControlAction& action) { return json::to_compact(action); }

}  // namespace quorvane::crypto::group
