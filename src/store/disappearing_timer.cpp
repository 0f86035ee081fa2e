/*
 * Stores the timer first and builds the control envelope second, so a failure to build leaves the
 * new value in place. A failed update or an unknown peer ends the call before anything is
 * encrypted.
 */
#include "store/disappearing_timer.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "store/outgoing_messages.hpp"
#include "store/sql_steps.hpp"

namespace quorvane::store {

StoreResult<std::optional<crypto::WireEnvelope>> set_dm_disappearing_timer(ChatVault& vault, std::string_view peer_id,
                                                                           std::int64_t seconds) {
  if (auto updated = sql::execute(vault.connection(),
                                  "UPDATE contacts SET disappearing_ttl_secs = ?2 WHERE peer_id = ?1", peer_id,
                                  seconds);
      !updated) {
    return std::unexpected(std::move(updated.error()));
  }
  // An UPDATE that matches no row still succeeds in SQLite, so the change count is what reveals an
  // unknown peer.
  if (vault.connection().changes() == 0) {
    return std::unexpected(StoreError(StoreError::ContactNotFound{std::string(peer_id)}));
  }
  // The message carries an unsigned count: a negative timer is off, not a
  // wrapped-around near-eternal one.
  const auto ttl_secs = static_cast<std::uint64_t>(std::max<std::int64_t>(seconds, 0));
  // With -5 seconds the row keeps -5 while the envelope carries 0.
  auto envelope = encrypt_dm_control_kind(vault, peer_id, crypto::message_kind::SetDisappearingTimer{ttl_secs});
  if (!envelope) {
    return std::optional<crypto::WireEnvelope>{};
  }
  return std::optional<crypto::WireEnvelope>{std::move(*envelope)};
}

}  // namespace quorvane::store
