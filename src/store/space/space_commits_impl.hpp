/*
 * Collects the frame of a change in a fixed order and stops at the first error.
 */
#pragma once
// Template part of space_commits.hpp.

#include "store/space/space_reading.hpp"

namespace quorvane::store::space {

template <class Check>
StoreResult<ChangeFrame> begin_change(ChatVault& vault, std::string_view space_id, Check check) {
  auto role = require_my_space_role(vault, space_id);
  if (!role) {
    return std::unexpected(std::move(role.error()));
  }
  // Comes before the unlock test, so a role the check refuses gets the check's own error and not
  // that of a locked vault.
  if (StoreResult<void> allowed = check(*role); !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  auto material = vault.require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  // Must be read before the caller's writes, since a change that opens an epoch would otherwise
  // start from its own result.
  auto base_epoch = get_space_epoch_num(vault, space_id);
  if (!base_epoch) {
    return std::unexpected(std::move(base_epoch.error()));
  }
  return ChangeFrame{.role = *role,
                     .local_peer_id = (*material)->peer_id,
                     .base_epoch = *base_epoch,
                     .now_ms = vault.clock().now_ms()};
}

}  // namespace quorvane::store::space
